// The references of the second model found in code and in dynamic
// relocations of 64-bit ELF files: what DisassemblerElf64References models.
#ifndef QCPATCH_CODE_REFERENCES_H_
#define QCPATCH_CODE_REFERENCES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disassemblers/rel32_x86.h"
#include "streams/huge_pages.h"

namespace qcpatch {

class ElfImage;
struct ElfSection;

// One modelled place of the image.
struct CodeReference {
  enum Kind : uint8_t {
    kRel32,    // 4-byte displacement from the end of the operand
    kRel32Tail,  // the same, with param bytes of immediate after the operand
    kAbs64,    // 8-byte address (abs32 label map)
    kAarch64,  // one instruction word; param: reference type, templ: other bits
    kPcRel32,      // 4-byte offset from its own place (unwind tables)
    kOriginRel32,  // 4-byte offset from the start of its section (the last origin)
  };
  uint64_t file_offset = 0;
  uint32_t rva = 0;     // of the place
  uint32_t target = 0;  // the label's rva
  uint32_t templ = 0;
  Kind kind = kRel32;
  uint8_t param = 0;
  uint8_t size = 4;  // bytes the place takes

  bool AbsoluteMap() const { return kind == kAbs64; }
};

using CodeReferenceList = std::vector<CodeReference, HugePageAllocator<CodeReference>>;

// The little-endian 32-bit value at p (operands and table fields).
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Walks an executable section instruction by instruction with the x86
// length decoder in mode and records every rel32 branch and (in 64-bit code)
// RIP-relative operand whose target lies in a loadable segment. Bytes that do
// not decode are skipped one at a time, so the walk finds its way back into
// the code.
bool ScanX86CodeReferences(const ElfImage& image, const ElfSection& section, X86Mode mode,
                           CodeReferenceList* out);

// The same in 64-bit mode: the x86-64 row's code scanner.
bool ScanX64CodeReferences(const ElfImage& image, const ElfSection& section,
                           CodeReferenceList* out);

// Walks an executable section word by word (at addresses that are multiples
// of 4) and records every AArch64 branch, literal load, ADR and ADRP whose
// target lies in a loadable segment, with the ADD/LDR/STR that completes an
// ADRP's address. Only references that encode back to their own word are
// kept.
bool ScanAarch64CodeReferences(const ElfImage& image, const ElfSection& section,
                               CodeReferenceList* out);

// Reads the unwind tables that a PT_GNU_EH_FRAME segment indexes (the index
// and the frames it points to) and records their pc-relative pointers
// (function starts, LSDAs, personality routines) and the index's offsets from
// its own start, where their targets lie in a loadable segment. Tables it
// cannot read are left as they are; nothing here can fail.
void CollectUnwindReferences(const ElfImage& image, CodeReferenceList* out);

}  // namespace qcpatch

#endif  // QCPATCH_CODE_REFERENCES_H_
