/*
 * ReadHeader parses the headers into image_ with the class layout and machine, then trims
 * length(). BuildProgram refuses to run unless that parse succeeded, and then emits the program
 * with image base 0.
 */
#include "disassemblers/disassembler_elf.h"

#include "programs/asm_program.h"

namespace qcpatch {

bool DisassemblerElf::ReadHeader() {
  uint64_t image_length = 0;
  const char* reason =
      image_.ReadHeaders(layout_, start(), length(), ElfMachine(), &image_length);
  if (reason != nullptr) return Fail(reason);
  ReduceLength(image_length);
  return Good();
}

bool DisassemblerElf::BuildProgram(AsmProgram* program) {
  if (program == nullptr || failure_message() != nullptr) return false;
  program->set_image_base(0);
  return BuildElfProgram(this, &image_, length(), program);
}

}  // namespace qcpatch
