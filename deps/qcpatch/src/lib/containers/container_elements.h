// Detection of the executables inside a file: the parts that the container
// producer and the patch producer turn into encoded programs.
#ifndef QCPATCH_CONTAINERS_CONTAINER_ELEMENTS_H_
#define QCPATCH_CONTAINERS_CONTAINER_ELEMENTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qcpatch/executable_kind.h>

#include "programs/program_model.h"

namespace qcpatch {

// One executable inside the packed file.
struct ContainerElement {
  uint64_t offset = 0;
  uint64_t size = 0;
  ExecutableKind kind = EXE_UNKNOWN;
};

// The executables the producer stores as encoded programs: the slices of a
// universal (CA FE BA BE) file, or else the whole file when it is one
// executable. Empty when nothing is recognised. The model decides which
// kinds are recognised (the second adds ELF AArch64).
std::vector<ContainerElement> FindContainerElements(const uint8_t* data, size_t size,
                                                    ProgramModel model = ProgramModel::kFirst);

}  // namespace qcpatch

#endif  // QCPATCH_CONTAINERS_CONTAINER_ELEMENTS_H_
