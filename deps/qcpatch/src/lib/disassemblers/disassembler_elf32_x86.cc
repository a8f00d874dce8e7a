#include "disassemblers/disassembler_elf32_x86.h"

#include <vector>

#include "programs/asm_program.h"

namespace qcpatch {

bool DisassemblerElf32X86::RelocationToRva(const ElfRel& rel, uint32_t* rva) const {
  if (rva == nullptr || rel.r_info != kElfRelative386) return false;
  *rva = static_cast<uint32_t>(rel.r_offset);
  return true;
}

bool DisassemblerElf32X86::ReadRelocationSection(const ElfSection& section,
                                                 AsmProgram* program) {
  if (program == nullptr) return false;
  const std::vector<uint32_t>& abs32 = image_.abs32_locations();
  const uint64_t count = section.EntryCount();
  // The assembler can regenerate the entries only when they are the abs32
  // locations themselves, all of them, in order, at the start of the section.
  bool regenerate = !abs32.empty() && count >= abs32.size();
  for (size_t i = 0; regenerate && i < abs32.size(); ++i) {
    const ElfRel rel = image_.ReadRel(section, i);
    regenerate = rel.r_info == kElfRelative386 && rel.r_offset == abs32[i];
  }
  uint64_t pos = section.offset;
  if (regenerate) {
    if (!program->EmitElfRelocationTable()) return false;
    pos += abs32.size() * kElf32Layout.rel_entry_size;
  }
  return image_.EmitBytes(program, pos, section.offset + section.size);
}

bool DisassemblerElf32X86::ScanRel32(const ElfSection& section) {
  return ScanElfX86Section(&image_, section, /*x64=*/false);
}

}  // namespace qcpatch
