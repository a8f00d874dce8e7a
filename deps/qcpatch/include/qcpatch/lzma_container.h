// The LZMA2 file container: one whole file compressed with LZMA2, optionally
// after each executable inside it was replaced by its encoded program.
//
// Layout (unsigned varints): magic 132781929, crc of the unpacked file,
// directive, then one compressed blob; bytes after the blob are ignored.
//   directive 1 (plain):        the blob holds the unpacked file.
//   directive 2 (dis_and_diff): the blob holds a stream set of N >= 2 streams:
//     streams 0 .. N-2 each a serialised ten-stream set with one encoded
//     program, stream N-1 a headerless difference from the concatenated
//     assembled programs to the unpacked file.
// The element list (offsets, sizes, kinds) is not stored; the unpacker needs
// only the programs and the difference.
//
// Failures are logged at ERROR (warnings and "detected " lines at WARNING and
// DEBUG) through qclog with an empty channel, and handed to the caller through
// the optional reason (engine_status.h): the outermost step first, e.g.
// "could not decompress file: Error uncompressing data 1". Nothing throws.
#ifndef QCPATCH_LZMA_CONTAINER_H_
#define QCPATCH_LZMA_CONTAINER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <qcpatch/file_replacement.h>
#include <qcpatch/streams.h>

namespace qcpatch {

// Varint bytes E9 AE A8 3F.
constexpr uint32_t kLzmaContainerMagic = 132781929;

enum LzmaDirective : uint32_t {
  kLzmaPlain = 1,
  kLzmaDisAndDiff = 2,
};

// Unpacks the container at input_path and writes the file to output_path, but
// only after its crc was verified: the bytes go to a temporary file beside the
// target, which is renamed over it. On failure the target is left untouched.
// An existing target keeps its permission bits. A container whose file would
// be larger than max_output bytes fails before that much is allocated (the
// blob's or the difference's limit line, then "could not decompress file" or
// "could not apply diff"); the updater passes the file's signed size.
// sync: when the file's content reaches the disk (see file_replacement.h).
bool UnpackLzmaFile(const char* input_path, const char* output_path,
                    uint64_t max_output = kNoOutputLimit, std::string* reason = nullptr,
                    Sync sync = Sync::kNow);

// The parser behind UnpackLzmaFile, over a container held in memory: appends
// the verified unpacked file to out (pass an empty sink). Logs the same
// messages; on failure out's contents are to be discarded.
bool UnpackLzmaBuffer(const uint8_t* data, size_t size, ByteSink* out,
                      uint64_t max_output = kNoOutputLimit, std::string* reason = nullptr);

// The same for bytes that nobody has authenticated yet: only a plain container
// (directive 1) is accepted, and any other is refused from its header, before
// an encoded program is parsed, assembled or a difference applied to it.
bool UnpackPlainLzmaBuffer(const uint8_t* data, size_t size, ByteSink* out,
                           uint64_t max_output = kNoOutputLimit, std::string* reason = nullptr);

// Packs input_path into a container at output_path. With preprocess, the
// executables found in the input are stored as encoded programs (directive 2)
// when that makes the container smaller; when none is found, encoding fails or
// the plain container is not larger, the container is plain. Nothing is
// written on failure. An empty input cannot be mapped and so fails.
bool PackLzmaFile(const char* input_path, const char* output_path, bool preprocess,
                  std::string* reason = nullptr);

// The producer behind PackLzmaFile, over bytes in memory (empty input allowed):
// appends the container to out (pass an empty sink).
bool PackLzmaBuffer(const uint8_t* data, size_t size, bool preprocess, ByteSink* out,
                    std::string* reason = nullptr);

// Like PackLzmaBuffer with preprocess, but keeps the preprocessed container
// whatever its size (for tests and diagnosis of that form).
bool PackLzmaBufferPreprocessed(const uint8_t* data, size_t size, ByteSink* out,
                                std::string* reason = nullptr);

}  // namespace qcpatch

#endif  // QCPATCH_LZMA_CONTAINER_H_
