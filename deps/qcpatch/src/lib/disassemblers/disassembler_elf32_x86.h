// 32-bit x86 ELF executables and shared libraries (kind EXE_ELF_32_X86).
#ifndef QCPATCH_DISASSEMBLER_ELF32_X86_H_
#define QCPATCH_DISASSEMBLER_ELF32_X86_H_

#include "disassemblers/disassembler_elf.h"

namespace qcpatch {

class DisassemblerElf32X86 : public DisassemblerElf {
 public:
  using TypedRVAX86 = ElfX86TypedRva;

  DisassemblerElf32X86(const void* start, size_t length)
      : DisassemblerElf(start, length, kElf32Layout) {}

  ExecutableKind Kind() const override { return EXE_ELF_32_X86; }
  uint32_t ElfMachine() const override { return kElfMachineX86; }
  // Only R_386_RELATIVE entries without a symbol (r_info exactly 8).
  bool RelocationToRva(const ElfRel& rel, uint32_t* rva) const override;
  // Replaces the section's leading R_386_RELATIVE entries by a table marker
  // when they are exactly the abs32 locations in order.
  bool ReadRelocationSection(const ElfSection& section, AsmProgram* program) override;
  // E8, E9 and 0F 8x operands whose target lies in a loadable segment.
  bool ScanRel32(const ElfSection& section) override;
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_ELF32_X86_H_
