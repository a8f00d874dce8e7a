// How the engine says whether a call worked. Entry points that can fail for
// more than one reason return an EngineStatus; the others return a bool. Every
// such entry point also takes an optional `std::string* reason` (last
// argument): on failure it receives why, in words, for messages to people
// (for a status without a more precise explanation, its StatusText). The
// numbers are stored in tools' exit texts and compared by callers, so they
// must never change.
#ifndef QCPATCH_ENGINE_STATUS_H_
#define QCPATCH_ENGINE_STATUS_H_

namespace qcpatch {

enum EngineStatus : int {
  STATUS_OK = 1,
  // A difference cannot be applied, an encoding failed, or a transformation
  // received parameters.
  STATUS_GENERAL_ERROR = 2,
  STATUS_READ_PATCH_ERROR = 3,  // patch file cannot be opened or mapped
  STATUS_FILE_ERROR = 4,        // old file unreadable or new file not written in full
  STATUS_BAD_MAGIC = 5,
  STATUS_BAD_VERSION = 6,
  STATUS_BAD_HEADER = 7,    // header or transformation parameters malformed
  STATUS_BAD_CHECKSUM = 8,  // source or target checksum mismatch
  STATUS_BAD_ELEMENT = 12,  // element offset or length outside the old file
  STATUS_STREAM_ERROR = 20,
  STATUS_STREAM_NOT_CONSUMED = 21,
  STATUS_BAD_ENCODED_PROGRAM = 23,
  STATUS_UNSUPPORTED_EXECUTABLE = 24,
  STATUS_DISASSEMBLY_FAILED = 25,
  STATUS_ASSEMBLY_FAILED = 26,
  STATUS_TRIM_FAILED = 28,
  // The result would be larger than the caller's limit (the signed target size).
  STATUS_OUTPUT_TOO_LARGE = 30,
};

// What a status means, in a few words ("Not a qcpatch patch", "Corrupt
// patch", ...); "unknown failure" for a number that is no status.
const char* StatusText(int status);

}  // namespace qcpatch

#endif  // QCPATCH_ENGINE_STATUS_H_
