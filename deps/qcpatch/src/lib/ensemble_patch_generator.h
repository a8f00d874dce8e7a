// The producer of ensemble patches (layout in ensemble_patch.h).
#ifndef QCPATCH_ENSEMBLE_PATCH_GENERATOR_H_
#define QCPATCH_ENSEMBLE_PATCH_GENERATOR_H_

#include <cstddef>
#include <cstdint>

#include "streams.h"

namespace qcpatch {

// Appends a patch that turns old_data into new_data to out (pass an empty sink).
// The executables found in both files (as the container producer finds them)
// are paired by kind, in order; each pair becomes one transformation whose
// element difference turns the old element's encoded program into the new
// one's. Without a pair the patch holds no transformation and is a plain
// difference of the whole files. Both inputs must be shorter than 2^31 bytes.
// Failures are logged at ERROR and return false.
bool GenerateEnsemblePatch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                           size_t new_size, ByteSink* out);

}  // namespace qcpatch

#endif  // QCPATCH_ENSEMBLE_PATCH_GENERATOR_H_
