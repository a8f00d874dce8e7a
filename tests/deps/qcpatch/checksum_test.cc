// Tests of the engine checksum.
#include "streams/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qcpatch {
namespace {

uint32_t Of(const std::string& text) { return Checksum(text.data(), text.size()); }

// Bitwise reference: CRC-32 (reflected 0xEDB88320, preset all ones), no final inversion.
uint32_t Reference(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

TEST(ChecksumTest, KnownValues) {
  EXPECT_EQ(Of("abc"), 0xCADBBE3Du);
  EXPECT_EQ(Checksum(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Of(""), 0xFFFFFFFFu);
  // The complement of the ordinary CRC-32 check value 0xCBF43926.
  EXPECT_EQ(Of("123456789"), 0xCBF43926u ^ 0xFFFFFFFFu);
  EXPECT_EQ(Of("a"), 0xE8B7BE43u ^ 0xFFFFFFFFu);
}

TEST(ChecksumTest, MatchesBitwiseReference) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 3000; ++i) {
    data.push_back(static_cast<uint8_t>(i * 31 + (i >> 3)));
    if (i % 97 == 0) {
      EXPECT_EQ(Checksum(data.data(), data.size()), Reference(data)) << i;
    }
  }
}

}  // namespace
}  // namespace qcpatch
