/*
 * Maps an engine status code to a fixed readable text, which FailureReason::Finish records when a
 * failed status has no step message to explain it.
 */
#include <qcpatch/engine_status.h>

namespace qcpatch {

// The result is always a string literal, so it stays valid for the whole run and must not be freed
// or modified.
const char* StatusText(int status) {
  switch (status) {
    case STATUS_OK:
      return "success";
    case STATUS_GENERAL_ERROR:
      return "a difference cannot be applied or an element cannot be encoded";
    case STATUS_READ_PATCH_ERROR:
      return "the patch file cannot be opened";
    case STATUS_FILE_ERROR:
      return "the old file cannot be opened or the new file cannot be written";
    case STATUS_BAD_MAGIC:
      return "Not a qcpatch patch";
    case STATUS_BAD_VERSION:
      return "Wrong version patch";
    case STATUS_BAD_HEADER:
      return "Corrupt patch";
    case STATUS_BAD_CHECKSUM:
      return "checksum mismatch (the patch is for another file, or damaged)";
    case STATUS_BAD_ELEMENT:
      return "an element lies outside the old file";
    case STATUS_STREAM_ERROR:
      return "Stream error (likely out of memory or disk space)";
    case STATUS_STREAM_NOT_CONSUMED:
      return "a stream set was not fully consumed";
    case STATUS_BAD_ENCODED_PROGRAM:
      return "an encoded program cannot be read";
    case STATUS_UNSUPPORTED_EXECUTABLE:
      return "an element is not an executable of a supported kind";
    case STATUS_DISASSEMBLY_FAILED:
      return "Disassembly failed (could be because of memory issues)";
    case STATUS_ASSEMBLY_FAILED:
      return "an encoded program cannot be assembled";
    case STATUS_TRIM_FAILED:
      return "labels cannot be trimmed";
    case STATUS_OUTPUT_TOO_LARGE:
      return "Patch result larger than the listed size";
    // Any value not listed above, negative ones included, gets this text rather than a null
    // pointer, so callers can print the result unchecked.
    default:
      return "unknown failure";
  }
}

}  // namespace qcpatch
