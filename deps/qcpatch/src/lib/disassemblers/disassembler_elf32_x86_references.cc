#include "disassemblers/disassembler_elf32_x86_references.h"

#include "disassemblers/code_references.h"
#include "disassemblers/x86_length_decoder.h"
#include "programs/asm_program.h"

namespace qcpatch {

bool DisassemblerElf32X86References::BuildProgram(AsmProgram* program) {
  // The offsets of data need the second model's ops.
  if (program == nullptr || program->model() != ProgramModel::kSecond) return false;
  return DisassemblerElf32X86::BuildProgram(program);
}

bool DisassemblerElf32X86References::ScanRel32(const ElfSection& section) {
  if ((section.flags & kElfSectionFlagExecute) == 0) return true;
  const uint8_t* code = image_.Pointer(section.offset);
  uint64_t pos = 0;
  while (pos < section.size) {
    X86Instruction instruction;
    if (!DecodeX86Instruction(code + pos, static_cast<size_t>(section.size - pos), X86Mode::k32,
                              &instruction)) {
      ++pos;
      continue;
    }
    if (instruction.relative == X86Instruction::kBranch32 && instruction.operand_size == 4 &&
        instruction.operand_offset + 4u == instruction.length) {
      const uint8_t* operand = code + pos + instruction.operand_offset;
      ElfRel32Location entry;
      entry.rva = static_cast<uint32_t>(section.addr + pos + instruction.operand_offset);
      entry.relative_target = static_cast<int32_t>(
          (static_cast<uint32_t>(operand[0]) | static_cast<uint32_t>(operand[1]) << 8 |
           static_cast<uint32_t>(operand[2]) << 16 | static_cast<uint32_t>(operand[3]) << 24) +
          4u);
      entry.size = 4;
      if (image_.IsValidTargetRva(entry.rva + static_cast<uint32_t>(entry.relative_target)))
        image_.rel32_locations().push_back(entry);
    }
    pos += instruction.length;
  }
  return true;
}

bool DisassemblerElf32X86References::ScanData() {
  CodeReferenceList references;
  CollectUnwindReferences(image_, &references);
  for (const CodeReference& reference : references) {
    ElfRel32Location entry;
    entry.rva = reference.rva;
    entry.relative_target = static_cast<int32_t>(reference.target - reference.rva);
    entry.size = 4;
    entry.data_offset = reference.kind == CodeReference::kOriginRel32 ? 2 : 1;
    image_.rel32_locations().push_back(entry);
  }
  return true;
}

}  // namespace qcpatch
