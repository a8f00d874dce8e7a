// Codec for the address fields of AArch64 instructions.
//
// An AArch64 reference is either pc-relative (branches, literal loads, ADR,
// ADRP) or the low 12 bits of an address whose page an earlier ADRP loaded
// (ADD and load/store with an unsigned offset). The disassembler decodes a
// word into its type and target, keeps the rest of the instruction as a
// template, and the assembler writes the field back from the target. Both
// sides must agree bit for bit: for every word w that decodes to target t at
// pc p, EncodeAarch64Reference(type, Aarch64Template(type, w), p, t) == w.
//
// Words are little-endian 32-bit values; pcs and targets are 32-bit rvas.
// Offsets are computed exactly, not modulo 2^32, so a field that would point
// outside the 32-bit rva space does not decode, and every target has exactly
// one encoding.
#ifndef QCPATCH_AARCH64_REFERENCE_H_
#define QCPATCH_AARCH64_REFERENCE_H_

#include <cstddef>
#include <cstdint>

namespace qcpatch {

// Values are stored in patch files: never change them.
enum Aarch64ReferenceType : uint8_t {
  kA64Branch26 = 0,       // B, BL: imm26 << 2, pc-relative
  kA64Imm19 = 1,          // B.cond, BC.cond, CBZ/CBNZ, LDR/LDRSW/PRFM literal,
                          // LDR literal S/D/Q: imm19 << 2 at bits 5..23
  kA64Imm14 = 2,          // TBZ/TBNZ: imm14 << 2 at bits 5..18
  kA64Adr = 3,            // ADR: imm21 (immlo bits 29..30, immhi 5..23), bytes
  kA64Adrp = 4,           // ADRP: imm21 pages, page(target) - page(pc)
  kA64AddLo12 = 5,        // ADD (immediate, 32/64-bit, shift 0): target & 0xFFF
  kA64LoadStoreLo12 = 6,  // LDR/STR/LDRB/LDRH/LDRSB/LDRSH/LDRSW/PRFM (unsigned
                          // offset), SIMD&FP B/H/S/D/Q too: (target & 0xFFF) >> scale
};

constexpr int kA64ReferenceTypes = 7;

// What Aarch64AdrpRegister answers for a word that is no ADRP; no partner
// ever matches it.
constexpr unsigned kA64NoRegister = 32;

// Classifies a pc-relative word (types 0..4): its type and the target rva. For
// ADRP the target is the start of the page. False for any other word, for a
// pc that is not word aligned, or when the target falls outside 32 bits.
bool DecodeAarch64PcRelative(uint32_t word, uint32_t pc, Aarch64ReferenceType* type,
                             uint32_t* target);

// Whether word is a low-12 partner (types 5, 6) of an ADRP that wrote
// adrp_register: it uses that register as its base. On success gives its type
// and the byte offset it adds (imm12 << scale). A scaled offset past 0xFFF is
// no low-12 half of an address and is refused. Register 31 is the stack
// pointer as a base, never an ADRP's result, so it has no partners.
bool DecodeAarch64Lo12Partner(uint32_t word, unsigned adrp_register, Aarch64ReferenceType* type,
                              uint32_t* low12);

// The word with the type's reference field cleared (the rest of the
// instruction). An unknown type has no field: the word comes back unchanged.
uint32_t Aarch64Template(Aarch64ReferenceType type, uint32_t word);

// Writes the type's field for target into templ. False when the type is
// unknown, templ is no instruction of the type, templ has bits set inside the
// field, pc is not word aligned, the offset is out of range for the field, or
// it is not a multiple of the required alignment (4 for branches and literals;
// for kA64LoadStoreLo12, 1 << the access size of templ). Low-12 types ignore pc.
bool EncodeAarch64Reference(Aarch64ReferenceType type, uint32_t templ, uint32_t pc, uint32_t target,
                            uint32_t* word);

// The register an ADRP writes (bits 0..4), for pairing; kA64NoRegister when
// word is no ADRP.
unsigned Aarch64AdrpRegister(uint32_t word);

// Looks for the first low-12 partner of the ADRP at adrp_index among the at
// most `window` words after it (code holds word_count little-endian words).
// Gives up at a jump or return (B, BR, RET and their authenticated forms) and
// at an instruction that visibly overwrites the ADRP's register (ADR, ADRP,
// MOVZ/MOVN/MOVK, LDR literal, ADD/SUB immediate, logical and add/sub
// register forms, a load with an unsigned offset) unless that instruction is
// the partner itself.
//
// Pairing is a guess that only affects compression, never correctness: the
// ADRP and its partner are both written from the same full target, the ADRP
// from its page and the partner from its low 12 bits, so a wrong pair still
// reproduces both instructions exactly; it merely costs more patch bytes.
bool FindAarch64Lo12Partner(const uint8_t* code, size_t word_count, size_t adrp_index,
                            size_t window, size_t* partner_index, Aarch64ReferenceType* type,
                            uint32_t* low12);

}  // namespace qcpatch

#endif  // QCPATCH_AARCH64_REFERENCE_H_
