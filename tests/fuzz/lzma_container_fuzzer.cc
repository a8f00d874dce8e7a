// Unpacks arbitrary bytes as an LZMA2 file container, plain or preprocessed,
// without files. Seeds: the reference containers and small preprocessed ones.
#include <cstddef>
#include <cstdint>

#include <qcpatch/lzma_container.h>
#include <qcpatch/streams.h>

#include "streams/checksum.h"

namespace {

// The limit the updater passes: the file's signed size. Declared sizes are not
// filtered: the reader must not believe them.
constexpr uint64_t kLimit = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::ByteSource peek(data, size);
  uint32_t magic = 0, crc = 0;
  peek.ReadUVarint(&magic);
  peek.ReadUVarint(&crc);
  qcpatch::ByteSink out;
  if (qcpatch::UnpackLzmaBuffer(data, size, &out, kLimit)) {
    // Success means a verified result within the limit: nothing else may come out.
    if (qcpatch::Checksum(out.Data(), static_cast<size_t>(out.Length())) != crc) __builtin_trap();
    if (out.Length() > kLimit) __builtin_trap();
  }
  return 0;
}
