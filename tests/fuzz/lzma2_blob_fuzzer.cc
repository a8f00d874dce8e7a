// libFuzzer target: compressed blobs. Reads blobs back to back
// from the input until one fails; checks the cursor and sink rules.
#include <cstddef>
#include <cstdint>

#include "lzma2_blob.h"
#include "streams.h"

namespace {

// Blobs declaring more than this are not attempted (the reader would reserve it).
constexpr uint32_t kMaxBlobSize = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::ByteSource source(data, size);
  qcpatch::ByteSink out;
  while (!source.Consumed()) {
    qcpatch::ByteSource peek = source;
    uint8_t property = 0;
    uint32_t declared = 0;
    if (peek.Read(&property, 1) && peek.ReadUVarint(&declared) && declared > kMaxBlobSize) break;

    const size_t remaining = source.Remaining();
    const uint64_t length = out.Length();
    if (!source.ReadLzma2Blob(&out)) {
      if (source.Remaining() != remaining || out.Length() != length) __builtin_trap();
      break;
    }
    if (out.Length() != length + declared) __builtin_trap();
    if (source.Remaining() >= remaining) __builtin_trap();  // at least the end marker
  }
  return 0;
}
