/*
 * Routes liblzma's allocations through AllocateAdvised and frees them with std::free, behind one
 * constant allocator that ignores its opaque pointer.
 */
#include "lzma2/lzma2_allocator.h"

#include <cstdlib>

#include "streams/huge_pages.h"

namespace qcpatch {
namespace {

void* Allocate(void*, size_t count, size_t size) { return AllocateAdvised(count, size); }

void Free(void*, void* data) { std::free(data); }

const lzma_allocator kAllocator = {Allocate, Free, nullptr};

}  // namespace

const lzma_allocator* Lzma2Allocator() { return &kAllocator; }

}  // namespace qcpatch
