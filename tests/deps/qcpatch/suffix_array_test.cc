/*
 * Checks BuildSuffixArray against a plain comparison sort of every suffix. The output has text
 * size + 1 entries, because the empty suffix at position n is included and sorts first. Fixed
 * small strings, random texts over 2-, 4- and 256-symbol alphabets, and repetitive texts (a
 * Fibonacci word, a period-5 string and runs) must all match the reference exactly. Argument
 * checks cover null pointers and a size above kMaxSuffixArrayText.
 */
#include "diff/suffix_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qcpatch {
namespace {

// Reference order: plain comparison sort of every suffix, the empty one first.
std::vector<int32_t> NaiveSuffixArray(const std::vector<uint8_t>& text) {
  // Slot n stands for the empty suffix.
  std::vector<int32_t> index(text.size() + 1);
  for (size_t i = 0; i <= text.size(); ++i) index[i] = static_cast<int32_t>(i);
  std::sort(index.begin(), index.end(), [&](int32_t a, int32_t b) {
    // lexicographical_compare ranks a proper prefix below any longer string, which puts the empty
    // suffix first.
    return std::lexicographical_compare(text.begin() + a, text.end(), text.begin() + b,
                                        text.end());
  });
  return index;
}

std::vector<int32_t> Build(const std::vector<uint8_t>& text) {
  // Prefilled with -7, so any slot the builder does not write fails the comparison.
  std::vector<int32_t> index(text.size() + 1, -7);
  EXPECT_TRUE(BuildSuffixArray(text.data(), text.size(), index.data()));
  return index;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Random(size_t n, int alphabet, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> text(n);
  for (auto& c : text) c = static_cast<uint8_t>(rng() % alphabet);
  return text;
}

TEST(SuffixArrayTest, SmallTextsMatchNaiveOrder) {
  const std::vector<std::string> cases = {
      "",        "a",         "aa",         "ab",          "ba",         "banana",
      "mississippi", "aaaaaaaaaa", "abababababab", "abcabcabcabd", "zyxwvutsrq",
      std::string("\0\0\xff\0\xff\xff\0", 7),
  };
  for (const std::string& c : cases) {
    const auto text = Bytes(c);
    EXPECT_EQ(Build(text), NaiveSuffixArray(text)) << "text: " << c;
  }
}

TEST(SuffixArrayTest, EmptySuffixComesFirst) {
  const auto text = Bytes(std::string(3, '\0'));
  const auto index = Build(text);
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[0], 3);
}

// Random texts over small and full alphabets, and highly repetitive ones that
// force several levels of recursion.
TEST(SuffixArrayTest, RandomAndRepetitiveTextsMatchNaiveOrder) {
  std::vector<std::vector<uint8_t>> texts;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // Sizes run from 1 to 600 (the + 1 applies after the modulo). Odd seeds use 2 symbols and even
    // seeds use 256.
    texts.push_back(Random(1 + seed * 37 % 600, seed % 2 ? 2 : 256, seed));
    texts.push_back(Random(1 + seed * 53 % 900, 4, seed + 100));
  }
  std::vector<uint8_t> fib = {'a'}, prev = {'b'};
  // Each step appends the previous word: a, ab, aba, abaab, and so on, until the word exceeds 3000
  // bytes.
  while (fib.size() < 3000) {
    std::vector<uint8_t> next = fib;
    next.insert(next.end(), prev.begin(), prev.end());
    prev = fib;
    fib = next;
  }
  texts.push_back(fib);
  std::vector<uint8_t> periodic;
  for (int i = 0; i < 2000; ++i) periodic.push_back("abcab"[i % 5]);
  texts.push_back(periodic);
  std::vector<uint8_t> runs;
  // Sixty runs of lengths 1 to 7 over the symbols 0, 1 and 2.
  for (int i = 0; i < 60; ++i) runs.insert(runs.end(), i % 7 + 1, static_cast<uint8_t>(i % 3));
  texts.push_back(runs);

  for (const auto& text : texts) {
    ASSERT_EQ(Build(text), NaiveSuffixArray(text)) << "size " << text.size();
  }
}

TEST(SuffixArrayTest, RejectsInvalidArguments) {
  int32_t index[2];
  EXPECT_FALSE(BuildSuffixArray(nullptr, 1, index));
  const uint8_t byte = 0;
  EXPECT_FALSE(BuildSuffixArray(&byte, 1, nullptr));
  // The size check must reject the call before any writing, since index has only two slots.
  EXPECT_FALSE(BuildSuffixArray(&byte, kMaxSuffixArrayText + 1, index));
  // An empty text may be null, and the result is just the empty suffix, 0.
  EXPECT_TRUE(BuildSuffixArray(nullptr, 0, index));
  EXPECT_EQ(index[0], 0);
}

}  // namespace
}  // namespace qcpatch
