// The second model's 32-bit x86 ELF disassembler (kind EXE_ELF_32_X86): the
// first model's absolute addresses and regenerated relocation table, with the
// code of executable sections walked instruction by instruction by the length
// decoder (so no operand is taken from inside another instruction and data
// sections are not scanned for code), and the offsets of the unwind tables
// and their index.
#ifndef QCPATCH_DISASSEMBLER_ELF32_X86_REFERENCES_H_
#define QCPATCH_DISASSEMBLER_ELF32_X86_REFERENCES_H_

#include "disassemblers/code_references.h"
#include "disassemblers/disassembler_elf32_x86.h"

namespace qcpatch {

class DisassemblerElf32X86References : public DisassemblerElf32X86 {
 public:
  using DisassemblerElf32X86::DisassemblerElf32X86;

  bool BuildProgram(AsmProgram* program) override;
  // Branches and calls with a rel32 operand, in executable sections only.
  bool ScanRel32(const ElfSection& section) override;
  bool ScanData() override;

 private:
  void AddRel32Locations(const CodeReferenceList& references);
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_ELF32_X86_REFERENCES_H_
