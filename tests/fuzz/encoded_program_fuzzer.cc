// Encoded programs arrive from the network: reading and assembling any bytes
// must fail cleanly or produce an image, never touch memory out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <qcpatch/streams.h>

#include "programs/encoded_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::ByteSourceSet set;
  if (!set.ParseSet(data, size)) return 0;
  std::unique_ptr<qcpatch::EncodedProgram> program = qcpatch::EncodedProgram::ReadFrom(&set);
  if (!program) return 0;
  qcpatch::ByteSink out;
  program->Assemble(&out);
  return 0;
}
