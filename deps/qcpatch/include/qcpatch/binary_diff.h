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
#include <string>

#include <qcpatch/streams.h>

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
// empty sink). On failure logs at most one ERROR line, which is also the
// reason (when there is one), and returns false; out then holds a partial
// result to discard. Never reads outside oldData or the patch.
// A difference whose new size is above maxOutput fails before anything is
// allocated ("Patch new size of <n> bytes exceeds the limit of <maxOutput>
// bytes"); its compressed regions may not decode to more than
// DifferenceWorkLimit(maxOutput). The new size itself is never reserved beyond
// what the difference's stored bytes can fill.
bool ApplyBinaryDiff(const uint8_t* oldData, uint64_t oldSize, ByteSource* patch,
                     ByteSink* out, bool headed, uint64_t maxOutput = kNoOutputLimit,
                     std::string* reason = nullptr);

// The most bytes that the compressed parts of a difference (or of a container or
// patch body) making at most maxOutput bytes may decode to. Their stored bytes
// add up to about the output, encoded programs to at most three times their
// image, and a control run takes at most 15 bytes; eight times the output plus
// 16 MiB leaves every producer's layout far inside.
uint64_t DifferenceWorkLimit(uint64_t maxOutput);

// Appends the difference from oldData to newData to out, in the headed or
// headerless form, with the given method (0, 1 or 2). Refuses inputs of 2^31
// bytes or more (ERROR " old stream too large" / " new stream too large").
bool GenerateBinaryDiff(const uint8_t* oldData, uint64_t oldSize, const uint8_t* newData,
                        uint64_t newSize, ByteSink* out, bool headed, int method,
                        std::string* reason = nullptr);

}  // namespace qcpatch

#endif  // QCPATCH_BINARY_DIFF_H_
