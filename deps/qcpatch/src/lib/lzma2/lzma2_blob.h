// The engine's compressed blob: one LZMA2 dictionary property
// byte, the declared uncompressed size (WriteSize / unsigned varint), then a raw
// LZMA2 chunk stream ending with the end marker. Blobs can follow one another in
// one source with nothing between them.
#ifndef QCPATCH_LZMA2_BLOB_H_
#define QCPATCH_LZMA2_BLOB_H_

#include <cstddef>
#include <cstdint>

#include <qcpatch/streams.h>

namespace qcpatch {

// Compresses n bytes at level 9 and appends the blob to out. Failures log at
// ERROR ("Error Lzma2Enc_SetProps", "Error Lzma2Enc_Encode"), which is also
// the reason the calling entry point hands back, and return false.
bool WriteLzma2Blob(const uint8_t* data, size_t n, ByteSink* out);
// The same for all remaining bytes of source (the source's cursor is not moved).
bool WriteLzma2Blob(const ByteSource& source, ByteSink* out);

// Reads one blob at source's cursor and appends the decoded bytes to out. On
// success the source advances by exactly the blob's bytes. On failure logs at
// ERROR (and gives the calling entry point as its reason) one of "Error read
// LZMA2 properties", "Error read LZMA2 unpack size", "unable to allocate sink
// space", "Error uncompressing data <code>", returns false, leaves the cursor
// where it was and out at its old length.
//
// The declared size is not believed: a blob declaring more than max_output
// bytes fails before anything is allocated ("LZMA2 unpack size of <n> bytes
// exceeds the limit of <max_output> bytes"), and out grows with what the
// stream really decodes to instead of taking the declared size up front.
bool ReadLzma2Blob(ByteSource* source, ByteSink* out, uint64_t max_output);
inline bool ReadLzma2Blob(ByteSource* source, ByteSink* out) {
  return ReadLzma2Blob(source, out, kNoOutputLimit);
}

// The size a blob at source's cursor declares, without moving the cursor;
// false when the property byte or the size cannot be read.
bool PeekLzma2BlobSize(const ByteSource& source, uint32_t* size);

}  // namespace qcpatch

#endif  // QCPATCH_LZMA2_BLOB_H_
