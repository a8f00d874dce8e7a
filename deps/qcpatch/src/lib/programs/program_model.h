// Which reference kinds an encoded program may hold. The first model is that
// of first-format patches and of containers; the second that of second-format
// patches, which adds 64-bit addresses, relative operands followed by an
// immediate, and AArch64 references. Stored files depend on both, so neither
// may change.
#ifndef QCPATCH_PROGRAM_MODEL_H_
#define QCPATCH_PROGRAM_MODEL_H_

#include <cstdint>

namespace qcpatch {

enum class ProgramModel : uint8_t { kFirst = 1, kSecond = 2 };

}  // namespace qcpatch

#endif  // QCPATCH_PROGRAM_MODEL_H_
