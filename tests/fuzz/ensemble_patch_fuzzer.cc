// Applies arbitrary ensemble patches to arbitrary old files.
//
// Input: one mode byte, the old file's length (two bytes, little-endian), the
// old file, then the rest.
//   mode bit 0 clear: the rest is the patch as it is.
//   mode bit 0 set:   the rest is the patch body (the stream set). The target
//                     builds the header around it with the old file's real
//                     checksum and stores the body in uncompressed LZMA2 chunks,
//                     so that mutations reach the transformations instead of
//                     dying in the checksum or the compressed data. Bit 1
//                     picks the second format's version; the other mode bits
//                     give the size prediction.
// The seeds are patches made by the producer for small executables, of both
// formats, in both forms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <qcpatch/ensemble_patch.h>
#include <qcpatch/streams.h>

#include "streams/checksum.h"

namespace {

// A raw LZMA2 stream of uncompressed chunks (control 1 resets the dictionary,
// 2 continues; each chunk holds at most 64 KiB) and the end marker.
void AppendStoredBlob(const uint8_t* data, size_t n, qcpatch::ByteSink* out) {
  const uint8_t dictionary_property = 0;
  out->Write(&dictionary_property, 1);
  out->WriteSize(n);
  bool first = true;
  while (n > 0) {
    const size_t chunk = std::min<size_t>(n, 0x10000);
    const uint8_t head[3] = {static_cast<uint8_t>(first ? 1 : 2),
                             static_cast<uint8_t>((chunk - 1) >> 8),
                             static_cast<uint8_t>(chunk - 1)};
    out->Write(head, sizeof head);
    out->Write(data, chunk);
    data += chunk;
    n -= chunk;
    first = false;
  }
  const uint8_t end = 0;
  out->Write(&end, 1);
}

// The limit the updater passes: the new file's signed size.
constexpr uint64_t kLimit = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const size_t old_size = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  // A copy of exactly the old bytes, so a read past them is caught.
  std::vector<uint8_t> old(data + 3, data + 3 + old_size);
  const uint8_t* rest = data + 3 + old_size;
  const size_t rest_size = size - 3 - old_size;

  qcpatch::ByteSink patch;
  if (mode & 1) {
    patch.WriteUVarint(qcpatch::kEnsemblePatchMagic);
    patch.WriteUVarint((mode & 2) ? qcpatch::kEnsemblePatchVersion2
                                   : qcpatch::kEnsemblePatchVersion);
    patch.WriteUVarint(qcpatch::Checksum(old.data(), old.size()));
    patch.WriteUVarint(0);
    patch.WriteUVarint(static_cast<uint32_t>(mode >> 2) * 4096);
    AppendStoredBlob(rest, rest_size, &patch);
  } else {
    patch.Write(rest, rest_size);
  }
  std::vector<uint8_t> patch_bytes(patch.Data(), patch.Data() + patch.Length());

  qcpatch::ByteSink out;
  if (qcpatch::ApplyEnsemblePatch(old.data(), old.size(), patch_bytes.data(), patch_bytes.size(),
                                 &out, kLimit) == 1 &&
      out.Length() > kLimit) {
    __builtin_trap();
  }
  return 0;
}
