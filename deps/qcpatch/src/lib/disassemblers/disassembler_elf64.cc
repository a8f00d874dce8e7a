/*
 * Checks the headers of a 64-bit ELF file for the machine that ElfMachine names and trims the
 * range to what they describe. Program building then goes to the shared ELF walk.
 */
#include "disassemblers/disassembler_elf64.h"

#include "programs/asm_program.h"

namespace qcpatch {

bool DisassemblerElf64::ReadHeader() {
  uint64_t image_length = 0;
  const char* reason =
      image_.ReadHeaders(kElf64Layout, start(), length(), ElfMachine(), &image_length);
  if (reason != nullptr) return Fail(reason);
  ReduceLength(image_length);
  return Good();
}

bool DisassemblerElf64::BuildProgram(AsmProgram* program) {
  // A failed ReadHeader leaves a failure message, so a build after it returns false without
  // touching program.
  if (program == nullptr || failure_message() != nullptr) return false;
  program->set_image_base(0);
  return BuildElfProgram(this, &image_, length(), program);
}

}  // namespace qcpatch
