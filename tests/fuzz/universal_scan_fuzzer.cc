// Runs the container producer's element search (universal-file slices, else
// the whole file) over arbitrary bytes and checks what it hands to the
// encoder: elements inside the input, disjoint, of a known kind; either the
// whole file's image, or slices whose detected images fit in them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <qcpatch/lzma_container.h>

#include "containers/container_elements.h"
#include "disassemblers/disassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<qcpatch::ContainerElement> elements =
      qcpatch::FindContainerElements(data, size);
  for (size_t i = 0; i < elements.size(); ++i) {
    const qcpatch::ContainerElement& e = elements[i];
    if (e.kind == qcpatch::EXE_UNKNOWN) __builtin_trap();
    if (e.offset > size || e.size > size - e.offset) __builtin_trap();
    for (size_t j = 0; j < i; ++j) {
      const qcpatch::ContainerElement& f = elements[j];
      if (e.offset < f.offset + f.size && f.offset < e.offset + e.size) __builtin_trap();
    }
  }
  qcpatch::ExecutableKind kind = qcpatch::EXE_UNKNOWN;
  uint64_t length = 0;
  // The whole file's element is its detected image, which need not be detected
  // again on its own (the container producer then falls back to plain).
  if (elements.size() == 1 && elements[0].offset == 0 &&
      qcpatch::DetectExecutableKind(data, size, &kind, &length) == 1) {
    if (kind != elements[0].kind || length != elements[0].size) __builtin_trap();
    return 0;
  }
  for (const qcpatch::ContainerElement& e : elements) {
    if (qcpatch::DetectExecutableKind(data + e.offset, e.size, &kind, &length) != 1)
      __builtin_trap();
    if (kind != e.kind || length > e.size) __builtin_trap();
  }
  return 0;
}
