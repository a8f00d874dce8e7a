// Encoded programs of second-format patches arrive from the network: reading
// any bytes as the second model and assembling them must fail cleanly or
// produce an image, never touch memory out of bounds. A program that reads
// must also survive being written and read again, assembling to the same
// image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <qcpatch/streams.h>

#include "programs/encoded_program.h"

namespace {

using qcpatch::ProgramModel;

bool SameBytes(const qcpatch::ByteSink& a, const qcpatch::ByteSink& b) {
  return a.Length() == b.Length() &&
         (a.Length() == 0 || std::memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

// What was read, written to ten streams and read back; null when the writer
// refuses it.
std::unique_ptr<qcpatch::EncodedProgram> Rewritten(const qcpatch::EncodedProgram& program,
                                                   qcpatch::ByteSink* flat) {
  qcpatch::ByteSinkSet sinks;
  if (!program.WriteTo(&sinks) || !sinks.Serialize(flat)) return nullptr;
  qcpatch::ByteSourceSet sources;
  if (!sources.ParseSet(flat->Data(), flat->Length())) __builtin_trap();
  std::unique_ptr<qcpatch::EncodedProgram> again =
      qcpatch::EncodedProgram::ReadFrom(&sources, ProgramModel::kSecond);
  if (again == nullptr) __builtin_trap();
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::ByteSourceSet set;
  if (!set.ParseSet(data, size)) return 0;
  std::unique_ptr<qcpatch::EncodedProgram> program =
      qcpatch::EncodedProgram::ReadFrom(&set, ProgramModel::kSecond);
  if (!program) return 0;
  qcpatch::ByteSink flat;
  std::unique_ptr<qcpatch::EncodedProgram> again = Rewritten(*program, &flat);
  qcpatch::ByteSink out;
  const bool assembled = program->Assemble(&out);
  if (again == nullptr) return 0;
  qcpatch::ByteSink out_again;
  if (again->Assemble(&out_again) != assembled) __builtin_trap();
  if (assembled && !SameBytes(out, out_again)) __builtin_trap();
  return 0;
}
