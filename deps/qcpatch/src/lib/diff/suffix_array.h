// Suffix array of a byte string, built by induced sorting (SA-IS).
//
// The difference generator searches the old bytes through it; it costs
// 4 bytes per entry plus a bit per byte and small bucket tables while building.
#ifndef QCPATCH_SUFFIX_ARRAY_H_
#define QCPATCH_SUFFIX_ARRAY_H_

#include <cstdint>

namespace qcpatch {

// Largest text the 32-bit index can cover: every position and the length itself
// must fit in an int32_t.
constexpr uint64_t kMaxSuffixArrayText = 0x7FFFFFFFu;

// Fills index[0 .. size] with the start positions of the suffixes of
// text[0 .. size) in lexicographic order, the empty suffix first (index[0] == size).
// index must hold size + 1 entries. Returns false (index untouched or partly
// written) when an argument is invalid or a work buffer cannot be allocated.
bool BuildSuffixArray(const uint8_t* text, uint64_t size, int32_t* index);

}  // namespace qcpatch

#endif  // QCPATCH_SUFFIX_ARRAY_H_
