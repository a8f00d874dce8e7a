// Finding the executables the container producer stores as encoded programs.
#include "containers/container_elements.h"

#include <vector>

#include <qcpatch/engine_status.h>

#include "disassemblers/disassembler.h"

namespace qcpatch {
namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The slices of a universal file that hold a recognised executable, in
// architecture-record order. Empty when the file is not universal or the
// records cannot be trusted; the caller then looks at the whole file.
std::vector<ContainerElement> UniversalSlices(const uint8_t* data, size_t size, ProgramModel model) {
  std::vector<ContainerElement> slices;
  constexpr size_t kHeader = 8;
  constexpr size_t kRecord = 20;
  if (size <= 4095 || BigEndian32(data) != 0xCAFEBABEu) return slices;
  const uint32_t count = BigEndian32(data + 4);
  if (count < 1 || count > 8) return slices;

  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = data + kHeader + i * kRecord;
    const uint64_t offset = BigEndian32(record + 8);
    const uint64_t length = BigEndian32(record + 12);
    if (offset + length > size) return {};
    for (const ContainerElement& e : slices) {
      if (offset < e.offset + e.size && e.offset < offset + length) return {};
    }
    ExecutableKind kind = EXE_UNKNOWN;
    uint64_t detected = 0;
    if (DetectExecutableKind(data + offset, static_cast<size_t>(length), &kind, &detected,
                             model) != STATUS_OK) {
      continue;  // a slice of an architecture nobody disassembles stays raw
    }
    if (detected > length) return {};
    ContainerElement element;
    element.offset = offset;
    element.size = length;
    element.kind = kind;
    slices.push_back(element);
  }
  return slices;
}

}  // namespace

std::vector<ContainerElement> FindContainerElements(const uint8_t* data, size_t size,
                                                    ProgramModel model) {
  if (data == nullptr || size == 0) return {};
  std::vector<ContainerElement> elements = UniversalSlices(data, size, model);
  if (!elements.empty()) return elements;

  ContainerElement whole;
  uint64_t detected = 0;
  if (DetectExecutableKind(data, size, &whole.kind, &detected, model) == STATUS_OK) {
    whole.size = detected;
    elements.push_back(whole);
  }
  return elements;
}

}  // namespace qcpatch
