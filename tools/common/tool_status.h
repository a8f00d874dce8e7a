// What every command-line program of the project returns, and the system's
// words for a failed call: one definition for all of them.
#ifndef QC3_TOOL_STATUS_H_
#define QC3_TOOL_STATUS_H_

#include <cstring>
#include <string>

namespace tool_status {

constexpr int kExitSuccess = 0;
// The command failed; one line on stderr says why.
constexpr int kExitFailure = 1;
// The command line was malformed; the usage text follows.
constexpr int kExitUsage = 2;

// The system's text for an error number (errno).
inline std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace tool_status

#endif  // QC3_TOOL_STATUS_H_
