// The second model's disassembler of 64-bit ELF files (x86-64 and AArch64):
// beyond the first model it follows every relative operand of the decoded
// code, the pointers that the dynamic linker relocates (R_*_RELATIVE entries
// of RELA sections, in the table itself and at the places that hold the
// address), and the words of .init_array and .fini_array. An architecture is
// a row of ElfArchitecture: its machine, kind, relative relocation type and
// code scanner.
#ifndef QCPATCH_DISASSEMBLER_ELF64_REFERENCES_H_
#define QCPATCH_DISASSEMBLER_ELF64_REFERENCES_H_

#include <cstddef>
#include <cstdint>

#include "disassemblers/code_references.h"
#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_elf_common.h"

namespace qcpatch {

struct ElfArchitecture {
  uint32_t machine;
  ExecutableKind kind;
  uint32_t relative_type;   // the types of RELA entries whose addend is an address
  uint32_t irelative_type;
  bool (*scan_code)(const ElfImage& image, const ElfSection& section, CodeReferenceList* out);
};

extern const ElfArchitecture kElf64X64References;
extern const ElfArchitecture kElf64Aarch64References;

class DisassemblerElf64References : public Disassembler {
 public:
  DisassemblerElf64References(const void* start, size_t length,
                              const ElfArchitecture& architecture)
      : Disassembler(start, length), architecture_(architecture) {}

  ExecutableKind Kind() const override { return architecture_.kind; }
  // The header checks of every ELF variant (the same reasons).
  bool ReadHeader() override;
  bool BuildProgram(AsmProgram* program) override;

 private:
  bool CollectReferences(CodeReferenceList* references) const;
  bool CollectRelativePlaces(const ElfSection& rela, CodeReferenceList* references) const;
  void CollectSymbolValues(const ElfSection& dynsym, CodeReferenceList* references) const;
  bool EmitReference(const CodeReference& reference, AsmProgram* program) const;
  bool WalkSection(const ElfSection& section, const CodeReferenceList& references,
                   size_t* next, AsmProgram* program) const;
  bool WalkRelocations(const ElfSection& rela, AsmProgram* program) const;

  const ElfArchitecture& architecture_;
  ElfImage image_;
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_ELF64_REFERENCES_H_
