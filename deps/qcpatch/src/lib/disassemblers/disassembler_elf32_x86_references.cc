#include "disassemblers/disassembler_elf32_x86_references.h"

#include "disassemblers/code_references.h"
#include "programs/asm_program.h"

namespace qcpatch {

bool DisassemblerElf32X86References::BuildProgram(AsmProgram* program) {
  // The offsets of data need the second model's ops.
  if (program == nullptr || program->model() != ProgramModel::kSecond) return false;
  return DisassemblerElf32X86::BuildProgram(program);
}

bool DisassemblerElf32X86References::ScanRel32(const ElfSection& section) {
  if ((section.flags & kElfSectionFlagExecute) == 0) return true;
  CodeReferenceList references;
  if (!ScanX86CodeReferences(image_, section, X86Mode::k32, &references)) return false;
  AddRel32Locations(references);
  return true;
}

bool DisassemblerElf32X86References::ScanData() {
  CodeReferenceList references;
  CollectUnwindReferences(image_, &references);
  AddRel32Locations(references);
  return true;
}

// The first model's walk takes them as rel32 locations: operands of code,
// and offsets in data from their own place or from their section's start.
void DisassemblerElf32X86References::AddRel32Locations(const CodeReferenceList& references) {
  for (const CodeReference& reference : references) {
    ElfRel32Location entry;
    entry.rva = reference.rva;
    entry.relative_target = static_cast<int32_t>(reference.target - reference.rva);
    entry.size = 4;
    if (reference.kind == CodeReference::kPcRel32) entry.data_offset = 1;
    if (reference.kind == CodeReference::kOriginRel32) entry.data_offset = 2;
    image_.rel32_locations().push_back(entry);
  }
}

}  // namespace qcpatch
