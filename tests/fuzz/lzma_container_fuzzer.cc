// Unpacks arbitrary bytes as an LZMA2 file container, plain or preprocessed,
// without files. Seeds: the reference containers and small preprocessed ones.
#include <cstddef>
#include <cstdint>

#include "checksum.h"
#include "lzma_container.h"
#include "streams.h"

namespace {

// Containers whose blob declares more than this are not attempted: the reader
// reserves the declared size up front, which is not what is being tested here.
constexpr uint32_t kMaxDeclared = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qcpatch::ByteSource peek(data, size);
  uint32_t magic = 0, crc = 0, directive = 0, declared = 0;
  uint8_t property = 0;
  if (peek.ReadUVarint(&magic) && peek.ReadUVarint(&crc) && peek.ReadUVarint(&directive) &&
      peek.Read(&property, 1) && peek.ReadUVarint(&declared) && declared > kMaxDeclared) {
    return 0;
  }
  qcpatch::ByteSink out;
  if (qcpatch::UnpackLzmaBuffer(data, size, &out)) {
    // Success means a verified result: nothing else may come out.
    if (qcpatch::Checksum(out.Data(), static_cast<size_t>(out.Length())) != crc) __builtin_trap();
  }
  return 0;
}
