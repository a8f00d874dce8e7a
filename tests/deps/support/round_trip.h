// The producer's steps and then the applier's on an executable, as the
// container format runs them: disassemble, encode, write, read back, assemble.
#ifndef QC3_TEST_SUPPORT_ROUND_TRIP_H_
#define QC3_TEST_SUPPORT_ROUND_TRIP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace qc3test {

// Fills *image with the assembled bytes; returns the first failing step, or ""
// on success. inspect, when given, sees the disassembled program first and may
// fail the round trip with a reason.
inline std::string AssembleBack(
    const uint8_t* data, size_t length, std::vector<uint8_t>* image,
    const std::function<std::string(const qcpatch::AsmProgram&)>& inspect = nullptr) {
  using namespace qcpatch;
  std::unique_ptr<AsmProgram> program;
  const int status = ParseDetectedExecutable(data, length, &program);
  if (status != STATUS_OK) return "ParseDetectedExecutable status " + std::to_string(status);
  if (inspect) {
    const std::string reason = inspect(*program);
    if (!reason.empty()) return reason;
  }
  if (!program->TrimLabels()) return "TrimLabels";
  std::unique_ptr<EncodedProgram> encoded = program->Encode();
  if (encoded == nullptr) return "Encode";
  ByteSinkSet streams;
  if (!encoded->WriteTo(&streams)) return "WriteTo";
  ByteSink serialized;
  if (!streams.Serialize(&serialized)) return "Serialize";
  ByteSourceSet sources;
  if (!sources.ParseSet(serialized.Data(), serialized.Length())) return "ParseSet";
  std::unique_ptr<EncodedProgram> read = EncodedProgram::ReadFrom(&sources);
  if (read == nullptr) return "ReadFrom";
  ByteSink out;
  if (!read->Assemble(&out)) return "Assemble";
  image->assign(out.Data(), out.Data() + out.Length());
  return "";
}

}  // namespace qc3test

#endif  // QC3_TEST_SUPPORT_ROUND_TRIP_H_
