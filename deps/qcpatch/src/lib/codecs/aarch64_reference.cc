/*
 * Decodes and re-encodes the address fields of AArch64 instructions, and guesses which ADD or
 * load/store after an ADRP supplies the low 12 bits of its address. The Is* predicates and
 * LoadStoreScale classify a word. FieldMask, FieldOf, ReadField and PlaceField say where each
 * type's offset lives: decoding reads the field, sign-extends and scales it, and encoding divides
 * the delta back down and ORs it into a template whose field bits are clear. Both directions use
 * the same Origin rule, which keeps them exact inverses. FindAarch64Lo12Partner walks forward from
 * an ADRP word until a partner, a jump or a visible overwrite of its register.
 */
#include "codecs/aarch64_reference.h"

namespace qcpatch {
namespace {

constexpr uint32_t kPageMask = ~static_cast<uint32_t>(0xFFF);
constexpr unsigned kStackPointer = 31;

// Where a pc-relative field sits: its width in bits and how far its value is
// shifted to give a byte offset.
struct PcRelativeField {
  int bits;
  int scale;
};

// Valid for bits 1..31. Example: bits 19, value 0x7FFFF gives sign 0x40000, low 0x7FFFF, low ^
// sign = 0x3FFFF, minus 0x40000 = -1.
int64_t SignExtend(uint32_t value, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  const uint32_t low = value & ((sign << 1) - 1);
  return static_cast<int64_t>(low ^ sign) - static_cast<int64_t>(sign);
}

unsigned Rd(uint32_t word) { return word & 0x1F; }
unsigned Rn(uint32_t word) { return (word >> 5) & 0x1F; }

// Bit 31 is outside the mask, so both B (0x14...) and BL (0x94...) match.
bool IsBranch26(uint32_t word) { return (word & 0x7C000000) == 0x14000000; }
// B.cond (bit 4 = 0) and BC.cond (bit 4 = 1).
bool IsCondBranch(uint32_t word) { return (word & 0xFF000000) == 0x54000000; }
// The mask ignores bit 31 (operand size) and bit 24, so CBZ and CBNZ of either width match.
bool IsCompareBranch(uint32_t word) { return (word & 0x7E000000) == 0x34000000; }
bool IsTestBranch(uint32_t word) { return (word & 0x7E000000) == 0x36000000; }
// opc 11 with V = 1 is unallocated.
bool IsLoadLiteral(uint32_t word) {
  return (word & 0x3B000000) == 0x18000000 && (word & 0xC4000000) != 0xC4000000;
}
bool IsImm19(uint32_t word) {
  return IsCondBranch(word) || IsCompareBranch(word) || IsLoadLiteral(word);
}
// ADR and ADRP differ only in bit 31.
bool IsAdr(uint32_t word) { return (word & 0x9F000000) == 0x10000000; }
bool IsAdrp(uint32_t word) { return (word & 0x9F000000) == 0x90000000; }
// ADD (immediate) without S and with sh = 0; SUB never adds a low-12 half.
bool IsAddLo12(uint32_t word) { return (word & 0x7FC00000) == 0x11000000; }

// Load/store with an unsigned offset: the log2 of its access size, which
// scales imm12. False for other words and unallocated size/opc pairs.
bool LoadStoreScale(uint32_t word, unsigned* scale) {
  if ((word & 0x3B000000) != 0x39000000) return false;
  const unsigned size = word >> 30;
  const bool simd = ((word >> 26) & 1) != 0;
  const unsigned opc = (word >> 22) & 3;
  if (!simd) {
    // For general registers the access size is 1 << size, including sign-extending loads and PRFM;
    // size 2 or 3 with opc 3 is rejected.
    if (size >= 2 && opc == 3) return false;
    *scale = size;
    return true;
  }
  if (opc < 2) {
    *scale = size;
    return true;
  }
  // Scale 4 means 16-byte accesses, so imm12 counts 16-byte units.
  if (size != 0) return false;  // only B-sized opc 1x exists: the Q forms
  *scale = 4;
  return true;
}

bool IsLoadStoreLo12(uint32_t word) {
  unsigned scale = 0;
  return LoadStoreScale(word, &scale);
}

// Relies on the enum order: values 0..4 are exactly the pc-relative types.
bool IsPcRelativeType(Aarch64ReferenceType type) { return type <= kA64Adrp; }

bool MatchesType(Aarch64ReferenceType type, uint32_t word) {
  switch (type) {
    case kA64Branch26:
      return IsBranch26(word);
    case kA64Imm19:
      return IsImm19(word);
    case kA64Imm14:
      return IsTestBranch(word);
    case kA64Adr:
      return IsAdr(word);
    case kA64Adrp:
      return IsAdrp(word);
    case kA64AddLo12:
      return IsAddLo12(word);
    case kA64LoadStoreLo12:
      return IsLoadStoreLo12(word);
  }
  // Reached only for a value outside the enum.
  return false;
}

uint32_t FieldMask(Aarch64ReferenceType type) {
  switch (type) {
    case kA64Branch26:
      return 0x03FFFFFF;
    case kA64Imm19:
      return 0x00FFFFE0;
    case kA64Imm14:
      return 0x0007FFE0;
    case kA64Adr:
    case kA64Adrp:
      // immlo at bits 29..30 plus immhi at bits 5..23.
      return 0x60FFFFE0;
    case kA64AddLo12:
    case kA64LoadStoreLo12:
      // imm12 at bits 10..21.
      return 0x003FFC00;
  }
  return 0;
}

PcRelativeField FieldOf(Aarch64ReferenceType type) {
  switch (type) {
    case kA64Branch26:
      return {26, 2};
    case kA64Imm19:
      return {19, 2};
    case kA64Imm14:
      return {14, 2};
    case kA64Adr:
      return {21, 0};
    default:
      // Reached for ADRP: 21 bits counting 4 KiB pages.
      return {21, 12};
  }
}

// The raw field bits of a pc-relative word, as an unsigned number.
uint32_t ReadField(Aarch64ReferenceType type, uint32_t word) {
  switch (type) {
    case kA64Branch26:
      return word & 0x03FFFFFF;
    case kA64Imm19:
      return (word >> 5) & 0x7FFFF;
    case kA64Imm14:
      return (word >> 5) & 0x3FFF;
    default:  // immhi:immlo
      // immhi becomes bits 2..20 and immlo bits 0..1 of one 21-bit value.
      return (((word >> 5) & 0x7FFFF) << 2) | ((word >> 29) & 3);
  }
}

uint32_t PlaceField(Aarch64ReferenceType type, uint32_t value) {
  switch (type) {
    case kA64Branch26:
      return value & 0x03FFFFFF;
    case kA64Imm19:
      return (value & 0x7FFFF) << 5;
    case kA64Imm14:
      return (value & 0x3FFF) << 5;
    default:
      // Inverse of ReadField: the low two bits go back to immlo, the rest to immhi.
      return ((value & 3) << 29) | (((value >> 2) & 0x7FFFF) << 5);
  }
}

// ADRP counts from the page of the pc, everything else from the pc itself.
uint32_t Origin(Aarch64ReferenceType type, uint32_t pc) {
  // Example: pc 0x12345 gives origin 0x12000.
  return type == kA64Adrp ? (pc & kPageMask) : pc;
}

bool ClassifyPcRelative(uint32_t word, Aarch64ReferenceType* type) {
  if (IsBranch26(word)) {
    *type = kA64Branch26;
  } else if (IsImm19(word)) {
    *type = kA64Imm19;
  } else if (IsTestBranch(word)) {
    *type = kA64Imm14;
  } else if (IsAdr(word)) {
    *type = kA64Adr;
  } else if (IsAdrp(word)) {
    *type = kA64Adrp;
  } else {
    return false;
  }
  return true;
}

bool EncodePcRelative(Aarch64ReferenceType type, uint32_t templ, uint32_t pc, uint32_t target,
                      uint32_t* word) {
  if ((pc & 3) != 0) return false;
  const PcRelativeField field = FieldOf(type);
  // Decoding gives an ADRP the page start, so encoding also rounds the target down. Example: pc
  // 0x12345, target 0x23456: to 0x23000, origin 0x12000, delta 0x11000, unit 4096, value 17.
  const uint32_t to = type == kA64Adrp ? (target & kPageMask) : target;
  const int64_t delta = static_cast<int64_t>(to) - static_cast<int64_t>(Origin(type, pc));
  const int64_t unit = int64_t{1} << field.scale;
  // A branch delta that is no multiple of 4 cannot be represented.
  if (delta % unit != 0) return false;
  const int64_t value = delta / unit;
  const int64_t limit = int64_t{1} << (field.bits - 1);
  // For Branch26 the limit is 2^25 words, so the reach is -128 MiB up to just below +128 MiB.
  if (value < -limit || value >= limit) return false;
  *word = templ | PlaceField(type, static_cast<uint32_t>(value));
  return true;
}

// For ADD the scale stays 0. Example: a 64-bit LDR (scale 3) with target 0x1238 has low12 0x238,
// which is 8-aligned, so imm12 0x47 goes to bits 10..21.
bool EncodeLo12(Aarch64ReferenceType type, uint32_t templ, uint32_t target, uint32_t* word) {
  unsigned scale = 0;
  if (type == kA64LoadStoreLo12 && !LoadStoreScale(templ, &scale)) return false;
  const uint32_t low12 = target & 0xFFF;
  if ((low12 & ((1u << scale) - 1)) != 0) return false;
  *word = templ | ((low12 >> scale) << 10);
  return true;
}

// Jumps and returns end the straight line an ADRP's value lives on; calls
// (BL, BLR and its authenticated forms) come back to it.
bool EndsStraightLine(uint32_t word) {
  // Only B: BL has bit 31 set and falls through, since a call returns. Conditional, compare and
  // test branches never stop the scan.
  if ((word & 0xFC000000) == 0x14000000) return true;  // B
  if ((word & 0xFE000000) != 0xD6000000) return false;
  return ((word >> 21) & 7) != 1;  // all but BLR, BLRAA, BLRAB
}

bool IsGeneralLoad(uint32_t word) {
  unsigned scale = 0;
  if (!LoadStoreScale(word, &scale)) return false;
  if (((word >> 26) & 1) != 0) return false;  // SIMD&FP registers
  const unsigned opc = (word >> 22) & 3;
  if (opc == 0) return false;        // store
  // Size 3 with opc 2 is PRFM.
  return !(scale == 3 && opc == 2);  // PRFM writes nothing
}

// The cheap-to-see ways an instruction replaces a general register.
bool OverwritesRegister(uint32_t word, unsigned reg) {
  if ((word & 0x1F000000) == 0x10000000) return Rd(word) == reg;  // ADR, ADRP
  if ((word & 0x1F800000) == 0x12800000) return Rd(word) == reg;  // MOVN/MOVZ/MOVK
  // The mask also admits SUB and the flag-setting forms; all write Rd.
  if ((word & 0x1F000000) == 0x11000000) return Rd(word) == reg;  // ADD/SUB imm
  if ((word & 0x1E000000) == 0x0A000000) return Rd(word) == reg;  // ALU register forms
  // LDR literal into a general register (V = 0); opc 3 is PRFM literal.
  if ((word & 0x3F000000) == 0x18000000 && (word >> 30) != 3) return Rd(word) == reg;
  if (IsGeneralLoad(word)) return Rd(word) == reg;
  // Any other instruction counts as leaving the register alone.
  return false;
}

// Assembles the word byte by byte, so it is little-endian on any host and needs no alignment.
uint32_t LoadWord(const uint8_t* code, size_t index) {
  const uint8_t* p = code + index * 4;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool DecodeAarch64PcRelative(uint32_t word, uint32_t pc, Aarch64ReferenceType* type,
                             uint32_t* target) {
  if (type == nullptr || target == nullptr) return false;
  if ((pc & 3) != 0) return false;
  Aarch64ReferenceType found = kA64Branch26;
  if (!ClassifyPcRelative(word, &found)) return false;
  const PcRelativeField field = FieldOf(found);
  const int64_t offset =
      SignExtend(ReadField(found, word), field.bits) * (int64_t{1} << field.scale);
  const int64_t to = static_cast<int64_t>(Origin(found, pc)) + offset;
  // Example: a B at pc 0x10 with offset -0x20 would give -0x10 and is refused, so no target has
  // two encodings modulo 2^32.
  if (to < 0 || to > int64_t{0xFFFFFFFF}) return false;
  *type = found;
  *target = static_cast<uint32_t>(to);
  return true;
}

bool DecodeAarch64Lo12Partner(uint32_t word, unsigned adrp_register, Aarch64ReferenceType* type,
                              uint32_t* low12) {
  if (type == nullptr || low12 == nullptr) return false;
  // 31 is the stack pointer or zero register, never an ADRP destination; kA64NoRegister (32) is
  // refused here too.
  if (adrp_register >= kStackPointer) return false;
  if (Rn(word) != adrp_register) return false;
  const uint32_t imm12 = (word >> 10) & 0xFFF;
  if (IsAddLo12(word)) {
    *type = kA64AddLo12;
    *low12 = imm12;
    return true;
  }
  unsigned scale = 0;
  if (!LoadStoreScale(word, &scale)) return false;
  const uint32_t offset = imm12 << scale;
  // Example: a 64-bit LDR with imm12 0x300 adds 0x1800, which no page offset can be.
  if (offset > 0xFFF) return false;
  *type = kA64LoadStoreLo12;
  *low12 = offset;
  return true;
}

uint32_t Aarch64Template(Aarch64ReferenceType type, uint32_t word) {
  return word & ~FieldMask(type);
}

bool EncodeAarch64Reference(Aarch64ReferenceType type, uint32_t templ, uint32_t pc, uint32_t target,
                            uint32_t* word) {
  if (word == nullptr) return false;
  if (static_cast<int>(type) >= kA64ReferenceTypes) return false;
  if (!MatchesType(type, templ)) return false;
  // The OR below must produce exactly the field, so stray bits inside it are refused rather than
  // merged.
  if ((templ & FieldMask(type)) != 0) return false;
  if (IsPcRelativeType(type)) return EncodePcRelative(type, templ, pc, target, word);
  return EncodeLo12(type, templ, target, word);
}

unsigned Aarch64AdrpRegister(uint32_t word) { return IsAdrp(word) ? Rd(word) : kA64NoRegister; }

bool FindAarch64Lo12Partner(const uint8_t* code, size_t word_count, size_t adrp_index,
                            size_t window, size_t* partner_index, Aarch64ReferenceType* type,
                            uint32_t* low12) {
  if (code == nullptr || partner_index == nullptr || type == nullptr || low12 == nullptr) {
    return false;
  }
  if (adrp_index >= word_count) return false;
  const unsigned reg = Aarch64AdrpRegister(LoadWord(code, adrp_index));
  if (reg >= kStackPointer) return false;
  const size_t available = word_count - adrp_index - 1;
  // Clamps the scan to the code's end. Example: word_count 10, adrp_index 7, window 16 gives
  // available 2 and last 9.
  const size_t last = adrp_index + (window < available ? window : available);
  for (size_t i = adrp_index + 1; i <= last; ++i) {
    const uint32_t word = LoadWord(code, i);
    // Tried before the overwrite test, so ADD x0, x0, #lo12 still pairs although it replaces x0.
    if (DecodeAarch64Lo12Partner(word, reg, type, low12)) {
      *partner_index = i;
      return true;
    }
    if (EndsStraightLine(word) || OverwritesRegister(word, reg)) return false;
  }
  return false;
}

}  // namespace qcpatch
