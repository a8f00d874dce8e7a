#include "codecs/aarch64_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qcpatch {
namespace {

constexpr auto kUnknownType = static_cast<Aarch64ReferenceType>(kA64ReferenceTypes);

struct KnownPcRelative {
  const char* what;
  uint32_t word;
  uint32_t pc;
  Aarch64ReferenceType type;
  uint32_t target;
  uint32_t templ;
};

// Assembled by hand from the instruction encodings.
const KnownPcRelative kKnownPcRelative[] = {
    {"bl +0x100", 0x94000040, 0x10000, kA64Branch26, 0x10100, 0x94000000},
    {"bl -8", 0x97FFFFFE, 0x10000, kA64Branch26, 0xFFF8, 0x94000000},
    {"b .", 0x14000000, 0x10000, kA64Branch26, 0x10000, 0x14000000},
    {"b.ne +0x20", 0x54000101, 0x10000, kA64Imm19, 0x10020, 0x54000001},
    {"bc.eq +8", 0x54000050, 0x10000, kA64Imm19, 0x10008, 0x54000010},
    {"cbz x0, -0x10", 0xB4FFFF80, 0x10000, kA64Imm19, 0xFFF0, 0xB4000000},
    {"cbnz w5, +4", 0x35000025, 0x10000, kA64Imm19, 0x10004, 0x35000005},
    {"ldr w2, +8", 0x18000042, 0x10000, kA64Imm19, 0x10008, 0x18000002},
    {"ldr x1, =lit at +0x80", 0x58000401, 0x10000, kA64Imm19, 0x10080, 0x58000001},
    {"ldrsw x3, +0x10", 0x98000083, 0x10000, kA64Imm19, 0x10010, 0x98000003},
    {"prfm pldl1keep, +0x100", 0xD8000800, 0x10000, kA64Imm19, 0x10100, 0xD8000000},
    {"ldr q0, +0x10", 0x9C000080, 0x10000, kA64Imm19, 0x10010, 0x9C000000},
    {"ldr d1, -4", 0x5CFFFFE1, 0x10000, kA64Imm19, 0xFFFC, 0x5C000001},
    {"tbnz w3, #5, +0x40", 0x37280203, 0x10000, kA64Imm14, 0x10040, 0x37280003},
    {"tbz x2, #63, -4", 0xB6FFFFE2, 0x10000, kA64Imm14, 0xFFFC, 0xB6F80002},
    {"adr x0, +0x11", 0x30000080, 0x10000, kA64Adr, 0x10011, 0x10000000},
    {"adr x5, -1", 0x70FFFFE5, 0x10000, kA64Adr, 0xFFFF, 0x10000005},
    {"adrp x16, +0x12 pages from inside a page", 0xD0000090, 0x10FFC, kA64Adrp, 0x22000,
     0x90000010},
    {"adrp x0, -1 page", 0xF0FFFFE0, 0x10000, kA64Adrp, 0xF000, 0x90000000},
};

struct KnownLo12 {
  const char* what;
  uint32_t word;
  unsigned adrp_register;
  Aarch64ReferenceType type;
  uint32_t low12;
  uint32_t templ;
};

const KnownLo12 kKnownLo12[] = {
    {"ldr x17, [x16, #0xff8]", 0xF947FE11, 16, kA64LoadStoreLo12, 0xFF8, 0xF9400211},
    {"add x0, x0, #0x123", 0x91048C00, 0, kA64AddLo12, 0x123, 0x91000000},
    {"add w1, w2, #0xfff", 0x113FFC41, 2, kA64AddLo12, 0xFFF, 0x11000041},
    {"ldr q0, [x1, #0x230] (scale 4)", 0x3DC08C20, 1, kA64LoadStoreLo12, 0x230, 0x3DC00020},
    {"ldrb w2, [x3, #0xabc] (scale 0)", 0x396AF062, 3, kA64LoadStoreLo12, 0xABC, 0x39400062},
    {"strh w4, [x8, #0x7fe]", 0x790FFD04, 8, kA64LoadStoreLo12, 0x7FE, 0x79000104},
    {"str d0, [x9, #0x10]", 0xFD000920, 9, kA64LoadStoreLo12, 0x10, 0xFD000120},
    {"ldr s1, [x10, #0xffc]", 0xBD4FFD41, 10, kA64LoadStoreLo12, 0xFFC, 0xBD400141},
    {"ldrsw x0, [x2, #4]", 0xB9800440, 2, kA64LoadStoreLo12, 4, 0xB9800040},
    {"ldrsb x6, [x7, #3]", 0x39800CE6, 7, kA64LoadStoreLo12, 3, 0x398000E6},
    {"prfm pldl1keep, [x5, #8]", 0xF98004A0, 5, kA64LoadStoreLo12, 8, 0xF98000A0},
};

TEST(Aarch64ReferenceTest, KnownPcRelativeInstructionsDecodeAndEncodeBack) {
  for (const KnownPcRelative& known : kKnownPcRelative) {
    SCOPED_TRACE(known.what);
    Aarch64ReferenceType type = kUnknownType;
    uint32_t target = 0;
    ASSERT_TRUE(DecodeAarch64PcRelative(known.word, known.pc, &type, &target));
    EXPECT_EQ(known.type, type);
    EXPECT_EQ(known.target, target);
    const uint32_t templ = Aarch64Template(type, known.word);
    EXPECT_EQ(known.templ, templ);
    uint32_t word = 0;
    ASSERT_TRUE(EncodeAarch64Reference(type, templ, known.pc, target, &word));
    EXPECT_EQ(known.word, word);
  }
}

TEST(Aarch64ReferenceTest, KnownLo12PartnersDecodeAndEncodeBack) {
  for (const KnownLo12& known : kKnownLo12) {
    SCOPED_TRACE(known.what);
    Aarch64ReferenceType type = kUnknownType;
    uint32_t low12 = 0;
    ASSERT_TRUE(DecodeAarch64Lo12Partner(known.word, known.adrp_register, &type, &low12));
    EXPECT_EQ(known.type, type);
    EXPECT_EQ(known.low12, low12);
    const uint32_t templ = Aarch64Template(type, known.word);
    EXPECT_EQ(known.templ, templ);
    uint32_t word = 0;
    ASSERT_TRUE(EncodeAarch64Reference(type, templ, 0x4000, 0x00ABC000 | low12, &word));
    EXPECT_EQ(known.word, word);
  }
}

// The two families never overlap: a reference is claimed by one decoder only.
TEST(Aarch64ReferenceTest, FamiliesDoNotClaimEachOthersInstructions) {
  for (const KnownPcRelative& known : kKnownPcRelative) {
    SCOPED_TRACE(known.what);
    for (unsigned reg = 0; reg < 32; ++reg) {
      Aarch64ReferenceType type = kUnknownType;
      uint32_t low12 = 0;
      EXPECT_FALSE(DecodeAarch64Lo12Partner(known.word, reg, &type, &low12)) << reg;
    }
  }
  for (const KnownLo12& known : kKnownLo12) {
    SCOPED_TRACE(known.what);
    Aarch64ReferenceType type = kUnknownType;
    uint32_t target = 0;
    EXPECT_FALSE(DecodeAarch64PcRelative(known.word, 0x10000, &type, &target));
  }
}

struct Refused {
  const char* what;
  uint32_t word;
  uint32_t pc;
};

TEST(Aarch64ReferenceTest, OtherWordsAreNotPcRelative) {
  const Refused kRefused[] = {
      {"udf #0", 0x00000000, 0x10000},
      {"nop", 0xD503201F, 0x10000},
      {"br x16", 0xD61F0200, 0x10000},
      {"ret", 0xD65F03C0, 0x10000},
      {"movz x16, #1", 0xD2800030, 0x10000},
      {"ldur x0, [x1, #-8]", 0xF85F8020, 0x10000},
      {"ldp x0, x1, [x16]", 0xA9400600, 0x10000},
      {"conditional branch class with bit 24 set", 0x55000000, 0x10000},
      {"ldr literal, SIMD with opc 11 (unallocated)", 0xDC000000, 0x10000},
      {"b before rva 0", 0x17FFFF80, 0x100},
      {"bl past 4 GiB", 0x94000040, 0xFFFFFF00},
      {"adrp below rva 0", 0xD0FFFFE0, 0x1000},
      {"adrp past 4 GiB", 0xF07FFFE0, 0x2000},
      {"adrp with the most negative field", 0x90800000, 0x80000000},
      {"b at a misaligned pc", 0x14000000, 0x10002},
  };
  for (const Refused& refused : kRefused) {
    SCOPED_TRACE(refused.what);
    Aarch64ReferenceType type = kUnknownType;
    uint32_t target = 0;
    EXPECT_FALSE(DecodeAarch64PcRelative(refused.word, refused.pc, &type, &target));
  }
}

TEST(Aarch64ReferenceTest, OtherWordsAreNotLo12Partners) {
  // pc stands for the register the ADRP wrote.
  const Refused kRefused[] = {
      {"add x0, x16, #1, lsl #12", 0x91400600, 16},
      {"sub x0, x16, #8", 0xD1002200, 16},
      {"adds x0, x16, #8", 0xB1002200, 16},
      {"ldr x0, [x16, x1]", 0xF8616A00, 16},
      {"ldur x0, [x16, #-8]", 0xF85F8200, 16},
      {"ldp x0, x1, [x16]", 0xA9400600, 16},
      {"ldr x0, [x16, #0x1000]: past the low 12 bits", 0xF9480200, 16},
      {"ldr x17, [x16, #0xff8] for an adrp to x17", 0xF947FE11, 17},
      {"add x0, sp, #8 for an adrp to xzr", 0x910023E0, 31},
      {"load/store size 10 opc 11 (unallocated)", 0xB9C00200, 16},
      {"SIMD load/store size 01 opc 10 (unallocated)", 0x7D800200, 16},
      {"adrp x16", 0x90000010, 16},
  };
  for (const Refused& refused : kRefused) {
    SCOPED_TRACE(refused.what);
    Aarch64ReferenceType type = kUnknownType;
    uint32_t low12 = 0;
    EXPECT_FALSE(DecodeAarch64Lo12Partner(refused.word, refused.pc, &type, &low12));
  }
}

struct EncodeCase {
  const char* what;
  Aarch64ReferenceType type;
  uint32_t templ;
  uint32_t pc;
  uint32_t target;
  bool ok;
};

constexpr uint32_t kPc = 0x10000000;
constexpr uint32_t kB = 0x14000000;
constexpr uint32_t kBNe = 0x54000001;
constexpr uint32_t kLdrX1Literal = 0x58000001;
constexpr uint32_t kTbnzW3Bit5 = 0x37280003;
constexpr uint32_t kAdrX0 = 0x10000000;
constexpr uint32_t kAdrpX16 = 0x90000010;
constexpr uint32_t kAddX0X0 = 0x91000000;
constexpr uint32_t kLdrX17X16 = 0xF9400211;
constexpr uint32_t kLdrQ0X1 = 0x3DC00020;
constexpr uint32_t kLdrbW2X3 = 0x39400062;
constexpr uint32_t kLdrhW0X1 = 0x79400020;

const EncodeCase kEncodeCases[] = {
    {"b, furthest forward", kA64Branch26, kB, kPc, kPc + 0x7FFFFFC, true},
    {"b, one word past forward", kA64Branch26, kB, kPc, kPc + 0x8000000, false},
    {"b, furthest backward", kA64Branch26, kB, kPc, kPc - 0x8000000, true},
    {"b, one word past backward", kA64Branch26, kB, kPc, kPc - 0x8000004, false},
    {"b, misaligned target", kA64Branch26, kB, kPc, kPc + 2, false},
    {"b, misaligned pc", kA64Branch26, kB, kPc + 2, kPc + 2, false},
    {"b.ne, furthest forward", kA64Imm19, kBNe, kPc, kPc + 0xFFFFC, true},
    {"b.ne, one word past forward", kA64Imm19, kBNe, kPc, kPc + 0x100000, false},
    {"b.ne, furthest backward", kA64Imm19, kBNe, kPc, kPc - 0x100000, true},
    {"b.ne, one word past backward", kA64Imm19, kBNe, kPc, kPc - 0x100004, false},
    {"b.ne, misaligned target", kA64Imm19, kBNe, kPc, kPc + 6, false},
    {"ldr literal, misaligned target", kA64Imm19, kLdrX1Literal, kPc, kPc + 1, false},
    {"tbnz, furthest forward", kA64Imm14, kTbnzW3Bit5, kPc, kPc + 0x7FFC, true},
    {"tbnz, one word past forward", kA64Imm14, kTbnzW3Bit5, kPc, kPc + 0x8000, false},
    {"tbnz, furthest backward", kA64Imm14, kTbnzW3Bit5, kPc, kPc - 0x8000, true},
    {"tbnz, one word past backward", kA64Imm14, kTbnzW3Bit5, kPc, kPc - 0x8004, false},
    {"tbnz, misaligned target", kA64Imm14, kTbnzW3Bit5, kPc, kPc + 0x12, false},
    {"adr, furthest forward", kA64Adr, kAdrX0, kPc, kPc + 0xFFFFF, true},
    {"adr, one byte past forward", kA64Adr, kAdrX0, kPc, kPc + 0x100000, false},
    {"adr, furthest backward", kA64Adr, kAdrX0, kPc, kPc - 0x100000, true},
    {"adr, one byte past backward", kA64Adr, kAdrX0, kPc, kPc - 0x100001, false},
    {"adr, odd byte offset", kA64Adr, kAdrX0, kPc, kPc + 3, true},
    {"adrp, whole rva space forward", kA64Adrp, kAdrpX16, 0, 0xFFFFFFFF, true},
    {"adrp, whole rva space backward", kA64Adrp, kAdrpX16, 0xFFFFFFFC, 0, true},
    {"adrp, same page", kA64Adrp, kAdrpX16, 0x1234, 0x1FFF, true},
    {"add, any low 12 bits", kA64AddLo12, kAddX0X0, kPc, 0x12345FFF, true},
    {"ldr x, 8-aligned", kA64LoadStoreLo12, kLdrX17X16, kPc, 0x12345FF8, true},
    {"ldr x, 4-aligned only", kA64LoadStoreLo12, kLdrX17X16, kPc, 0x12345FFC, false},
    {"ldr q, 16-aligned", kA64LoadStoreLo12, kLdrQ0X1, kPc, 0x00401230, true},
    {"ldr q, 8-aligned only", kA64LoadStoreLo12, kLdrQ0X1, kPc, 0x00401238, false},
    {"ldrb, odd", kA64LoadStoreLo12, kLdrbW2X3, kPc, 0x00400ABD, true},
    {"ldrh, odd", kA64LoadStoreLo12, kLdrhW0X1, kPc, 0x00400001, false},
};

// Whatever encodes must decode to the same target (the page for ADRP, the low
// 12 bits for the partners).
TEST(Aarch64ReferenceTest, EncodeHonoursRangesAndAlignment) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.what);
    uint32_t word = 0;
    ASSERT_EQ(c.ok, EncodeAarch64Reference(c.type, c.templ, c.pc, c.target, &word));
    if (!c.ok) continue;
    Aarch64ReferenceType type = kUnknownType;
    if (c.type <= kA64Adrp) {
      uint32_t target = 0;
      ASSERT_TRUE(DecodeAarch64PcRelative(word, c.pc, &type, &target));
      EXPECT_EQ(c.type == kA64Adrp ? (c.target & ~0xFFFu) : c.target, target);
    } else {
      uint32_t low12 = 0;
      ASSERT_TRUE(DecodeAarch64Lo12Partner(word, (word >> 5) & 0x1F, &type, &low12));
      EXPECT_EQ(c.target & 0xFFF, low12);
    }
    EXPECT_EQ(c.type, type);
  }
}

TEST(Aarch64ReferenceTest, EncodeRefusesBadTemplates) {
  const struct {
    const char* what;
    Aarch64ReferenceType type;
    uint32_t templ;
  } kBad[] = {
      {"unknown type", kUnknownType, kB},
      {"bit set inside the branch field", kA64Branch26, kB | 1},
      {"bit set inside the imm19 field", kA64Imm19, kBNe | 0x20},
      {"immlo set in an adr template", kA64Adr, kAdrX0 | 0x20000000},
      {"bit set inside the lo12 field", kA64AddLo12, kAddX0X0 | 0x400},
      {"b.cond as a 26-bit branch", kA64Branch26, kBNe},
      {"adr as adrp", kA64Adrp, kAdrX0},
      {"adrp as adr", kA64Adr, kAdrpX16},
      {"shifted add", kA64AddLo12, 0x91400000},
      {"sub as add", kA64AddLo12, 0xD1000000},
      {"add as load/store", kA64LoadStoreLo12, kAddX0X0},
      {"unallocated load/store", kA64LoadStoreLo12, 0xB9C00000},
  };
  for (const auto& bad : kBad) {
    SCOPED_TRACE(bad.what);
    uint32_t word = 0;
    EXPECT_FALSE(EncodeAarch64Reference(bad.type, bad.templ, kPc, kPc, &word));
  }
  EXPECT_FALSE(EncodeAarch64Reference(kA64Branch26, kB, kPc, kPc, nullptr));
  EXPECT_EQ(kB | 1, Aarch64Template(kUnknownType, kB | 1));
}

TEST(Aarch64ReferenceTest, DecodersRefuseNullOutputs) {
  Aarch64ReferenceType type = kUnknownType;
  uint32_t value = 0;
  EXPECT_FALSE(DecodeAarch64PcRelative(kB, kPc, nullptr, &value));
  EXPECT_FALSE(DecodeAarch64PcRelative(kB, kPc, &type, nullptr));
  EXPECT_FALSE(DecodeAarch64Lo12Partner(0xF947FE11, 16, nullptr, &value));
  EXPECT_FALSE(DecodeAarch64Lo12Partner(0xF947FE11, 16, &type, nullptr));
}

// Every word that decodes, at any pc, encodes back to itself from its
// template and target.
TEST(Aarch64ReferenceTest, RandomWordsRoundTrip) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < (1 << 21); ++i) {
    const uint32_t word = static_cast<uint32_t>(rng());
    const uint32_t pc = static_cast<uint32_t>(rng()) & ~3u;
    Aarch64ReferenceType type = kUnknownType;
    uint32_t target = 0;
    if (DecodeAarch64PcRelative(word, pc, &type, &target)) {
      uint32_t encoded = 0;
      ASSERT_TRUE(EncodeAarch64Reference(type, Aarch64Template(type, word), pc, target, &encoded))
          << std::hex << word << " at " << pc;
      ASSERT_EQ(word, encoded) << std::hex << " at " << pc;
    }
    uint32_t low12 = 0;
    if (DecodeAarch64Lo12Partner(word, (word >> 5) & 0x1F, &type, &low12)) {
      const uint32_t full = (static_cast<uint32_t>(rng()) & ~0xFFFu) | low12;
      uint32_t encoded = 0;
      ASSERT_TRUE(EncodeAarch64Reference(type, Aarch64Template(type, word), pc, full, &encoded))
          << std::hex << word;
      ASSERT_EQ(word, encoded);
    }
  }
}

TEST(Aarch64ReferenceTest, AdrpRegisterIsKnownOnlyForAdrp) {
  EXPECT_EQ(16u, Aarch64AdrpRegister(kAdrpX16));
  EXPECT_EQ(31u, Aarch64AdrpRegister(0xF0FFFFFF));
  EXPECT_EQ(kA64NoRegister, Aarch64AdrpRegister(0x10000010));  // adr x16
  EXPECT_EQ(kA64NoRegister, Aarch64AdrpRegister(0xD503201F));  // nop
}

std::vector<uint8_t> LittleEndian(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

constexpr uint32_t kNop = 0xD503201F;
constexpr uint32_t kAdrpX17 = 0x90000011;
constexpr uint32_t kAdrpX19 = 0x90000013;
constexpr uint32_t kAdrpXzr = 0x9000001F;
constexpr uint32_t kLdrX17X16Ff8 = 0xF947FE11;
constexpr uint32_t kLdrX16X16Ff8 = 0xF947FE10;
constexpr uint32_t kAddX0X16x10 = 0x91004200;
constexpr uint32_t kAddX0X19x10 = 0x91004260;
constexpr uint32_t kAddX0Sp8 = 0x910023E0;
constexpr uint32_t kLdrX1X17x8 = 0xF9400621;
constexpr uint32_t kStrX16X1 = 0xF9000030;
constexpr uint32_t kLdrX0X16X1 = 0xF8616A00;
constexpr uint32_t kBl = 0x94000010;

struct PartnerCase {
  const char* what;
  std::vector<uint32_t> words;
  size_t adrp_index;
  size_t window;
  bool found;
  size_t partner_index;
  Aarch64ReferenceType type;
  uint32_t low12;
};

TEST(Aarch64ReferenceTest, FindsTheFirstPartnerOnTheStraightLine) {
  const PartnerCase kCases[] = {
      {"right after", {kAdrpX16, kLdrX17X16Ff8}, 0, 4, true, 1, kA64LoadStoreLo12, 0xFF8},
      {"other bases are passed over",
       {kAdrpX16, kLdrX1X17x8, kNop, kAddX0X16x10},
       0,
       4,
       true,
       3,
       kA64AddLo12,
       0x10},
      {"the partner may overwrite the register",
       {kAdrpX16, kLdrX16X16Ff8},
       0,
       4,
       true,
       1,
       kA64LoadStoreLo12,
       0xFF8},
      {"an adrp at a later index",
       {kNop, kAdrpX16, kAddX0X16x10},
       1,
       4,
       true,
       2,
       kA64AddLo12,
       0x10},
      {"an adrp to another register",
       {kAdrpX16, kAdrpX17, kAddX0X16x10},
       0,
       4,
       true,
       2,
       kA64AddLo12,
       0x10},
      {"reads of the register",
       {kAdrpX16, kStrX16X1, kLdrX0X16X1, kAddX0X16x10},
       0,
       4,
       true,
       3,
       kA64AddLo12,
       0x10},
      {"a call returns", {kAdrpX19, kBl, kAddX0X19x10}, 0, 4, true, 2, kA64AddLo12, 0x10},
      {"the window's last word",
       {kAdrpX16, kNop, kNop, kAddX0X16x10},
       0,
       3,
       true,
       3,
       kA64AddLo12,
       0x10},
      {"past the window", {kAdrpX16, kNop, kNop, kAddX0X16x10}, 0, 2, false, 0, kA64AddLo12, 0},
      {"an empty window", {kAdrpX16, kAddX0X16x10}, 0, 0, false, 0, kA64AddLo12, 0},
      {"the code ends", {kAdrpX16, kNop}, 0, 8, false, 0, kA64AddLo12, 0},
      {"no adrp at the index", {kNop, kAddX0X16x10}, 0, 4, false, 0, kA64AddLo12, 0},
      {"adrp to xzr", {kAdrpXzr, kAddX0Sp8}, 0, 4, false, 0, kA64AddLo12, 0},
  };
  for (const PartnerCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> code = LittleEndian(c.words);
    size_t index = 0;
    Aarch64ReferenceType type = kUnknownType;
    uint32_t low12 = 0;
    ASSERT_EQ(c.found, FindAarch64Lo12Partner(code.data(), c.words.size(), c.adrp_index, c.window,
                                              &index, &type, &low12));
    if (!c.found) continue;
    EXPECT_EQ(c.partner_index, index);
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.low12, low12);
  }
}

TEST(Aarch64ReferenceTest, PartnerSearchStopsWhereTheRegisterIsLost) {
  const struct {
    const char* what;
    uint32_t word;
  } kStoppers[] = {
      {"b", 0x14000004},
      {"br x17", 0xD61F0220},
      {"ret", 0xD65F03C0},
      {"retaa", 0xD65F0BFF},
      {"adrp x16 again", kAdrpX16},
      {"adr x16", 0x10000010},
      {"movz x16, #1", 0xD2800030},
      {"movk x16, #1, lsl #16", 0xF2A00030},
      {"ldr x16, =lit", 0x58000050},
      {"mov x16, x1", 0xAA0103F0},
      {"add x16, x1, x2", 0x8B020030},
      {"sub x16, x1, #8", 0xD1002030},
      {"ldr x16, [x1, #8]", 0xF9400430},
      {"ldrb w16, [x1]", 0x39400030},
  };
  for (const auto& stopper : kStoppers) {
    SCOPED_TRACE(stopper.what);
    const std::vector<uint32_t> words = {kAdrpX16, stopper.word, kAddX0X16x10};
    const std::vector<uint8_t> code = LittleEndian(words);
    size_t index = 0;
    Aarch64ReferenceType type = kUnknownType;
    uint32_t low12 = 0;
    EXPECT_FALSE(FindAarch64Lo12Partner(code.data(), words.size(), 0, 8, &index, &type, &low12));
  }
}

TEST(Aarch64ReferenceTest, PartnerSearchChecksItsArguments) {
  const std::vector<uint8_t> code = LittleEndian({kAdrpX16, kAddX0X16x10});
  size_t index = 0;
  Aarch64ReferenceType type = kUnknownType;
  uint32_t low12 = 0;
  EXPECT_FALSE(FindAarch64Lo12Partner(nullptr, 2, 0, 4, &index, &type, &low12));
  EXPECT_FALSE(FindAarch64Lo12Partner(code.data(), 2, 2, 4, &index, &type, &low12));
  EXPECT_FALSE(FindAarch64Lo12Partner(code.data(), 2, 0, 4, nullptr, &type, &low12));
  EXPECT_FALSE(FindAarch64Lo12Partner(code.data(), 2, 0, 4, &index, nullptr, &low12));
  EXPECT_FALSE(FindAarch64Lo12Partner(code.data(), 2, 0, 4, &index, &type, nullptr));
  // A huge window must not read past the code.
  EXPECT_TRUE(FindAarch64Lo12Partner(code.data(), 2, 0, SIZE_MAX, &index, &type, &low12));
  EXPECT_EQ(1u, index);
}

}  // namespace
}  // namespace qcpatch
