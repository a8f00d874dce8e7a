// Runs both PE disassemblers' header reader and program builder over arbitrary
// bytes, then detection and the full disassemble-encode-assemble path. The
// input buffer is exactly the input, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_win32_x64.h"
#include "disassemblers/disassembler_win32_x86.h"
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
  // Location lists are kept sorted; the walk consumes them in step.
  const auto& abs32 = disassembler.abs32_locations();
  const auto& rel32 = disassembler.rel32_locations();
  for (size_t i = 1; i < abs32.size(); ++i)
    if (abs32[i - 1] > abs32[i]) __builtin_trap();
  for (size_t i = 1; i < rel32.size(); ++i)
    if (rel32[i - 1] > rel32[i]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TryVariant<qcpatch::DisassemblerWin32X86>(data, size);
  TryVariant<qcpatch::DisassemblerWin32X64>(data, size);

  std::unique_ptr<qcpatch::AsmProgram> program;
  if (qcpatch::ParseDetectedExecutable(data, size, &program) != 1) return 0;
  if (!program->TrimLabels()) return 0;
  std::unique_ptr<qcpatch::EncodedProgram> encoded = program->Encode();
  if (encoded == nullptr) return 0;
  qcpatch::ByteSink out;
  encoded->Assemble(&out);
  return 0;
}
