// libFuzzer target: stream sets. Parses the input as a set, then
// pulls nested sets out of it again and again and reads varints and compressed
// blobs from every stream it reaches. Nothing may read outside the input.
#include <cstddef>
#include <cstdint>

#include <qcpatch/streams.h>

#include "lzma2/lzma2_blob.h"

namespace {

// The limit the engine's callers pass for a blob (the updater: a signed size).
constexpr uint64_t kBlobLimit = 1u << 24;

void ReadStream(qcpatch::ByteSource stream, int depth) {
  // Alternate between the readers; each failure must leave the cursor alone.
  for (int step = 0; step < 64 && !stream.Consumed(); ++step) {
    const size_t before = stream.Remaining();
    bool ok = false;
    switch ((step + depth) % 4) {
      case 0: {
        uint32_t u = 0;
        ok = stream.ReadUVarint(&u);
        break;
      }
      case 1: {
        int32_t s = 0;
        ok = stream.ReadSVarint(&s);
        break;
      }
      case 2: {
        qcpatch::ByteSink out;
        ok = stream.ReadLzma2Blob(&out, kBlobLimit);
        if (ok) {
          // The decoded bytes may themselves hold a set.
          qcpatch::ByteSourceSet inner;
          if (depth < 2 && inner.ParseSet(out.Data(), out.Length())) {
            for (size_t i = 0; i < inner.Count(); ++i) ReadStream(*inner.Stream(i), depth + 1);
          }
        }
        break;
      }
      default: {
        uint8_t buffer[3];
        ok = stream.Read(buffer, sizeof(buffer));
        break;
      }
    }
    if (!ok && stream.Remaining() != before) __builtin_trap();
    if (!ok) stream.Skip(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::ByteSourceSet set;
  if (!set.ParseSet(data, size)) {
    if (set.Count() != 0) __builtin_trap();
    return 0;
  }
  if (set.Count() > qcpatch::kStreamsInSet) __builtin_trap();

  // Nested sets, as many as stream 0 describes.
  for (int n = 0; n < 32; ++n) {
    qcpatch::ByteSourceSet nested;
    if (!set.ExtractNested(&nested)) break;
    for (size_t i = 0; i < nested.Count(); ++i) {
      qcpatch::ByteSource* stream = nested.Stream(i);
      // Streams beyond the extracted count stay empty (null range).
      if (stream->Remaining() != 0 && (stream->Current() < data || stream->End() > data + size)) {
        __builtin_trap();
      }
      ReadStream(*stream, 1);
    }
  }
  for (size_t i = 0; i < set.Count(); ++i) ReadStream(*set.Stream(i), 0);
  (void)set.AllConsumed();
  return 0;
}
