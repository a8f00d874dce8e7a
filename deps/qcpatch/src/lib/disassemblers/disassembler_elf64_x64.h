// x86-64 ELF executables and shared libraries (kind ELF_64_X64). Their
// relocations carry addends (RELA), which the assembler cannot regenerate, so
// there are no absolute-address locations; only relative operands are found.
#ifndef QCPATCH_DISASSEMBLER_ELF64_X64_H_
#define QCPATCH_DISASSEMBLER_ELF64_X64_H_

#include "disassemblers/disassembler_elf.h"

namespace qcpatch {

class DisassemblerElf64X64 : public DisassemblerElf {
 public:
  using TypedRVAX64 = ElfX86TypedRva;

  DisassemblerElf64X64(const void* start, size_t length)
      : DisassemblerElf(start, length, kElf64Layout) {}

  ExecutableKind Kind() const override { return EXE_ELF_64_X64; }
  uint32_t ElfMachine() const override { return kElfMachineX64; }
  // Accepts no entry.
  bool RelocationToRva(const ElfRel& rel, uint32_t* rva) const override;
  // The whole section as plain bytes.
  bool ReadRelocationSection(const ElfSection& section, AsmProgram* program) override;
  // The x86 operands plus the RIP-relative call, jump, mov and lea forms, whose
  // target lies in a loadable segment.
  bool ScanRel32(const ElfSection& section) override;
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_ELF64_X64_H_
