/*
 * Finds PC-relative references in executable ELF sections and appends them as CodeReference
 * records. The x86 scanner walks whole instructions with the length decoder and takes 32-bit
 * branch and RIP-relative displacements that sit at the end of the instruction, or are followed by
 * 1, 2 or 4 immediate bytes. The AArch64 scanner walks 4-byte words and keeps a decoded reference
 * only when encoding it again reproduces the original word. Each ADRP is paired with a nearby
 * low-12-bit partner, so both carry the full address. Both scanners reject a section that lies
 * outside the image's range and keep only targets that the image accepts.
 */
#include "disassemblers/code_references.h"

#include "codecs/aarch64_reference.h"
#include "disassemblers/disassembler_elf_common.h"
#include "disassemblers/x86_length_decoder.h"

namespace qcpatch {
namespace {

// ADRP and its partner are usually next to each other; a compiler that
// schedules them apart rarely puts more than a few instructions between.
constexpr size_t kAdrpPartnerWindow = 8;

// Reinterprets the unsigned word as two's complement, so a displacement such as 0xFFFFFFF0 becomes
// -16 and points backwards.
int32_t LoadDisp32(const uint8_t* p) { return static_cast<int32_t>(LoadLe32(p)); }

}  // namespace

bool ScanX64CodeReferences(const ElfImage& image, const ElfSection& section,
                           CodeReferenceList* out) {
  return ScanX86CodeReferences(image, section, X86Mode::k64, out);
}

bool ScanX86CodeReferences(const ElfImage& image, const ElfSection& section, X86Mode mode,
                           CodeReferenceList* out) {
  // Checks size first and then compares offset against length minus size, so offset + size is
  // never computed and cannot overflow.
  if (out == nullptr || section.size > image.range_length() ||
      section.offset > image.range_length() - section.size)
    return false;
  const uint8_t* code = image.Pointer(section.offset);
  const uint64_t size = section.size;
  uint64_t pos = 0;
  while (pos < size) {
    X86Instruction instruction;
    if (!DecodeX86Instruction(code + pos, static_cast<size_t>(size - pos), mode, &instruction)) {
      // An undecodable byte advances the walk by one, so it can fall back into step with the
      // instruction stream.
      ++pos;
      continue;
    }
    const bool relative = instruction.relative == X86Instruction::kBranch32 ||
                          instruction.relative == X86Instruction::kRipRelative;
    const uint8_t tail = instruction.tail;
    // A displacement counts from the end of the instruction, which is the operand's end plus any
    // immediate tail. For example, an E8 call has operand_offset 1 and length 5 with tail 0, so
    // the target is rva + 4 + disp, the next instruction plus disp. With a 1-byte immediate after
    // the operand, the end lies one byte further on.
    if (relative && instruction.operand_size == 4 && (tail == 0 || tail == 1 || tail == 2 || tail == 4) &&
        instruction.operand_offset + 4u + tail == instruction.length) {
      CodeReference reference;
      reference.file_offset = section.offset + pos + instruction.operand_offset;
      reference.rva = static_cast<uint32_t>(section.addr + pos + instruction.operand_offset);
      // The sum wraps in unsigned 32-bit arithmetic, so a negative displacement subtracts
      // correctly.
      reference.target = reference.rva + 4u + tail +
                         static_cast<uint32_t>(LoadDisp32(code + pos + instruction.operand_offset));
      reference.kind = tail == 0 ? CodeReference::kRel32 : CodeReference::kRel32Tail;
      reference.param = tail;
      reference.size = 4;
      if (image.IsValidTargetRva(reference.target)) out->push_back(reference);
    }
    pos += instruction.length;
  }
  return true;
}

namespace {

// Appends the reference only when its target is valid and encoding type, template, rva and target
// gives back exactly word. The return value tells the ADRP path whether to go on to the partner.
bool KeepIfExact(const ElfImage& image, CodeReference reference, uint32_t word,
                 CodeReferenceList* out) {
  const auto type = static_cast<Aarch64ReferenceType>(reference.param);
  uint32_t encoded = 0;
  if (!image.IsValidTargetRva(reference.target)) return false;
  if (!EncodeAarch64Reference(type, reference.templ, reference.rva, reference.target, &encoded) ||
      encoded != word)
    return false;
  out->push_back(reference);
  return true;
}

}  // namespace

bool ScanAarch64CodeReferences(const ElfImage& image, const ElfSection& section,
                               CodeReferenceList* out) {
  if (out == nullptr || section.size > image.range_length() ||
      section.offset > image.range_length() - section.size)
    return false;
  const uint8_t* code = image.Pointer(section.offset);
  // Instructions sit at addresses that are multiples of 4.
  const uint64_t skip = (4 - (section.addr & 3)) & 3;
  // For example, addr 0x1002 gives skip 2; a section no longer than its misaligned lead has no
  // whole word to scan.
  if (section.size <= skip) return true;
  const uint8_t* words = code + skip;
  // Trailing bytes that do not fill a word are ignored.
  const size_t word_count = static_cast<size_t>((section.size - skip) / 4);
  for (size_t i = 0; i < word_count; ++i) {
    const uint32_t word = LoadLe32(words + 4 * i);
    const uint32_t pc = static_cast<uint32_t>(section.addr + skip + 4 * i);
    Aarch64ReferenceType type;
    uint32_t target = 0;
    if (!DecodeAarch64PcRelative(word, pc, &type, &target)) continue;
    CodeReference reference;
    reference.file_offset = section.offset + skip + 4 * i;
    reference.rva = pc;
    reference.target = target;
    reference.kind = CodeReference::kAarch64;
    reference.param = type;
    reference.templ = Aarch64Template(type, word);
    reference.size = 4;
    if (type != kA64Adrp) {
      KeepIfExact(image, reference, word, out);
      continue;
    }
    // An ADRP names a page; with its partner both name the full address, so
    // that one label stands for both and moves them together.
    size_t partner = 0;
    Aarch64ReferenceType partner_type;
    uint32_t low12 = 0;
    // When a partner is found, the ADRP's page target gains the partner's low 12 bits, and the
    // partner gets the same full target.
    if (FindAarch64Lo12Partner(words, word_count, i, kAdrpPartnerWindow, &partner, &partner_type,
                               &low12)) {
      reference.target = target + low12;
      // If the ADRP does not encode back with the full target, its partner is dropped as well.
      if (!KeepIfExact(image, reference, word, out)) continue;
      const uint32_t partner_word = LoadLe32(words + 4 * partner);
      CodeReference completion;
      completion.file_offset = section.offset + skip + 4 * partner;
      completion.rva = static_cast<uint32_t>(section.addr + skip + 4 * partner);
      completion.target = reference.target;
      completion.kind = CodeReference::kAarch64;
      completion.param = partner_type;
      completion.templ = Aarch64Template(partner_type, partner_word);
      completion.size = 4;
      KeepIfExact(image, completion, partner_word, out);
      continue;
    }
    // Without a partner inside the window, the ADRP is kept alone with its page target.
    KeepIfExact(image, reference, word, out);
  }
  return true;
}

}  // namespace qcpatch
