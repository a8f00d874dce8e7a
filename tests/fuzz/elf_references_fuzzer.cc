// Runs the second model's ELF disassemblers (x86-64, AArch64, 32-bit x86) over arbitrary
// bytes: header, program, encoding, the ten streams written and read back, and
// assembly of both the encoded program and the one read back, which must give
// the same image. The input buffer is exactly the input, so any read past it
// is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_elf32_x86_references.h"
#include "disassemblers/disassembler_elf64_references.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace {

using qcpatch::ProgramModel;

// The encoded program written to a stream set and read back as the second
// model; null when writing fails (reading what was written must not).
std::unique_ptr<qcpatch::EncodedProgram> WriteAndReadBack(const qcpatch::EncodedProgram& encoded,
                                                          qcpatch::ByteSink* flat) {
  qcpatch::ByteSinkSet sinks;
  if (!encoded.WriteTo(&sinks) || !sinks.Serialize(flat)) return nullptr;
  qcpatch::ByteSourceSet sources;
  if (!sources.ParseSet(flat->Data(), flat->Length())) __builtin_trap();
  std::unique_ptr<qcpatch::EncodedProgram> read =
      qcpatch::EncodedProgram::ReadFrom(&sources, ProgramModel::kSecond);
  if (read == nullptr) __builtin_trap();
  return read;
}

void EncodeAndAssemble(const qcpatch::AsmProgram& program) {
  std::unique_ptr<qcpatch::EncodedProgram> encoded = program.Encode();
  if (encoded == nullptr) return;
  qcpatch::ByteSink flat;
  std::unique_ptr<qcpatch::EncodedProgram> read = WriteAndReadBack(*encoded, &flat);
  if (read == nullptr) return;
  qcpatch::ByteSink direct;
  qcpatch::ByteSink reread;
  const bool direct_ok = encoded->Assemble(&direct);
  const bool reread_ok = read->Assemble(&reread);
  if (direct_ok != reread_ok) __builtin_trap();
  if (!direct_ok) return;
  if (direct.Length() != reread.Length() ||
      (direct.Length() != 0 && std::memcmp(direct.Data(), reread.Data(), direct.Length()) != 0))
    __builtin_trap();
}

void Try(qcpatch::Disassembler* disassembler, size_t size) {
  const bool good = disassembler->ReadHeader();
  if (good && disassembler->length() > size) __builtin_trap();
  qcpatch::AsmProgram program(disassembler->Kind(), ProgramModel::kSecond);
  const bool built = disassembler->BuildProgram(&program);
  // A program is never built over a header that was not accepted.
  if (built && !good) __builtin_trap();
  if (built && program.TrimLabels()) EncodeAndAssemble(program);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::DisassemblerElf64References x64(data, size, qcpatch::kElf64X64References);
  Try(&x64, size);
  qcpatch::DisassemblerElf64References aarch64(data, size, qcpatch::kElf64Aarch64References);
  Try(&aarch64, size);
  qcpatch::DisassemblerElf32X86References x86(data, size);
  Try(&x86, size);

  // Detection in the second model's order, as the patcher runs it.
  std::unique_ptr<qcpatch::AsmProgram> program;
  qcpatch::ParseDetectedExecutable(data, size, &program, ProgramModel::kSecond);
  return 0;
}
