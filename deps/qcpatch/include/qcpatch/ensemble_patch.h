// Ensemble patches: turn an old file into its new version by correcting the
// encoded programs of the old file's executable elements and then the whole
// result (old file followed by the reassembled elements) into the new file.
//
// Patch layout (unsigned varints): magic 0x756F43, version 20110216 (first
// format) or 20261213 (second format, doc/ensemble-patch-format-2.md), checksum
// of the old file, checksum of the new file, the patcher input's expected size
// minus the old file's size, then one compressed blob holding a stream set of at
// least 4 streams:
//   0  transformation count n, n kinds (1..7; second format 1..8), then each one's element offset
//      and length inside the old file
//   1  headerless difference: predicted -> corrected parameters (serialised sets)
//   2  headerless difference: predicted -> corrected elements (serialised sets)
//   3  headerless difference: patcher input -> new file
#ifndef QCPATCH_ENSEMBLE_PATCH_H_
#define QCPATCH_ENSEMBLE_PATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <qcpatch/engine_status.h>
#include <qcpatch/file_replacement.h>
#include <qcpatch/streams.h>

namespace qcpatch {

constexpr uint32_t kEnsemblePatchMagic = 0x756F43;       // varint C3 DE D5 03
constexpr uint32_t kEnsemblePatchVersion = 20110216;     // varint 88 B7 CB 09
// The second format: the same layout, but each element is disassembled with
// the second model, which follows every embedded address it can decode
// (every instruction, 64-bit pointers, AArch64). An applier of the first
// format refuses it by this value.
constexpr uint32_t kEnsemblePatchVersion2 = 20261213;    // varint DD D2 D4 09
constexpr uint64_t kEnsemblePatchMinStreams = 4;
// Transformation kinds are the executable kinds 1..7, and 8 in the second format.
constexpr uint32_t kMaxTransformationKind = 7;
constexpr uint32_t kMaxTransformationKind2 = 8;
// Transformations of one patch. The producer makes one per executable of the
// old file: the whole file, or the slices of a universal file (at most 8).
constexpr uint32_t kMaxTransformations = 64;

// Applies the patch at patch_path to the file at old_path and writes the result
// to new_path only when it matches the patch's target checksum: the result goes
// to a temporary file beside new_path (file_replacement.h) that is renamed over
// it once complete, so new_path never holds a partial or unverified file and an
// existing one keeps its permission bits. Returns STATUS_OK on success;
// STATUS_READ_PATCH_ERROR when the patch cannot be mapped; STATUS_FILE_ERROR
// when the old file cannot be mapped (an empty one included) or new_path
// cannot be written; otherwise the reason the patch was refused. Paths are
// byte strings (UTF-8). On failure *reason (when not null) says why.
//
// Nothing the patch declares is believed: the transformations must lie inside
// the old file without overlapping (STATUS_BAD_ELEMENT) and be at most
// kMaxTransformations (STATUS_BAD_HEADER), so their work is bounded by the old
// file; a result (or reassembled elements) larger than max_output bytes is
// refused with STATUS_OUTPUT_TOO_LARGE before it is built, with an ERROR line
// (and reason) naming both sizes. The updater passes the signed target size.
// sync: when the new file's content reaches the disk (see file_replacement.h).
EngineStatus ApplyEnsemblePatchFiles(const char* old_path, const char* patch_path,
                                     const char* new_path, uint64_t max_output = kNoOutputLimit,
                                     std::string* reason = nullptr, Sync sync = Sync::kNow);

// The same over bytes in memory: appends the new file to out (pass an empty
// sink). Never returns STATUS_READ_PATCH_ERROR or STATUS_FILE_ERROR. On failure
// out's contents are to be discarded.
EngineStatus ApplyEnsemblePatch(const uint8_t* old_data, uint64_t old_size,
                                const uint8_t* patch_data, uint64_t patch_size, ByteSink* out,
                                uint64_t max_output = kNoOutputLimit,
                                std::string* reason = nullptr);

}  // namespace qcpatch

#endif  // QCPATCH_ENSEMBLE_PATCH_H_
