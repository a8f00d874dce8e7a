// The allocator the engine hands to liblzma: its dictionaries and match
// finder tables are megabytes that each stream touches page by page, so they
// get the huge page advice of the engine's other large buffers.
#ifndef QCPATCH_LZMA2_LZMA2_ALLOCATOR_H_
#define QCPATCH_LZMA2_LZMA2_ALLOCATOR_H_

#include <lzma.h>

namespace qcpatch {

// One allocator for every stream; it holds no state.
const lzma_allocator* Lzma2Allocator();

}  // namespace qcpatch

#endif  // QCPATCH_LZMA2_LZMA2_ALLOCATOR_H_
