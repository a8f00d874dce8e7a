// Recognition of relative operands: the x86/x86-64 candidate rules and the ARM
// and Thumb-2 branch forms, on hand-made instruction bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "disassemblers/disassembler_elf32_arm.h"
#include "disassemblers/rel32_x86.h"

namespace qcpatch {
namespace {

struct X86Case {
  const char* what;
  // The last case shows the rule: E8 followed by only three bytes cannot hold a four-byte operand,
  // so it yields -1.
  std::vector<uint8_t> bytes;  // the scanned range ends after these
  X86Mode mode;
  // The offset is counted from the first byte, so a two-byte opcode such as 0F 84 puts the operand
  // at 2.
  int operand;  // offset of the operand, -1 for no candidate
};

TEST(X86Rel32Test, CandidateRules) {
  const X86Mode k32 = X86Mode::k32;
  const X86Mode k64 = X86Mode::k64;
  const X86Case cases[] = {
      {"call", {0xE8, 1, 2, 3, 4}, k32, 1},
      {"jmp", {0xE9, 1, 2, 3, 4}, k32, 1},
      {"call in the last four bytes", {0xE8, 1, 2, 3}, k32, -1},
      {"jz", {0x0F, 0x84, 1, 2, 3, 4}, k32, 2},
      {"jo", {0x0F, 0x80, 1, 2, 3, 4}, k32, 2},
      {"jg", {0x0F, 0x8F, 1, 2, 3, 4}, k32, 2},
      {"jp is never a candidate", {0x0F, 0x8A, 1, 2, 3, 4}, k32, -1},
      {"jnp is never a candidate", {0x0F, 0x8B, 1, 2, 3, 4}, k64, -1},
      {"jz cut short", {0x0F, 0x84, 1, 2, 3}, k32, -1},
      {"setcc is no branch", {0x0F, 0x94, 1, 2, 3, 4}, k32, -1},
      {"call [rip] in 32-bit code", {0xFF, 0x15, 1, 2, 3, 4}, k32, -1},
      {"call [rip]", {0xFF, 0x15, 1, 2, 3, 4}, k64, 2},
      {"jmp [rip]", {0xFF, 0x25, 1, 2, 3, 4}, k64, 2},
      {"push [rip] is not taken", {0xFF, 0x35, 1, 2, 3, 4}, k64, -1},
      {"call [rip] cut short", {0xFF, 0x15, 1, 2, 3}, k64, -1},
      {"lea rax, [rip]", {0x48, 0x8D, 0x05, 1, 2, 3, 4}, k64, 3},
      {"mov r8, [rip]", {0x49, 0x8B, 0x05, 1, 2, 3, 4}, k64, 3},
      {"lea rcx, [rip]", {0x48, 0x8D, 0x0D, 1, 2, 3, 4}, k64, 3},
      {"lea rax, [rip] in 32-bit code", {0x48, 0x8D, 0x05, 1, 2, 3, 4}, k32, -1},
      {"lea with a SIB byte", {0x48, 0x8D, 0x04, 1, 2, 3, 4}, k64, -1},
      {"REX.WR lea is not taken", {0x4C, 0x8D, 0x05, 1, 2, 3, 4}, k64, -1},
      {"mov store is not taken", {0x48, 0x89, 0x05, 1, 2, 3, 4}, k64, -1},
      {"lea cut short", {0x48, 0x8D, 0x05, 1, 2, 3}, k64, -1},
  };
  for (const X86Case& c : cases) {
    const uint8_t* begin = c.bytes.data();
    const uint8_t* operand = X86Rel32OperandAt(begin, begin + c.bytes.size(), c.mode);
    // A null result is mapped to -1 so that it can be compared with the expected offset.
    EXPECT_EQ(operand == nullptr ? -1 : operand - begin, c.operand) << c.what;
  }
}

// Operand offsets the scan offers, taking those that accept() approves.
template <class Accept>
std::vector<int> Offered(const std::vector<uint8_t>& bytes, Accept accept) {
  // Every offered operand is recorded, whether accept() approves it or not.
  std::vector<int> offered;
  ScanX86Rel32(bytes.data(), bytes.data() + bytes.size(), X86Mode::k32,
               [&](const uint8_t* operand) {
                 offered.push_back(static_cast<int>(operand - bytes.data()));
                 return accept(offered.back());
               });
  return offered;
}

TEST(X86Rel32Test, TakenOperandIsSkippedRejectedOneIsNot) {
  // Two overlapping calls: E8 E8 00 00 00 00 00.
  const std::vector<uint8_t> bytes = {0xE8, 0xE8, 0, 0, 0, 0, 0};
  // If the operand at 1 is accepted, bytes 1 to 4 are skipped, so the second E8 is never examined.
  EXPECT_EQ(Offered(bytes, [](int) { return true; }), (std::vector<int>{1}));
  // If it is rejected, scanning resumes at byte 1. That E8 offers an operand at 2, which fits in
  // bytes 2 to 5.
  EXPECT_EQ(Offered(bytes, [](int) { return false; }), (std::vector<int>{1, 2}));
}

TEST(X86Rel32Test, DisplacementIsSignedLittleEndian) {
  const uint8_t minus_two[] = {0xFE, 0xFF, 0xFF, 0xFF};
  const uint8_t value[] = {0x78, 0x56, 0x34, 0x12};
  // FE FF FF FF read little-endian is 0xFFFFFFFE, which reads as -2 when taken as signed.
  EXPECT_EQ(ReadDisp32(minus_two), -2);
  EXPECT_EQ(ReadDisp32(value), 0x12345678);
}

struct ArmCase {
  const char* what;
  std::vector<uint8_t> bytes;
  // This is the number of bytes passed as available from the start of the candidate. The cases
  // show that a Thumb branch needs 3, and both Thumb-2 and ARM branches need 5.
  uint64_t remaining;
  // The cases show that ARM forms are recognised only when this is true; the same B bytes give -1
  // off the grid.
  bool aligned;
  // The branch type expected, or -1 when no branch form is recognised.
  int type;
};

TEST(ArmBranchScanTest, BranchForms) {
  const ArmCase cases[] = {
      {"thumb beq", {0xFE, 0xD0, 0, 0, 0}, 3, true, ARM_OFF8},
      {"thumb beq needs three bytes", {0xFE, 0xD0}, 2, true, -1},
      {"thumb b", {0xFE, 0xE7, 0, 0, 0}, 3, false, ARM_OFF11},
      {"thumb-2 bl", {0x00, 0xF0, 0x00, 0xF8, 0}, 5, true, ARM_OFF25},
      {"thumb-2 b.w", {0x00, 0xF0, 0x00, 0xB8, 0}, 5, false, ARM_OFF25},
      {"thumb-2 blx", {0x00, 0xF0, 0x00, 0xE8, 0}, 5, true, ARM_OFF25},
      {"thumb-2 conditional b.w", {0x00, 0xF0, 0x00, 0x80, 0}, 5, true, ARM_OFF21},
      {"thumb-2 needs five bytes", {0x00, 0xF0, 0x00, 0xF8}, 4, true, -1},
      {"thumb-2 second halfword without bit 15", {0x00, 0xF0, 0x00, 0x78, 0}, 5, true, -1},
      {"first halfword from F800 is no thumb-2 branch", {0x00, 0xF8, 0x00, 0xF8, 0}, 5, true, -1},
      {"arm b on the grid", {0xFE, 0xFF, 0xFF, 0xEA, 0}, 5, true, ARM_OFF24},
      {"arm bl on the grid", {0x00, 0x00, 0x00, 0xEB, 0}, 5, true, ARM_OFF24},
      {"arm b off the grid", {0xFE, 0xFF, 0xFF, 0xEA, 0}, 5, false, -1},
      {"arm b needs five bytes", {0xFE, 0xFF, 0xFF, 0xEA}, 4, true, -1},
      {"arm data processing", {0x00, 0x00, 0xA0, 0xE1, 0}, 5, true, -1},
  };
  for (const ArmCase& c : cases) {
    EXPECT_EQ(ArmBranchTypeAt(c.bytes.data(), c.remaining, c.aligned), c.type) << c.what;
  }
}

// For each type, DecodeTarget must accept the operand at rva and set the given c_op, target and
// operand size. For example, B with FE FF FF EA is a -2 word offset, which plus ARM's 8-byte PC
// lead gives 0. BL with offset 1 gives 4 + 8 = 12.
TEST(ArmBranchScanTest, DecodeTargetOfEachType) {
  struct Decode {
    uint32_t type;
    std::vector<uint8_t> bytes;
    uint32_t rva;
    uint16_t c_op;
    int32_t target;
  } cases[] = {
      {ARM_OFF8, {0xFE, 0xD0}, 0x100, 0x10D0, 0},           // beq .
      {ARM_OFF11, {0xFE, 0xE7}, 0x100, 0x201C, 0},          // b .
      {ARM_OFF24, {0xFE, 0xFF, 0xFF, 0xEA}, 0x100, 0x30EA, 0},  // b .
      {ARM_OFF24, {0x01, 0x00, 0x00, 0xEB}, 0x100, 0x30EB, 12},  // bl .+12
      {ARM_OFF25, {0x00, 0xF0, 0x00, 0xF8}, 0x100, 0x4400 | 0xF0 | 4 | 2 | 1, 4},
      {ARM_OFF21, {0x00, 0xF0, 0x00, 0x80}, 0x100, 0x5000, 4},
  };
  for (const Decode& c : cases) {
    DisassemblerElf32ARM::TypedRVAARM entry(c.type, c.rva);
    ASSERT_TRUE(entry.DecodeTarget(c.bytes.data())) << c.type;
    EXPECT_EQ(entry.c_op(), c.c_op) << c.type;
    EXPECT_EQ(entry.relative_target(), c.target) << c.type;
    EXPECT_EQ(entry.OperandSize(), c.bytes.size()) << c.type;
  }
  // Type 5 is none of the listed types: decoding fails and OperandSize reports 0xFFFF.
  DisassemblerElf32ARM::TypedRVAARM unknown(5, 0x100);
  const uint8_t bytes[4] = {};
  EXPECT_FALSE(unknown.DecodeTarget(bytes));
  EXPECT_EQ(unknown.OperandSize(), 0xFFFF);
}

}  // namespace
}  // namespace qcpatch
