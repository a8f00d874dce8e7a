// libFuzzer target: compressed blobs. Reads blobs back to back
// from the input until one fails; checks the cursor and sink rules and the
// output limit. Declared sizes are not filtered: the reader must not believe
// them, and the fuzzer's memory limit catches one that does.
#include <cstddef>
#include <cstdint>

#include <qcpatch/streams.h>

#include "lzma2/lzma2_blob.h"

namespace {

// The limit a caller passes (the updater: the file's signed size).
constexpr uint64_t kLimit = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::ByteSource source(data, size);
  qcpatch::ByteSink out;
  while (!source.Consumed()) {
    uint32_t declared = 0;
    const bool readable = qcpatch::PeekLzma2BlobSize(source, &declared);

    const size_t remaining = source.Remaining();
    const uint64_t length = out.Length();
    if (!source.ReadLzma2Blob(&out, kLimit)) {
      if (source.Remaining() != remaining) __builtin_trap();
      if (!out.IsFailed() && out.Length() != length) __builtin_trap();
      break;
    }
    if (!readable || declared > kLimit) __builtin_trap();
    if (out.Length() != length + declared) __builtin_trap();
    if (source.Remaining() >= remaining) __builtin_trap();  // at least the end marker
  }
  return 0;
}
