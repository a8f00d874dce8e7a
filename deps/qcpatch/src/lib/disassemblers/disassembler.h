// Executable disassembly: the base of every format's disassembler and the
// detection of a byte range's format.
//
// A disassembler is built over a byte range it does not own, reads the headers
// once (ReadHeader) and then fills at most one AsmProgram (BuildProgram). The
// program points into the range, so the range must outlive both.
#ifndef QCPATCH_DISASSEMBLER_H_
#define QCPATCH_DISASSEMBLER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include <qcpatch/engine_status.h>
#include <qcpatch/executable_kind.h>

#include "programs/program_model.h"

namespace qcpatch {

class AsmProgram;

class Disassembler {
 public:
  Disassembler(const void* start, size_t length);
  virtual ~Disassembler();
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  virtual ExecutableKind Kind() const { return EXE_UNKNOWN; }
  // Validates the headers and builds the variant's tables. On failure the
  // reason is kept in failure_message().
  virtual bool ReadHeader() = 0;
  // Fills program; fails at once when ReadHeader did not succeed.
  virtual bool BuildProgram(AsmProgram* program) = 0;

  // "uninitialized" after construction, null after a successful ReadHeader,
  // otherwise the reason of the last failed check.
  const char* failure_message() const { return failure_message_; }
  // The size of the image: the range's size until ReadHeader lowers it to the
  // end of the last part the headers describe.
  uint64_t length() const { return length_; }
  const uint8_t* start() const { return start_; }
  const uint8_t* end() const { return end_; }

 protected:
  const uint8_t* OffsetToPointer(uint64_t offset) const { return start_ + offset; }
  // Lowers length to n when n is smaller, so trailing data is not part of the image.
  void ReduceLength(uint64_t n);
  bool Fail(const char* reason);
  bool Good();

 private:
  const char* failure_message_ = "uninitialized";
  uint64_t length_;
  const uint8_t* start_;
  const uint8_t* end_;
};

// The first variant, in the fixed detection order, whose ReadHeader accepts the
// range; null when none does (or on allocation failure).
// The second model replaces the ELF x86 and x86-64 variants by ones that
// follow every reference they can decode and adds ELF AArch64; the other
// variants are shared.
std::unique_ptr<Disassembler> DetectDisassembler(const void* data, size_t length,
                                                 ProgramModel model = ProgramModel::kFirst);

// STATUS_OK with the detected kind and the image's length, or
// STATUS_UNSUPPORTED_EXECUTABLE with kind 0 and length 0.
EngineStatus DetectExecutableKind(const void* data, size_t length, ExecutableKind* kind,
                                  uint64_t* detected_length,
                                  ProgramModel model = ProgramModel::kFirst);

// Detects the range and disassembles it into a new program of the detected
// kind: STATUS_OK with *program set, STATUS_UNSUPPORTED_EXECUTABLE when no
// variant accepts the range, STATUS_DISASSEMBLY_FAILED when the program cannot
// be built. *program is reset unless the status is STATUS_OK.
EngineStatus ParseDetectedExecutable(const void* data, size_t length,
                                     std::unique_ptr<AsmProgram>* program,
                                     ProgramModel model = ProgramModel::kFirst);

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_H_
