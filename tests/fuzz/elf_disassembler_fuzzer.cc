// Runs each ELF disassembler's header reader and program builder over arbitrary
// bytes, then detection and the full disassemble-encode-assemble path. The
// input buffer is exactly the input, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_elf32_arm.h"
#include "disassemblers/disassembler_elf32_x86.h"
#include "disassemblers/disassembler_elf64_x64.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace {

template <class Variant>
void TryVariant(const uint8_t* data, size_t size) {
  Variant disassembler(data, size);
  const bool good = disassembler.ReadHeader();
  if (good && disassembler.length() > size) __builtin_trap();
  qcpatch::AsmProgram program(disassembler.Kind());
  const bool built = disassembler.BuildProgram(&program);
  // A program is never built over a header that was not accepted.
  if (built && !good) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TryVariant<qcpatch::DisassemblerElf32X86>(data, size);
  TryVariant<qcpatch::DisassemblerElf32ARM>(data, size);
  TryVariant<qcpatch::DisassemblerElf64X64>(data, size);

  std::unique_ptr<qcpatch::AsmProgram> program;
  if (qcpatch::ParseDetectedExecutable(data, size, &program) != 1) return 0;
  if (!program->TrimLabels()) return 0;
  std::unique_ptr<qcpatch::EncodedProgram> encoded = program->Encode();
  if (encoded == nullptr) return 0;
  qcpatch::ByteSink out;
  encoded->Assemble(&out);
  return 0;
}
