#include "codecs/arm_branch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qcpatch {
namespace {

struct KnownBranch {
  const char* what;
  uint32_t type;
  uint32_t value;
  uint32_t rva;
  uint16_t c_op;
  int32_t target;
};

// Real encodings, target relative to the instruction's own rva.
const KnownBranch kKnownBranches[] = {
    {"thumb beq .", ARM_OFF8, 0xD0FE, 0x100, 0x10D0, 0},
    {"thumb bne +14", ARM_OFF8, 0xD105, 0x100, 0x10D1, 14},
    {"thumb b .", ARM_OFF11, 0xE7FE, 0x100, 0x201C, 0},
    {"thumb b +0x802 (furthest forward)", ARM_OFF11, 0xE3FF, 0x100, 0x201C, 0x802},
    {"arm b .", ARM_OFF24, 0xEAFFFFFE, 0x100, 0x30EA, 0},
    {"arm bl +0x48", ARM_OFF24, 0xEB000010, 0x100, 0x30EB, 0x48},
    {"arm bleq -0x2000000", ARM_OFF24, 0x0B800000, 0x100, 0x300B, -0x2000000 + 8},
    {"thumb2 bl +4", ARM_OFF25, 0xF000F800, 0x100, 0x44F7, 4},
    {"thumb2 bl .", ARM_OFF25, 0xF7FFFFFE, 0x100, 0x44F7, 0},
    {"thumb2 b.w +4", ARM_OFF25, 0xF000B800, 0x100, 0x44F5, 4},
    {"thumb2 blx, rva 4n", ARM_OFF25, 0xF000E800, 0x104, 0x44F6, 4},
    {"thumb2 blx, rva 4n+2", ARM_OFF25, 0xF000E800, 0x102, 0x42F6, 2},
    {"thumb2 beq.w +4", ARM_OFF21, 0xF0008000, 0x100, 0x5000, 4},
    {"thumb2 bne.w +4", ARM_OFF21, 0xF0408000, 0x100, 0x5001, 4},
    {"thumb2 beq.w .", ARM_OFF21, 0xF43FAFFE, 0x100, 0x5000, 0},
};

TEST(ArmBranchTest, KnownInstructionsDecodeAndEncodeBack) {
  for (const KnownBranch& known : kKnownBranches) {
    SCOPED_TRACE(known.what);
    uint16_t c_op = 0;
    int32_t target = 0;
    ASSERT_TRUE(DecodeArmBranch(known.type, known.value, known.rva, &c_op, &target));
    EXPECT_EQ(known.c_op, c_op);
    EXPECT_EQ(known.target, target);
    EXPECT_EQ(known.type + 1, static_cast<uint32_t>(c_op >> 12));
    uint32_t value = 0;
    ASSERT_TRUE(EncodeArmBranch(known.type, c_op, target, &value));
    uint32_t significant = known.type <= ARM_OFF11 ? 0xFFFF : 0xFFFFFFFF;
    EXPECT_EQ(known.value, value & significant);
  }
}

// Random instruction values of each type survive decode + encode unchanged.
// Type 4 has fixed opcode bits that the c_op does not carry.
TEST(ArmBranchTest, RandomValuesRoundTrip) {
  std::mt19937 rng(7);
  for (uint32_t type = 0; type < kArmBranchTypes; ++type) {
    SCOPED_TRACE(type);
    for (int i = 0; i < 20000; ++i) {
      uint32_t value = rng();
      if (type <= ARM_OFF11) value &= 0xFFFF;
      if (type == ARM_OFF21) value = (value & 0x07FF2FFF) | 0xF0008000;
      uint32_t rva = rng() & ~1u;
      uint16_t c_op = 0;
      int32_t target = 0;
      ASSERT_TRUE(DecodeArmBranch(type, value, rva, &c_op, &target));
      uint32_t encoded = 0;
      ASSERT_TRUE(EncodeArmBranch(type, c_op, target, &encoded));
      if (type <= ARM_OFF11) encoded &= 0xFFFF;
      ASSERT_EQ(value, encoded) << std::hex << "rva " << rva;
    }
  }
}

TEST(ArmBranchTest, InstructionBytesKeepTheFirstHalfwordFirst) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> bytes;
    uint32_t value;
  };
  const Case cases[] = {
      {ARM_OFF8, {0xFE, 0xD0}, 0xD0FE},
      {ARM_OFF11, {0xFE, 0xE7}, 0xE7FE},
      {ARM_OFF24, {0xFE, 0xFF, 0xFF, 0xEA}, 0xEAFFFFFE},
      {ARM_OFF25, {0x00, 0xF0, 0x00, 0xF8}, 0xF000F800},
      {ARM_OFF21, {0x40, 0xF0, 0x00, 0x80}, 0xF0408000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.bytes.size(), ArmBranchSize(c.type));
    uint32_t value = 0;
    ASSERT_TRUE(ReadArmBranchValue(c.type, c.bytes.data(), c.bytes.size(), &value));
    EXPECT_EQ(c.value, value);
    EXPECT_FALSE(ReadArmBranchValue(c.type, c.bytes.data(), c.bytes.size() - 1, &value));
    std::vector<uint8_t> stored(c.bytes.size(), 0xAA);
    ASSERT_TRUE(StoreArmBranchValue(c.type, c.value, stored.data()));
    EXPECT_EQ(c.bytes, stored);
  }
}

TEST(ArmBranchTest, UnknownTypeIsRejected) {
  uint8_t bytes[4] = {};
  uint32_t value = 0;
  uint16_t c_op = 0;
  int32_t target = 0;
  EXPECT_EQ(0xFFFF, ArmBranchSize(5));
  EXPECT_FALSE(ReadArmBranchValue(5, bytes, sizeof(bytes), &value));
  EXPECT_FALSE(StoreArmBranchValue(5, 0, bytes));
  EXPECT_FALSE(DecodeArmBranch(5, 0, 0, &c_op, &target));
  EXPECT_FALSE(EncodeArmBranch(5, 0x6000, 0, &value));
}

}  // namespace
}  // namespace qcpatch
