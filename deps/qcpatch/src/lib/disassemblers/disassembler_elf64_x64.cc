/*
 * Gives the x86-64 ELF disassembler its hooks into the shared build. No REL entry gives an
 * address, each relocation section is copied as plain bytes, and code sections are scanned for
 * 32-bit relative operands.
 */
#include "disassemblers/disassembler_elf64_x64.h"

namespace qcpatch {

bool DisassemblerElf64X64::RelocationToRva(const ElfRel& /*rel*/, uint32_t* /*rva*/) const {
  return false;
}

bool DisassemblerElf64X64::ReadRelocationSection(const ElfSection& section,
                                                 AsmProgram* program) {
  if (program == nullptr) return false;
  return image_.EmitBytes(program, section.offset, section.offset + section.size);
}

bool DisassemblerElf64X64::ScanRel32(const ElfSection& section) {
  return ScanElfX86Section(&image_, section, /*x64=*/true);
}

}  // namespace qcpatch
