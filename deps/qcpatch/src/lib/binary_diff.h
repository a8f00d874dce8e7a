// Binary difference (QCDIFF10): rebuilds a new byte sequence from an old one
// with copy-and-add runs.
//
// Layout: ["QCDIFF10", uvarint checksum of the new bytes] (headed form only),
// method byte, uvarint new size, body. Method 0 stores the control, diff and
// extra regions raw after their three uvarint lengths; method 1 stores them as
// three compressed blobs; method 2 stores the method-0 body as one compressed
// blob. Each run of the control region is three signed varints: diff length,
// extra length, seek of the old position.
#ifndef QCPATCH_BINARY_DIFF_H_
#define QCPATCH_BINARY_DIFF_H_

#include <cstdint>

#include "streams.h"

namespace qcpatch {

// The first eight bytes of the headed form.
constexpr char kBinaryDiffMagic[8] = {'Q', 'C', 'D', 'I', 'F', 'F', '1', '0'};

enum BinaryDiffMethod : int {
  kDiffMethodRaw = 0,         // three regions stored as they are
  kDiffMethodSeparate = 1,    // each region compressed on its own
  kDiffMethodWhole = 2,       // the raw body compressed as a whole
};

// Inputs of GenerateBinaryDiff must be shorter than this (2^31 bytes).
constexpr uint64_t kMaxBinaryDiffInput = 0x80000000u;

// Reads a difference at patch's cursor and appends the new bytes to out (pass an
// empty sink). On failure logs at most one ERROR line and returns false; out then
// holds a partial result to discard. Never reads outside oldData or the patch.
bool ApplyBinaryDiff(const uint8_t* oldData, uint64_t oldSize, ByteSource* patch,
                     ByteSink* out, bool headed);

// Appends the difference from oldData to newData to out, in the headed or
// headerless form, with the given method (0, 1 or 2). Refuses inputs of 2^31
// bytes or more (ERROR " old stream too large" / " new stream too large").
bool GenerateBinaryDiff(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                        uint64_t newSize, ByteSink* out, bool headed, int method);

}  // namespace qcpatch

#endif  // QCPATCH_BINARY_DIFF_H_
