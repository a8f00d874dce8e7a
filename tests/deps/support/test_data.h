// Generated inputs for the engine tests: text that compresses well and random
// bytes that do not, both the same on every run.
#ifndef QC3_TEST_SUPPORT_TEST_DATA_H_
#define QC3_TEST_SUPPORT_TEST_DATA_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qc3test {

// n bytes of words and line breaks.
inline std::vector<uint8_t> TextData(size_t n) {
  std::vector<uint8_t> data;
  const std::string words[] = {"quill ", "cast ", "update ", "engine ", "stream ", "\n"};
  std::mt19937 rng(42);
  while (data.size() < n) {
    const std::string& w = words[rng() % 6];
    data.insert(data.end(), w.begin(), w.end());
  }
  data.resize(n);
  return data;
}

inline std::vector<uint8_t> RandomData(size_t n, uint32_t seed) {
  std::vector<uint8_t> data(n);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

}  // namespace qc3test

#endif  // QC3_TEST_SUPPORT_TEST_DATA_H_
