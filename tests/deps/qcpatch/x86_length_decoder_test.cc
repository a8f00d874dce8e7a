// The x86 length decoder: hand-encoded instructions for each decoding rule,
// properties that hold for any bytes, and whole functions of real libraries,
// which must decode instruction by instruction onto their exact ends.
#include "disassemblers/x86_length_decoder.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixture_script.h"

namespace qcpatch {
namespace {

using Rel = X86Instruction::Relative;
constexpr Rel kNone = X86Instruction::kNone;
constexpr Rel kB8 = X86Instruction::kBranch8;
constexpr Rel kB32 = X86Instruction::kBranch32;
constexpr Rel kRip = X86Instruction::kRipRelative;
constexpr X86Mode k32 = X86Mode::k32;
constexpr X86Mode k64 = X86Mode::k64;

// "48 8B 05 ..." to bytes; "d" stands for a disp32/rel32 (11 22 33 44).
std::vector<uint8_t> Bytes(const char* text) {
  // Each strtoul call reads one base-16 token and moves end past it. The text may hold only
  // spaces, 'd' and hex tokens. 'd' expands to 11 22 33 44, which a little-endian read gives as
  // 0x44332211.
  std::vector<uint8_t> bytes;
  const char* s = text;
  while (*s != '\0') {
    if (*s == ' ') {
      ++s;
      continue;
    }
    if (*s == 'd') {
      for (uint8_t b : {0x11, 0x22, 0x33, 0x44}) bytes.push_back(b);
      ++s;
      continue;
    }
    char* end = nullptr;
    bytes.push_back(static_cast<uint8_t>(std::strtoul(s, &end, 16)));
    s = end;
  }
  return bytes;
}

// length is the full instruction length and operand_offset is where the relative operand starts.
// tail is the number of bytes after that operand, such as an immediate. The operand's size is
// derived from relative in the test.
struct Case {
  const char* what;
  X86Mode mode;
  const char* bytes;
  uint8_t length;
  Rel relative;
  uint8_t operand_offset;
  uint8_t tail;
};

// For relative cases, offset + operand size + tail equals length. For example, cmp word [rip+d],
// imm16 is 66 81 3D, then 4 displacement bytes at offset 3, then a 2-byte immediate, for 3 + 4 + 2
// = 9. In 32-bit mode, ModRM 05 is an absolute disp32, so the same bytes report kNone.
const Case kValid[] = {
    // RIP-relative operands under every prefix and map, with the immediate
    // that may follow them.
    {"mov rax, [rip+d]", k64, "48 8B 05 d", 7, kRip, 3, 0},
    {"lea r9, [rip+d]", k64, "4C 8D 0D d", 7, kRip, 3, 0},
    {"movdqa xmm0, [rip+d]", k64, "66 0F 6F 05 d", 8, kRip, 4, 0},
    {"movsd xmm0, [rip+d]", k64, "F2 0F 10 05 d", 8, kRip, 4, 0},
    {"pshufb (0F 38)", k64, "66 0F 38 00 05 d", 9, kRip, 5, 0},
    {"palignr (0F 3A, imm8)", k64, "66 0F 3A 0F 05 d 08", 10, kRip, 5, 1},
    {"pshufd (0F 70, imm8)", k64, "66 0F 70 05 d 1B", 9, kRip, 4, 1},
    {"3DNow pfadd: opcode after the displacement", k64, "0F 0F 05 d 9E", 8, kRip, 3, 1},
    {"vmovdqa (VEX C5)", k64, "C5 F9 6F 05 d", 8, kRip, 4, 0},
    {"vpbroadcastd (VEX C4 map 2)", k64, "C4 E2 79 18 05 d", 9, kRip, 5, 0},
    {"vpermq (VEX map 3, imm8)", k64, "C4 E3 FD 00 05 d 1B", 10, kRip, 5, 1},
    {"vpshufd (VEX map 1, imm8)", k64, "C5 F9 70 05 d 1B", 9, kRip, 4, 1},
    {"vmovups zmm0 (EVEX)", k64, "62 F1 7C 48 10 05 d", 10, kRip, 6, 0},
    {"vpshufd zmm (EVEX map 1, imm8)", k64, "62 F1 7D 48 70 05 d 1B", 11, kRip, 6, 1},
    {"vpternlogd (EVEX map 3)", k64, "62 F3 7D 48 25 05 d 96", 11, kRip, 6, 1},
    {"vprotd (XOP map 8, imm8)", k64, "8F E8 78 C2 05 d 03", 10, kRip, 5, 1},
    {"vfrczps (XOP map 9)", k64, "8F E9 78 80 05 d", 9, kRip, 5, 0},
    {"bextr (XOP map A, imm32)", k64, "8F EA 78 10 05 d 01 02 03 04", 13, kRip, 5, 4},
    {"pop [rip+d]", k64, "8F 05 d", 6, kRip, 2, 0},
    {"cmp byte [rip+d], imm8", k64, "80 3D d 7F", 7, kRip, 2, 1},
    {"cmp word [rip+d], imm16", k64, "66 81 3D d 34 12", 9, kRip, 3, 2},
    {"mov dword [rip+d], imm32", k64, "C7 05 d 01 02 03 04", 10, kRip, 2, 4},
    {"mov qword [rip+d], imm32 (REX.W keeps imm32)", k64, "48 C7 05 d 01 02 03 04", 11, kRip, 3, 4},
    {"REX before 66 is ignored: imm16", k64, "48 66 C7 05 d 34 12", 10, kRip, 4, 2},
    {"REX.W after 66 wins: imm32", k64, "66 48 C7 05 d 01 02 03 04", 12, kRip, 4, 4},
    {"imul eax, [rip+d], imm32", k64, "69 05 d 01 02 03 04", 10, kRip, 2, 4},
    {"imul rax, [rip+d], imm8", k64, "48 6B 05 d 10", 8, kRip, 3, 1},
    {"test byte [rip+d], imm8 (F6 /0)", k64, "F6 05 d 01", 7, kRip, 2, 1},
    {"not byte [rip+d] (F6 /2, no imm)", k64, "F6 15 d", 6, kRip, 2, 0},
    {"test word [rip+d], imm16 (F7 /0)", k64, "66 F7 05 d 34 12", 9, kRip, 3, 2},
    {"neg dword [rip+d] (F7 /3)", k64, "F7 1D d", 6, kRip, 2, 0},
    {"call [rip+d]", k64, "FF 15 d", 6, kRip, 2, 0},
    {"notrack jmp [rip+d]", k64, "3E FF 25 d", 7, kRip, 3, 0},
    {"lock add [rip+d], eax", k64, "F0 01 05 d", 7, kRip, 3, 0},
    {"mov eax, [eip+d] (67)", k64, "67 8B 05 d", 7, kRip, 3, 0},
    {"shld [rip+d], eax, imm8", k64, "0F A4 05 d 04", 8, kRip, 3, 1},
    // Absolute disp32 forms.
    {"mov eax, [d] through SIB", k64, "8B 04 25 d", 7, kNone, 0, 0},
    {"mov eax, [d] in 32-bit mode", k32, "8B 05 d", 6, kNone, 0, 0},
    {"cmp byte [d], imm8 in 32-bit mode", k32, "80 3D d 7F", 7, kNone, 0, 0},
    {"vmovdqa from [d], VEX in 32-bit mode", k32, "C5 F9 6F 05 d", 8, kNone, 0, 0},
    {"vmovups from [d], EVEX in 32-bit mode", k32, "62 F1 7C 48 10 05 d", 10, kNone, 0, 0},
    // ModRM, SIB and displacement sizes.
    {"mov eax, [rsp+8]", k64, "8B 44 24 08", 4, kNone, 0, 0},
    {"mov eax, [rsp+d]", k64, "8B 84 24 d", 7, kNone, 0, 0},
    {"mov eax, [rbp+8]", k64, "8B 45 08", 3, kNone, 0, 0},
    {"mov eax, [rbp+d]", k64, "8B 85 d", 6, kNone, 0, 0},
    {"mov eax, [rbp+rax*4+8]", k64, "8B 44 85 08", 4, kNone, 0, 0},
    {"mov eax, [rax*4+d]", k64, "8B 04 85 d", 7, kNone, 0, 0},
    {"mov eax, ecx", k64, "8B C1", 2, kNone, 0, 0},
    {"mov rax, cr0 ignores mod", k64, "0F 20 05", 3, kNone, 0, 0},
    {"16-bit addressing: [disp16]", k32, "67 8B 06 34 12", 5, kNone, 0, 0},
    {"16-bit addressing: [di] has no displacement", k32, "67 8B 05", 3, kNone, 0, 0},
    {"16-bit addressing: [bx+disp8]", k32, "67 8B 47 08", 4, kNone, 0, 0},
    {"16-bit addressing: [bx+disp16]", k32, "67 8B 87 34 12", 5, kNone, 0, 0},
    {"16-bit addressing: [si], no SIB", k32, "67 8B 04", 3, kNone, 0, 0},
    // Branches.
    {"call rel32", k64, "E8 d", 5, kB32, 1, 0},
    {"jmp rel32", k32, "E9 d", 5, kB32, 1, 0},
    {"jz rel32", k64, "0F 84 d", 6, kB32, 2, 0},
    {"jmp rel8", k64, "EB 10", 2, kB8, 1, 0},
    {"jz rel8", k32, "74 10", 2, kB8, 1, 0},
    {"loop rel8", k64, "E2 F0", 2, kB8, 1, 0},
    {"jrcxz rel8", k64, "E3 10", 2, kB8, 1, 0},
    {"jz rel8 with a hint prefix", k64, "3E 74 10", 3, kB8, 2, 0},
    {"bnd call rel32", k64, "F2 E8 d", 6, kB32, 2, 0},
    {"67 leaves call rel32 alone", k64, "67 E8 d", 6, kB32, 2, 0},
    {"67 leaves call rel32 alone, 32-bit", k32, "67 E8 d", 6, kB32, 2, 0},
    {"66 leaves call rel32 in 64-bit mode", k64, "66 E8 d", 6, kB32, 2, 0},
    {"66 call rel16 in 32-bit mode", k32, "66 E8 34 12", 4, kNone, 0, 0},
    {"66 jz rel16 in 32-bit mode", k32, "66 0F 84 34 12", 5, kNone, 0, 0},
    {"xbegin rel32", k64, "C7 F8 d", 6, kB32, 2, 0},
    {"xabort imm8", k64, "C6 F8 01", 3, kNone, 0, 0},
    // Immediates.
    {"mov rax, imm64", k64, "48 B8 01 02 03 04 05 06 07 08", 10, kNone, 0, 0},
    {"mov eax, imm32", k64, "B8 d", 5, kNone, 0, 0},
    {"mov r8d, imm32 (REX.B only)", k64, "41 B8 d", 6, kNone, 0, 0},
    {"mov ax, imm16", k64, "66 B8 34 12", 4, kNone, 0, 0},
    {"mov rax, imm64 (REX.W over 66)", k64, "66 48 B8 01 02 03 04 05 06 07 08", 11, kNone, 0, 0},
    {"REX not last is dropped: mov ax, imm16", k64, "48 66 B8 34 12", 5, kNone, 0, 0},
    {"mov eax, imm32, 32-bit", k32, "B8 d", 5, kNone, 0, 0},
    {"test al, imm8 (F6 /0)", k64, "F6 C0 01", 3, kNone, 0, 0},
    {"test al, imm8 (F6 /1)", k64, "F6 C8 01", 3, kNone, 0, 0},
    {"not al (F6 /2)", k64, "F6 D0", 2, kNone, 0, 0},
    {"test eax, imm32 (F7 /0)", k64, "F7 C0 d", 6, kNone, 0, 0},
    {"neg eax (F7 /3)", k64, "F7 D8", 2, kNone, 0, 0},
    {"add rax, imm32 (REX.W keeps imm32)", k64, "48 81 C0 d", 7, kNone, 0, 0},
    {"push imm32", k64, "68 d", 5, kNone, 0, 0},
    {"push imm16", k64, "66 68 34 12", 4, kNone, 0, 0},
    {"push imm8", k64, "6A 01", 2, kNone, 0, 0},
    {"enter imm16, imm8", k64, "C8 10 00 01", 4, kNone, 0, 0},
    {"ret imm16", k64, "C2 08 00", 3, kNone, 0, 0},
    {"ret far imm16", k32, "CA 08 00", 3, kNone, 0, 0},
    {"int imm8", k32, "CD 80", 2, kNone, 0, 0},
    {"in al, imm8", k64, "E4 60", 2, kNone, 0, 0},
    {"bt eax, imm8", k64, "0F BA E0 05", 4, kNone, 0, 0},
    {"palignr (0F 3A) register form", k64, "66 0F 3A 0F C1 08", 6, kNone, 0, 0},
    {"extrq (66 0F 78, two imm8)", k64, "66 0F 78 C0 04 08", 6, kNone, 0, 0},
    {"vmread (0F 78, no imm)", k64, "0F 78 C0", 3, kNone, 0, 0},
    {"mov al, moffs64", k64, "A0 01 02 03 04 05 06 07 08", 9, kNone, 0, 0},
    {"mov al, moffs32 (67)", k64, "67 A0 d", 6, kNone, 0, 0},
    {"mov eax, moffs32", k32, "A1 d", 5, kNone, 0, 0},
    {"mov eax, moffs16 (67)", k32, "67 A1 34 12", 4, kNone, 0, 0},
    {"call far ptr16:32", k32, "9A d 08 00", 7, kNone, 0, 0},
    {"call far ptr16:16", k32, "66 9A 34 12 08 00", 6, kNone, 0, 0},
    {"jmp far ptr16:32", k32, "EA d 08 00", 7, kNone, 0, 0},
    {"aam imm8", k32, "D4 0A", 2, kNone, 0, 0},
    // Prefixes and escapes.
    {"66 66 cs nop word [rax+rax+0]", k64, "66 66 2E 0F 1F 84 00 00 00 00 00", 11, kNone, 0, 0},
    {"endbr64", k64, "F3 0F 1E FA", 4, kNone, 0, 0},
    {"popcnt rax, rcx", k64, "F3 48 0F B8 C1", 5, kNone, 0, 0},
    {"REX alone before nop", k64, "40 90", 2, kNone, 0, 0},
    {"two REX, the last counts", k64, "41 48 B8 01 02 03 04 05 06 07 08", 11, kNone, 0, 0},
    {"inc eax is no REX in 32-bit mode", k32, "48", 1, kNone, 0, 0},
    {"14 prefixes make 15 bytes", k64, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 15, kNone, 0, 0},
    {"ud2", k64, "0F 0B", 2, kNone, 0, 0},
    {"ud1 eax, [rax]", k64, "0F B9 00", 3, kNone, 0, 0},
    {"syscall", k64, "0F 05", 2, kNone, 0, 0},
    {"cpuid", k32, "0F A2", 2, kNone, 0, 0},
    {"bswap eax", k64, "0F C8", 2, kNone, 0, 0},
    {"vzeroupper, the VEX form without ModRM", k64, "C5 F8 77", 3, kNone, 0, 0},
    {"les eax, [esi]", k32, "C4 06", 2, kNone, 0, 0},
    {"lds eax, [d]", k32, "C5 05 d", 6, kNone, 0, 0},
    {"bound eax, [esi]", k32, "62 06", 2, kNone, 0, 0},
    {"pop [d] in 32-bit mode", k32, "8F 05 d", 6, kNone, 0, 0},
    {"push es", k32, "06", 1, kNone, 0, 0},
    {"pusha", k32, "60", 1, kNone, 0, 0},
    {"fld qword [rip+d] (x87)", k64, "DD 05 d", 6, kRip, 2, 0},
};

// Prints every decoded field, so that a mismatch shows the decoder's full answer.
std::string Describe(const X86Instruction& in) {
  return "length " + std::to_string(in.length) + ", relative " + std::to_string(in.relative) +
         " at " + std::to_string(in.operand_offset) + " size " +
         std::to_string(in.operand_size) + ", tail " + std::to_string(in.tail);
}

TEST(X86LengthDecoderTest, HandEncodedInstructions) {
  for (const Case& c : kValid) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = Bytes(c.bytes);
    ASSERT_EQ(bytes.size(), c.length) << "case table typo";
    // The expected operand size is 0 without a relative operand, 1 for rel8, and 4 for rel32 and
    // RIP-relative disp32.
    const uint8_t size = c.relative == kNone ? 0 : c.relative == kB8 ? 1 : 4;
    // Whatever follows must not change the decoding.
    bytes.insert(bytes.end(), 16, 0xCC);
    X86Instruction in;
    ASSERT_TRUE(DecodeX86Instruction(bytes.data(), bytes.size(), c.mode, &in));
    EXPECT_EQ(in.length, c.length) << Describe(in);
    EXPECT_EQ(in.relative, c.relative) << Describe(in);
    EXPECT_EQ(in.operand_offset, c.operand_offset) << Describe(in);
    EXPECT_EQ(in.operand_size, size) << Describe(in);
    EXPECT_EQ(in.tail, c.tail) << Describe(in);
    // Exactly the instruction's bytes suffice; any fewer do not.
    X86Instruction exact;
    EXPECT_TRUE(DecodeX86Instruction(bytes.data(), c.length, c.mode, &exact));
    EXPECT_EQ(exact.length, c.length);
    for (size_t avail = 0; avail < c.length; ++avail) {
      X86Instruction cut;
      EXPECT_FALSE(DecodeX86Instruction(bytes.data(), avail, c.mode, &cut)) << avail;
      // A failed decode must leave the length at 0.
      EXPECT_EQ(cut.length, 0) << avail;
    }
  }
}

// A byte sequence that must not decode in its mode. The table covers opcodes dropped in 64-bit
// mode, VEX/EVEX/XOP after legacy prefixes or REX, reserved maps and bits, undefined ModRM forms,
// and encodings longer than 15 bytes.
struct Invalid {
  const char* what;
  X86Mode mode;
  const char* bytes;
};

// Fourteen prefixes plus an opcode make 15 bytes, which is accepted above, while fifteen prefixes
// give 16. The last case counts 8 prefixes, REX, 8D, ModRM, SIB and disp32, for 16 bytes.
const Invalid kInvalid[] = {
    {"push es", k64, "06"},
    {"pop es", k64, "07"},
    {"push cs", k64, "0E"},
    {"push ss", k64, "16"},
    {"pop ss", k64, "17"},
    {"push ds", k64, "1E"},
    {"pop ds", k64, "1F"},
    {"daa", k64, "27"},
    {"das", k64, "2F"},
    {"aaa", k64, "37"},
    {"aas", k64, "3F"},
    {"pusha", k64, "60"},
    {"popa", k64, "61"},
    {"82 alias of 80", k64, "82 C0 01"},
    {"call far", k64, "9A d 08 00"},
    {"into", k64, "CE"},
    {"aam", k64, "D4 0A"},
    {"aad", k64, "D5 0A"},
    {"salc", k64, "D6"},
    {"jmp far", k64, "EA d 08 00"},
    {"undefined 0F 04", k64, "0F 04 C0 C0"},
    {"undefined 0F 0A", k32, "0F 0A C0 C0"},
    {"undefined 0F 0C", k64, "0F 0C C0 C0"},
    {"mov to test register", k32, "0F 24 C0"},
    {"undefined 0F 36", k64, "0F 36 C0"},
    {"undefined 0F 39", k64, "0F 39 C0"},
    {"undefined 0F 3B", k64, "0F 3B C0"},
    {"undefined 0F 7A", k64, "0F 7A C0"},
    {"undefined 0F A6", k64, "0F A6 C0"},
    {"lea from a register", k64, "8D C0"},
    {"FE /2", k64, "FE D0"},
    {"FF /7", k64, "FF F8"},
    {"far call through a register", k64, "FF D8"},
    {"far jmp through a register", k32, "FF E8"},
    {"C7 /1", k64, "C7 C8 d"},
    {"C6 /7 other than xabort", k64, "C6 F9 01"},
    {"VEX after 66", k64, "66 C5 F9 6F C1"},
    {"VEX after F3", k64, "F3 C4 E2 79 18 C1"},
    {"VEX after lock", k32, "F0 C5 F9 6F C1"},
    {"VEX after REX", k64, "48 C5 F9 6F C1"},
    {"EVEX after REX", k64, "41 62 F1 7C 48 10 C0"},
    {"VEX map 0", k64, "C4 E0 79 18 C1"},
    {"VEX map 4", k64, "C4 E4 79 18 C1"},
    {"EVEX map 4", k64, "62 F4 7C 48 10 C0"},
    {"EVEX with its must-be-zero bit set", k64, "62 F9 7C 48 10 C0"},
    {"EVEX with its must-be-one bit clear", k64, "62 F1 78 48 10 C0"},
    {"XOP map B", k64, "8F EB 78 10 C0 01 02 03 04"},
    {"16 prefixes", k64, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90"},
    {"15 prefixes and an opcode: 16 bytes", k64,
     "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90"},
    {"15 bytes of prefixes before a 2-byte nop", k32, "26 2E 36 3E 64 65 F0 F2 F3 66 67 26 2E 36 3E 0F 1F C0"},
    {"lea with a long tail past 15 bytes", k64,
     "66 66 66 66 66 66 66 2E 48 8D 84 00 d"},
};

TEST(X86LengthDecoderTest, InvalidInstructionsFail) {
  for (const Invalid& c : kInvalid) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = Bytes(c.bytes);
    // Plenty of bytes follow each sequence, so a rejection is never caused by running out of
    // input.
    bytes.insert(bytes.end(), 16, 0x90);
    X86Instruction in;
    EXPECT_FALSE(DecodeX86Instruction(bytes.data(), bytes.size(), c.mode, &in)) << Describe(in);
    EXPECT_EQ(in.length, 0);
  }
}

TEST(X86LengthDecoderTest, RejectsMissingArguments) {
  const uint8_t nop = 0x90;
  X86Instruction in;
  EXPECT_FALSE(DecodeX86Instruction(nullptr, 1, X86Mode::k64, &in));
  EXPECT_FALSE(DecodeX86Instruction(&nop, 1, X86Mode::k64, nullptr));
  // Zero available bytes are rejected as well.
  EXPECT_FALSE(DecodeX86Instruction(&nop, 0, X86Mode::k64, &in));
}

// For any bytes, a decoded instruction reads only its own bytes, needs all of
// them, and places its operand inside itself.
TEST(X86LengthDecoderTest, AnyBytesDecodeConsistently) {
  // A fixed seed makes every run walk the same bytes.
  std::mt19937 random(20240613);
  std::vector<uint8_t> bytes(1 << 16);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  // Prefix and escape bytes are rare in uniform bytes; seed more of them.
  const uint8_t interesting[] = {0x66, 0x67, 0xF2, 0xF3, 0x48, 0x0F, 0x38, 0x3A,
                                 0xC4, 0xC5, 0x62, 0x8F, 0x05, 0x25};
  // Every third byte is replaced with a prefix, escape or ModRM byte from the list.
  for (size_t i = 0; i < bytes.size(); i += 3) bytes[i] = interesting[random() % sizeof interesting];
  for (X86Mode mode : {X86Mode::k32, X86Mode::k64}) {
    // Every window has 16 bytes, more than the 15-byte maximum, so no decode fails because its
    // window was too short.
    for (size_t at = 0; at + 16 <= bytes.size(); ++at) {
      X86Instruction in;
      if (!DecodeX86Instruction(&bytes[at], 16, mode, &in)) continue;
      ASSERT_GE(in.length, 1) << at;
      ASSERT_LE(in.length, 15) << at;
      if (in.relative == kNone) {
        // Without a relative operand, all three position fields must be zero.
        ASSERT_EQ(in.operand_offset + in.operand_size + in.tail, 0) << at;
      } else {
        ASSERT_EQ(in.operand_size, in.relative == kB8 ? 1 : 4) << at;
        // The operand and its tail end exactly at the end of the instruction.
        ASSERT_EQ(in.operand_offset + in.operand_size + in.tail, in.length) << at;
        // Only a RIP-relative operand has bytes after it, and only in 64-bit mode.
        ASSERT_EQ(in.relative == kRip ? mode : X86Mode::k64, X86Mode::k64) << at;
        ASSERT_TRUE(in.relative == kRip || in.tail == 0) << at;
      }
      X86Instruction exact;
      ASSERT_TRUE(DecodeX86Instruction(&bytes[at], in.length, mode, &exact)) << at;
      ASSERT_EQ(exact.length, in.length) << at;
      ASSERT_EQ(exact.operand_offset, in.operand_offset) << at;
      X86Instruction cut;
      // One byte less must fail. Since length is at least 1, length - 1 cannot wrap.
      ASSERT_FALSE(DecodeX86Instruction(&bytes[at], in.length - 1u, mode, &cut)) << at;
    }
  }
}

// ---- Real libraries -------------------------------------------------------

struct Function {
  std::string name;
  uint64_t address = 0;
  uint64_t size = 0;
};

// What the test needs of an ELF file: its bytes, the address ranges of its
// loaded and executable segments, and the functions that lie inside .text.
struct ElfCode {
  // The lows start at the maximum and the highs at 0, so the first segment seen sets both.
  std::vector<uint8_t> file;
  uint64_t text_address = 0, text_offset = 0, text_size = 0;
  uint64_t load_low = ~0ull, load_high = 0;
  uint64_t exec_low = ~0ull, exec_high = 0;
  std::vector<Function> functions;

  // Maps an address inside .text to its bytes in the file. This is only meaningful when InText
  // holds.
  const uint8_t* At(uint64_t address) const {
    return file.data() + text_offset + (address - text_address);
  }
  // Compares against text_size - size instead of computing address + size, so huge symbol values
  // cannot overflow.
  bool InText(uint64_t address, uint64_t size) const {
    return address >= text_address && size <= text_size &&
           address - text_address <= text_size - size;
  }
};

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool Within(const std::vector<uint8_t>& file, uint64_t offset, uint64_t size) {
  // The same subtraction form prevents offset + size from overflowing.
  return offset <= file.size() && size <= file.size() - offset;
}

// A NUL-terminated name inside the string table [offset, offset + size).
std::string NameAt(const std::vector<uint8_t>& file, uint64_t offset, uint64_t size, uint64_t at) {
  // An out-of-range table or index gives an empty name. strnlen stops at the table's end if the
  // NUL is missing.
  if (!Within(file, offset, size) || at >= size) return std::string();
  const char* name = reinterpret_cast<const char*>(file.data() + offset + at);
  return std::string(name, strnlen(name, size - at));
}

// The ELF structures of one class, 32- or 64-bit.
template <class EhdrT, class PhdrT, class ShdrT, class SymT, unsigned char kClassT>
struct ElfClass {
  using Ehdr = EhdrT;
  using Phdr = PhdrT;
  using Shdr = ShdrT;
  using Sym = SymT;
  // Compared with e_ident[EI_CLASS], so a file of the other class is refused.
  static constexpr unsigned char kClass = kClassT;
};
using Elf32 = ElfClass<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym, ELFCLASS32>;
using Elf64 = ElfClass<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym, ELFCLASS64>;

template <class Elf>
void ReadSegments(const typename Elf::Ehdr& eh, ElfCode* code) {
  // ParseElf has already checked that the whole program header table lies inside the file.
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    typename Elf::Phdr ph;
    // memcpy instead of a pointer cast, because headers in the byte buffer need not be aligned.
    std::memcpy(&ph, code->file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    code->load_low = std::min<uint64_t>(code->load_low, ph.p_vaddr);
    // [load_low, load_high) spans every PT_LOAD's memory image. The executable range below is its
    // subset containing branch targets.
    code->load_high = std::max<uint64_t>(code->load_high, ph.p_vaddr + ph.p_memsz);
    if ((ph.p_flags & PF_X) == 0) continue;
    code->exec_low = std::min<uint64_t>(code->exec_low, ph.p_vaddr);
    code->exec_high = std::max<uint64_t>(code->exec_high, ph.p_vaddr + ph.p_memsz);
  }
}

// The FUNC symbols of nonzero size in .text, one per address (aliases share a body).
template <class Elf>
bool ReadFunctions(const typename Elf::Shdr& symbols, const typename Elf::Shdr& strings,
                   ElfCode* code) {
  const std::vector<uint8_t>& f = code->file;
  if (!Within(f, symbols.sh_offset, symbols.sh_size)) return false;
  std::set<uint64_t> seen;
  // The condition stops before a partial entry at the end of the table.
  for (uint64_t at = 0; at + sizeof(typename Elf::Sym) <= symbols.sh_size; at += sizeof(typename Elf::Sym)) {
    typename Elf::Sym sym;
    std::memcpy(&sym, f.data() + symbols.sh_offset + at, sizeof sym);
    // The low four bits of st_info are the symbol type.
    if ((sym.st_info & 0xF) != STT_FUNC || sym.st_size == 0 || sym.st_shndx == SHN_UNDEF) continue;
    // seen keeps only the first symbol at each address, so aliases are walked once.
    if (!code->InText(sym.st_value, sym.st_size) || !seen.insert(sym.st_value).second) continue;
    const std::string name = NameAt(f, strings.sh_offset, strings.sh_size, sym.st_name);
    code->functions.push_back(Function{name, sym.st_value, sym.st_size});
  }
  return true;
}

// Reads path as an ELF file of the class Elf: its segments, .text and the
// functions of .dynsym; false when it is none or anything lies outside it.
template <class Elf>
bool ParseElf(const std::string& path, ElfCode* code) {
  std::vector<uint8_t>& f = code->file;
  if (!ReadFile(path, &f) || f.size() < sizeof(typename Elf::Ehdr)) return false;
  typename Elf::Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  // Both the ELF magic and the class must match the template's structures.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != Elf::kClass) {
    return false;
  }
  // The counts are widened to 64 bits before multiplying by the entry size.
  if (!Within(f, eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(typename Elf::Phdr)) ||
      !Within(f, eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(typename Elf::Shdr)) ||
      eh.e_shstrndx >= eh.e_shnum) {
    return false;
  }
  ReadSegments<Elf>(eh, code);
  std::vector<typename Elf::Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), f.data() + eh.e_shoff, eh.e_shnum * sizeof(typename Elf::Shdr));
  const typename Elf::Shdr& names = sections[eh.e_shstrndx];
  const typename Elf::Shdr* dynsym = nullptr;
  for (const typename Elf::Shdr& s : sections) {
    // If several sections match, the last SHT_DYNSYM and the last .text found are the ones used.
    if (s.sh_type == SHT_DYNSYM) dynsym = &s;
    if (NameAt(f, names.sh_offset, names.sh_size, s.sh_name) != ".text") continue;
    if (!Within(f, s.sh_offset, s.sh_size)) return false;
    code->text_address = s.sh_addr;
    code->text_offset = s.sh_offset;
    code->text_size = s.sh_size;
  }
  // A dynsym's sh_link indexes its string table, which must exist.
  if (dynsym == nullptr || code->text_size == 0 || dynsym->sh_link >= eh.e_shnum) return false;
  return ReadFunctions<Elf>(*dynsym, sections[dynsym->sh_link], code);
}

// Each byte becomes two hex digits and a space. b holds those three characters plus the NUL.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X ", p[i]);
    s += b;
  }
  return s;
}

// rel8 is sign-extended. Four bytes are assembled little-endian from the highest down, so 11 22 33
// 44 gives 0x44332211.
int32_t Displacement(const uint8_t* p, const X86Instruction& in) {
  if (in.operand_size == 1) return static_cast<int8_t>(p[in.operand_offset]);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[in.operand_offset + i];
  return static_cast<int32_t>(v);
}

// Walks every function from its start. Walks must end exactly on the
// function's end (those that do not are printed), and every branch must reach executable code and every
// RIP-relative operand the loaded image, which a misplaced operand or a wrong
// tail would miss.
void WalkFunctions(const ElfCode& code, X86Mode mode) {
  size_t exact = 0;
  size_t reported = 0;
  size_t instructions = 0;
  std::vector<std::string> stray;
  for (const Function& fn : code.functions) {
    const uint8_t* p = code.At(fn.address);
    uint64_t at = 0;
    X86Instruction in;
    // The decoder sees only the bytes left in the function, so it never reads past the end. The
    // walk stops at the end or at the first failure.
    while (at < fn.size && DecodeX86Instruction(p + at, fn.size - at, mode, &in)) {
      ++instructions;
      const uint64_t end = fn.address + at + in.length;
      // Both branches and RIP-relative operands are resolved from the address after the
      // instruction plus the signed displacement.
      const uint64_t target = end + static_cast<int64_t>(Displacement(p + at, in));
      const bool branch = in.relative == kB8 || in.relative == kB32;
      // A branch must land in an executable segment, while a RIP-relative operand only needs to
      // land in a loaded one.
      const bool reaches = branch ? target >= code.exec_low && target < code.exec_high
                                  : target >= code.load_low && target < code.load_high;
      // At most ten stray operands are kept for the message.
      if (in.relative != kNone && !reaches && stray.size() < 10) {
        stray.push_back(fn.name + "+" + std::to_string(at) + ": " + Hex(p + at, in.length));
      }
      at += in.length;
    }
    if (at == fn.size) {
      ++exact;
      continue;
    }
    // Only the first twenty walks that stop early are printed.
    if (reported++ < 20) {
      // Decoding never passes the function's end, so at < fn.size here.
      std::cout << fn.name << " (" << fn.size << " bytes) stops at +" << at << ": "
                << Hex(p + at, std::min<uint64_t>(fn.size - at, 15)) << "\n";
    }
  }
  ASSERT_FALSE(code.functions.empty());
  // The percentage of functions whose walk ended exactly on their size.
  const double share = 100.0 * exact / code.functions.size();
  std::printf("%zu of %zu functions (%.3f%%) walked exactly, %zu instructions\n", exact,
              code.functions.size(), share, instructions);
  // A rare instruction the decoder does not know may stop a walk; a
  // decoding fault stops many.
  EXPECT_GE(share, 99.9);
  // The lambda is called inside the message expression, which gtest evaluates only when the check
  // fails.
  EXPECT_TRUE(stray.empty()) << "first operands reaching nowhere:\n" << [&] {
    std::string all;
    for (const std::string& s : stray) all += s + "\n";
    return all;
  }();
}

TEST(X86LengthDecoderTest, WalksEveryFunctionOfA64BitLibrary) {
  // A system library path. The test skips if the file is absent or unsuitable.
  const std::string path = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
  ElfCode code;
  if (!ParseElf<Elf64>(path, &code)) {
    GTEST_SKIP() << path << " is missing or has no .text and .dynsym";
  }
  WalkFunctions(code, X86Mode::k64);
}

TEST(X86LengthDecoderTest, WalksEveryFunctionOfA32BitLibrary) {
  QC3_FETCH_OR_SKIP(dir, "fetch-patch-fixtures.sh", "i386 libcrypto");
  const std::string path = dir + "/libcrypto-i386/old";
  ElfCode code;
  if (!ParseElf<Elf32>(path, &code)) {
    GTEST_SKIP() << path << " is missing or has no .text and .dynsym";
  }
  WalkFunctions(code, X86Mode::k32);
}

}  // namespace
}  // namespace qcpatch
