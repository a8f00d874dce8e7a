// Feeds arbitrary instruction words to the AArch64 reference codec. Input: a
// pc (4 bytes, little-endian), a pairing window (1 byte), then the code words.
// Every word that decodes (pc-relative, or as the low-12 partner of any
// register) must encode back from its template to the same word, at the
// decoded target; the partner search must stay inside the code and its
// window and answer what decoding the partner's word answers.
#include <cstddef>
#include <cstdint>

#include "codecs/aarch64_reference.h"

namespace {

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void CheckPcRelative(uint32_t word, uint32_t pc) {
  qcpatch::Aarch64ReferenceType type = qcpatch::kA64Branch26;
  uint32_t target = 0;
  if (!qcpatch::DecodeAarch64PcRelative(word, pc, &type, &target)) return;
  if (pc % 4 != 0 || type > qcpatch::kA64Adrp) __builtin_trap();
  const uint32_t templ = qcpatch::Aarch64Template(type, word);
  uint32_t encoded = 0;
  if (!qcpatch::EncodeAarch64Reference(type, templ, pc, target, &encoded) || encoded != word)
    __builtin_trap();
}

// For a page that ADRP loaded into register: the partner's low 12 bits
// complete any address of that page.
void CheckLo12(uint32_t word, uint32_t page) {
  for (unsigned reg = 0; reg <= qcpatch::kA64NoRegister; ++reg) {
    qcpatch::Aarch64ReferenceType type = qcpatch::kA64Branch26;
    uint32_t low12 = 0;
    if (!qcpatch::DecodeAarch64Lo12Partner(word, reg, &type, &low12)) continue;
    if (reg >= 31 || low12 > 0xFFF) __builtin_trap();
    if (type != qcpatch::kA64AddLo12 && type != qcpatch::kA64LoadStoreLo12) __builtin_trap();
    const uint32_t templ = qcpatch::Aarch64Template(type, word);
    uint32_t encoded = 0;
    if (!qcpatch::EncodeAarch64Reference(type, templ, 0, (page & ~0xFFFu) | low12, &encoded) ||
        encoded != word)
      __builtin_trap();
  }
}

void CheckPartnerSearch(const uint8_t* code, size_t word_count, size_t adrp_index,
                        size_t window) {
  size_t partner = 0;
  qcpatch::Aarch64ReferenceType type = qcpatch::kA64Branch26;
  uint32_t low12 = 0;
  if (!qcpatch::FindAarch64Lo12Partner(code, word_count, adrp_index, window, &partner, &type,
                                       &low12))
    return;
  if (partner <= adrp_index || partner >= word_count || partner - adrp_index > window)
    __builtin_trap();
  const unsigned reg = qcpatch::Aarch64AdrpRegister(Load32(code + 4 * adrp_index));
  qcpatch::Aarch64ReferenceType direct_type = qcpatch::kA64Branch26;
  uint32_t direct_low12 = 0;
  if (!qcpatch::DecodeAarch64Lo12Partner(Load32(code + 4 * partner), reg, &direct_type,
                                         &direct_low12) ||
      direct_type != type || direct_low12 != low12)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t pc = Load32(data);
  const size_t window = data[4];
  const uint8_t* code = data + 5;
  const size_t word_count = (size - 5) / 4;
  for (size_t i = 0; i < word_count; ++i) {
    const uint32_t word = Load32(code + 4 * i);
    const uint32_t word_pc = pc + 4 * static_cast<uint32_t>(i);
    CheckPcRelative(word, word_pc);
    CheckLo12(word, word_pc);
    CheckPartnerSearch(code, word_count, i, window);
  }
  // Past the code there is nothing to find.
  size_t partner = 0;
  qcpatch::Aarch64ReferenceType type = qcpatch::kA64Branch26;
  uint32_t low12 = 0;
  if (qcpatch::FindAarch64Lo12Partner(code, word_count, word_count, window, &partner, &type,
                                      &low12))
    __builtin_trap();
  return 0;
}
