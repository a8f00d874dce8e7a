// What the difference generator offers producers beyond GenerateBinaryDiff
// (binary_diff.h): the matches it finds, for those that need to know which new
// bytes line up with which old ones, and differences that look for matches in
// a part of the old bytes only.
#ifndef QCPATCH_BINARY_DIFF_GENERATE_H_
#define QCPATCH_BINARY_DIFF_GENERATE_H_

#include <cstdint>
#include <vector>

#include <qcpatch/streams.h>

namespace qcpatch {

// new[new_start .. new_start + length) is taken from old[old_start ..] byte by
// byte (mostly equal bytes; the generator tolerates a few that differ).
struct CopyRun {
  int64_t new_start = 0;
  int64_t old_start = 0;
  int64_t length = 0;
};

// The copy runs of a difference from old to new, ascending in new_start and
// not overlapping; runs of length 0 are left out. The scan is the difference
// generator's, but it finds its matches through a hash of 16-byte strings at
// every fourth old position rather than a suffix array: long matches, not
// always the longest, in a fraction of the time and memory. Both sizes must be
// below 2^31. False when an argument is invalid or memory runs out.
bool FindCopyRuns(const uint8_t* old_data, uint64_t old_size, const uint8_t* new_data,
                  uint64_t new_size, std::vector<CopyRun>* runs);

// Appends a headerless, raw (method 0) difference from old to new found like
// the copy runs above: a few percent larger than GenerateBinaryDiff's, for a
// quick idea of its size at a fraction of its time and memory. Both sizes must
// be below 2^31.
bool GenerateQuickBinaryDiff(const uint8_t* old_data, uint64_t old_size, const uint8_t* new_data,
                             uint64_t new_size, ByteSink* out);

// Appends the headerless, raw (method 0) difference to new_data from an old
// input of which only the part from `offset` on is given (tail, tail_size
// bytes): matches are taken from that part alone, so the suffix array and the
// caller's memory leave the rest out. The first run moves the old position to
// offset. offset + tail_size must stay below 2^31.
bool GenerateBinaryDiffFromTail(const uint8_t* tail, uint64_t tail_size, uint64_t offset,
                                const uint8_t* new_data, uint64_t new_size, ByteSink* out);

}  // namespace qcpatch

#endif  // QCPATCH_BINARY_DIFF_GENERATE_H_
