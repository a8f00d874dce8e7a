/*
 * Asks Linux to back large buffers with transparent huge pages, applying the advice only to the
 * whole pages inside the buffer; on other systems the call does nothing. AllocateAdvised wraps
 * malloc with an overflow check and the same advice.
 */
#include "streams/huge_pages.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qcpatch {

void AdviseHugePages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || size < kHugePageAdviceMinimum) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const uintptr_t mask = static_cast<uintptr_t>(page) - 1;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  if (begin > UINTPTR_MAX - size) return;
  // The start is rounded up and the end rounded down, e.g. 4096-byte pages, begin 0x1010, size
  // 0x300000: first 0x2000, last 0x301000.
  const uintptr_t first = (begin + mask) & ~mask;
  const uintptr_t last = (begin + size) & ~mask;
  if (last <= first) return;
  // Advice only: a kernel without huge pages answers EINVAL and nothing changes.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void* AllocateAdvised(size_t count, size_t size) {
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  void* data = std::malloc(count * size);
  AdviseHugePages(data, count * size);
  return data;
}

}  // namespace qcpatch
