// The producer of ensemble patches (layout in ensemble_patch.h).
#ifndef QCPATCH_ENSEMBLE_PATCH_GENERATOR_H_
#define QCPATCH_ENSEMBLE_PATCH_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <qcpatch/executable_kind.h>
#include <qcpatch/streams.h>

namespace qcpatch {

// What the label alignment of one pair of programs found, per label map of
// the new program.
struct LabelAlignmentStats {
  size_t abs32_labels = 0;   // abs32 labels of the new program
  size_t abs32_matched = 0;  // of them, given the index of an old label
  size_t rel32_labels = 0;
  size_t rel32_matched = 0;
};

// The patch formats the producer writes. The first is what every installed
// applier reads; the second follows every reference it can decode and is
// read only by appliers that know it (ensemble_patch.h).
enum EnsemblePatchFormat : uint32_t {
  kEnsemblePatchFormat1 = 1,
  kEnsemblePatchFormat2 = 2,
};

// The kinds of reference an element's program models, for the statistics.
enum ReferenceKind : size_t {
  kReferenceRel32,      // x86 relative operand
  kReferenceRel32Tail,  // x86-64 RIP-relative operand followed by an immediate
  kReferenceAbs32,      // 32-bit address with a regenerated relocation
  kReferenceAbs64,      // 64-bit address (dynamic relocation and its place)
  kReferenceArm,        // ARM/Thumb-2 branch
  kReferenceAarch64,    // AArch64 branch, literal, ADR, ADRP or its partner
  kReferenceRel32Data,  // 32-bit offset in data: unwind tables, their index
  kReferenceKinds,
};
// "rel32", "rel32+imm", "abs32", "abs64", "arm", "aarch64", "rel32 data".
const char* ReferenceKindName(size_t kind);

// What the producer found and chose, for diagnosis and benchmarks.
struct EnsemblePatchStats {
  struct Pair {
    ExecutableKind kind = EXE_UNKNOWN;
    uint64_t old_offset = 0, old_size = 0, new_offset = 0, new_size = 0;
    bool encoded = false;      // both elements disassembled and encoded
    bool transformed = false;  // a transformation of the written patch
    LabelAlignmentStats labels;
    uint64_t program_bytes = 0;  // the new element's encoded program, serialised
    uint64_t references[kReferenceKinds] = {};  // in the new element's program
    uint64_t program_stream_bytes[10] = {};     // the new program's streams
  };
  EnsemblePatchFormat format = kEnsemblePatchFormat2;
  size_t old_elements = 0;  // executables found in the old file
  size_t new_elements = 0;
  std::vector<Pair> pairs;  // in the order of the old file
  // The four streams of the written patch's body: raw, and each compressed on
  // its own (the patch compresses them together, so the sum differs).
  uint64_t stream_bytes[4] = {};
  uint64_t stream_compressed_bytes[4] = {};
  uint64_t plain_patch_bytes = 0;        // the patch without transformations
  uint64_t transformed_patch_bytes = 0;  // with every encoded pair; 0 without any
  uint64_t patch_bytes = 0;              // the patch written
};

// Appends a patch that turns old_data into new_data to out (pass an empty sink).
// The executables found in both files (as the container producer finds them)
// are paired by kind, in order; each pair can become one transformation whose
// element difference turns the old element's encoded program into the new
// one's, with the new program's labels aligned to the old one's. A
// transformation is kept only where it makes the patch smaller, so the patch
// is never larger than the plain difference of the whole files (the patch
// without transformations). The plain patch is made only when quick estimates
// do not already put it far above the patch with transformations (with
// margins above the largest misjudgement on the benchmark's pairs); with stats
// it is always made, and the patch chosen is the same. Both inputs must be
// shorter than 2^31 bytes. stats may be null. Failures are logged at ERROR,
// handed to *reason (when not null) and return false. format chooses the
// patch format (and with it the model the elements are disassembled with).
bool GenerateEnsemblePatch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                           size_t new_size, ByteSink* out, EnsemblePatchStats* stats = nullptr,
                           std::string* reason = nullptr,
                           EnsemblePatchFormat format = kEnsemblePatchFormat2);

}  // namespace qcpatch

#endif  // QCPATCH_ENSEMBLE_PATCH_GENERATOR_H_
