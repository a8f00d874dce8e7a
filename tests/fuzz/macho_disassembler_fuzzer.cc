// Runs the Mach-O disassembler's header reader and program builder over
// arbitrary bytes, then detection and the full disassemble-encode-assemble
// path. The input buffer is exactly the input, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_macho.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::DisassemblerMacho macho(data, size);
  const bool good = macho.ReadHeader();
  if (good) {
    if (macho.length() > size) __builtin_trap();
    // After the rebase every code section lies in 32-bit rvas and in the file.
    for (const auto& section : macho.code_sections()) {
      if (section.addr + section.size > 0x100000000ull) __builtin_trap();
      if (uint64_t{section.offset} + section.size > size) __builtin_trap();
    }
  }
  qcpatch::AsmProgram program(macho.Kind());
  const bool built = macho.BuildProgram(&program);
  if (built != good) __builtin_trap();
  const auto& rel32 = macho.rel32_locations();
  for (size_t i = 1; i < rel32.size(); ++i)
    if (rel32[i - 1] > rel32[i]) __builtin_trap();
  if (built && !program.abs32_labels().empty()) __builtin_trap();

  std::unique_ptr<qcpatch::AsmProgram> detected;
  if (qcpatch::ParseDetectedExecutable(data, size, &detected) != 1) return 0;
  if (!detected->TrimLabels()) return 0;
  std::unique_ptr<qcpatch::EncodedProgram> encoded = detected->Encode();
  if (encoded == nullptr) return 0;
  qcpatch::ByteSink out;
  encoded->Assemble(&out);
  return 0;
}
