// The matches the difference generator finds between two byte strings, for
// producers that need to know which new bytes line up with which old ones
// rather than the difference itself.
#ifndef QCPATCH_COPY_RUNS_H_
#define QCPATCH_COPY_RUNS_H_

#include <cstdint>
#include <vector>

namespace qcpatch {

// new[new_start .. new_start + length) is taken from old[old_start ..] byte by
// byte (mostly equal bytes; the generator tolerates a few that differ).
struct CopyRun {
  int64_t new_start = 0;
  int64_t old_start = 0;
  int64_t length = 0;
};

// The copy runs of the difference from old to new, ascending in new_start and
// not overlapping; runs of length 0 are left out. Both sizes must be below
// 2^31. False when an argument is invalid or memory runs out.
bool FindCopyRuns(const uint8_t* old_data, uint64_t old_size, const uint8_t* new_data,
                  uint64_t new_size, std::vector<CopyRun>* runs);

}  // namespace qcpatch

#endif  // QCPATCH_COPY_RUNS_H_
