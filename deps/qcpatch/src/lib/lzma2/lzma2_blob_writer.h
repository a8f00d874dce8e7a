// Compressed blobs (lzma2_blob.h) for producers that hold other large buffers
// while they compress: the encoder's memory grows about elevenfold with its
// dictionary, so these cap it.
#ifndef QCPATCH_LZMA2_BLOB_WRITER_H_
#define QCPATCH_LZMA2_BLOB_WRITER_H_

#include <cstddef>
#include <cstdint>

#include <qcpatch/streams.h>

namespace qcpatch {

// Dictionary of a patch body: the differences in it hold their similar bytes
// close together, so matches further back than this gain nothing measurable
// (libcrypto x86-64: 126527 bytes with the whole body as dictionary, 126185
// with 2 MB, 125943 with 256 KiB; libcurl x86-64: 23617 with 2 MB, 23606 with
// 256 KiB) while the encoder shrinks from about 110 MB to 4 MB, which is most
// of the producer's memory on small files.
constexpr uint32_t kPatchBodyDictionary = 256u << 10;

// Match length at which the encoder stops looking for a better one in the body
// of a patch with transformations (level 9 has 64). Such a body is mostly
// difference bytes, zero with sparse changes, whose best coding takes long
// matches: 273 makes the benchmark's patches 3 % (python-x86_64) to 14 %
// (libc-i386) smaller, about 9 % in the geometric mean, for about three times
// the compression time (libcrypto-x86_64: 0.5 -> 1.3 s of about 3 s).
constexpr uint32_t kPatchBodyNiceLength = 273;

// Like WriteLzma2Blob (the same stream, announcing the level-9 dictionary that
// every reader expects) but encoding with a dictionary of at most dictionary
// bytes and, when nice_length is not 0, looking for a longer match until one
// of that length is found (level 9: 64; at most 273), among more candidates. Failures log at ERROR like WriteLzma2Blob and return false, leaving
// out at its old length.
bool WriteLzma2BlobWithDictionary(const uint8_t* data, size_t n, uint32_t dictionary,
                                  uint32_t nice_length, ByteSink* out);

// The length of a fast compression of n bytes (a low preset with the same
// dictionary cap): a quick upper estimate of what WriteLzma2BlobWithDictionary
// makes of them, at a fraction of its time. 0 when the encoder fails.
uint64_t EstimateLzma2BlobLength(const uint8_t* data, size_t n, uint32_t dictionary);

}  // namespace qcpatch

#endif  // QCPATCH_LZMA2_BLOB_WRITER_H_
