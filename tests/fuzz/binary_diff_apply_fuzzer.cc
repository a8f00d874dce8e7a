// Applies arbitrary bytes as a difference, headed and headerless, over a small
// fixed old buffer. The first byte picks the form (bit 7) and how much of the old
// buffer is visible (low bits), so runs that reach past the old bytes are tried
// against several old sizes. The seeds in the corpus are reference differences
// with this selector byte put in front.
#include <cstddef>
#include <cstdint>

#include <qcpatch/binary_diff.h>
#include <qcpatch/streams.h>

namespace {

const uint8_t kOld[64] = {
    0x01, 0x02, 0x03, 0x04, 'Q',  'C',  'D',  'I',  'F',  'F',  '1',  '0',  0x00, 0xFF, 0x7F, 0x80,
    't',  'e',  'x',  't',  ' ',  'o',  'f',  ' ',  't',  'h',  'e',  ' ',  'o',  'l',  'd',  '\n',
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
    0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF, 0x55, 0xAA, 0x55, 0xAA, 0x01, 0x02, 0x03, 0x04,
};

// The limit a caller passes (the updater: the target's signed size).
constexpr uint64_t kLimit = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool headed = (data[0] & 0x80) == 0;
  const uint64_t oldSize = data[0] & 0x3F;
  // A copy of exactly the visible old bytes, so a read past them is caught.
  uint8_t* old = oldSize ? new uint8_t[oldSize] : nullptr;
  for (uint64_t i = 0; i < oldSize; ++i) old[i] = kOld[i];

  qcpatch::ByteSource patch(data + 1, size - 1);
  qcpatch::ByteSink out;
  if (qcpatch::ApplyBinaryDiff(old, oldSize, &patch, &out, headed, kLimit) &&
      out.Length() > kLimit) {
    __builtin_trap();
  }
  delete[] old;
  return 0;
}
