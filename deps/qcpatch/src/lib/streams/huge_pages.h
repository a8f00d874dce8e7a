// Transparent huge pages for the engine's large working buffers.
//
// The programs, streams and indexes of a patch or container are buffers of
// megabytes that are filled once from start to end. Filled in 4 KiB pages
// they take one page fault per page, which was most of an apply's time in a
// virtual machine; asked for 2 MiB pages they take a few hundred times fewer.
// The kernel may refuse or not support it: the buffer is then used as it is.
#ifndef QCPATCH_STREAMS_HUGE_PAGES_H_
#define QCPATCH_STREAMS_HUGE_PAGES_H_

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qcpatch {

// Buffers below this size gain nothing: no whole huge page lies inside.
constexpr size_t kHugePageAdviceMinimum = size_t{2} << 20;

// Advises the whole pages of [data, data + size) to be backed by huge pages
// when size reaches kHugePageAdviceMinimum; otherwise, or when the advice
// fails, does nothing. Call it after each allocation or reallocation, before
// the new part is first written.
void AdviseHugePages(void* data, size_t size);

// malloc of count objects of size bytes, advised as above; null when the
// product overflows or the allocation fails.
void* AllocateAdvised(size_t count, size_t size);

// A standard allocator whose large blocks get that advice, for the vectors of
// references and the like that grow to megabytes.
template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    void* data = AllocateAdvised(n, sizeof(T));
    if (data == nullptr) throw std::bad_alloc();
    return static_cast<T*>(data);
  }
  void deallocate(T* data, size_t) { std::free(data); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const HugePageAllocator<U>&) const { return false; }
};

}  // namespace qcpatch

#endif  // QCPATCH_STREAMS_HUGE_PAGES_H_
