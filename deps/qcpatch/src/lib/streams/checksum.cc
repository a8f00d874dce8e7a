// The engine checksum.
#include "streams/checksum.h"

#include <zlib.h>

#include <limits>

namespace qcpatch {

uint32_t Checksum(const void* data, size_t n) {
  // zlib's crc32 is the ordinary CRC-32 (preset and final inversion); the
  // engine's value is its complement.
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* bytes = static_cast<const Bytef*>(data);
  if (bytes == nullptr) n = 0;
  constexpr size_t kChunk = std::numeric_limits<uInt>::max() & ~static_cast<size_t>(0xFFFF);
  while (n != 0) {
    const size_t part = n < kChunk ? n : kChunk;
    crc = crc32(crc, bytes, static_cast<uInt>(part));
    bytes += part;
    n -= part;
  }
  return static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
}

}  // namespace qcpatch
