#include "rel32_x86.h"

#include <cstddef>

namespace qcpatch {

namespace {

bool HasBytes(const uint8_t* p, const uint8_t* limit, ptrdiff_t n) { return limit - p >= n; }

}  // namespace

int32_t ReadDisp32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

const uint8_t* X86Rel32OperandAt(const uint8_t* p, const uint8_t* limit, X86Mode mode) {
  if (p == nullptr || limit == nullptr || p >= limit) return nullptr;
  // call rel32, jmp rel32
  if (HasBytes(p, limit, 5) && (p[0] == 0xE8 || p[0] == 0xE9)) return p + 1;
  if (!HasBytes(p, limit, 6)) return nullptr;
  // Jcc rel32; the parity jumps JP/JNP are almost never real branches in
  // compiled code, so their bytes are far more likely data.
  if (p[0] == 0x0F && (p[1] & 0xF0) == 0x80) {
    if (p[1] == 0x8A || p[1] == 0x8B) return nullptr;
    return p + 2;
  }
  if (mode != X86Mode::k64) return nullptr;
  // call/jmp through a RIP-relative slot.
  if (p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25)) return p + 2;
  // REX.W(B) mov/lea reg, [rip + disp32].
  if (HasBytes(p, limit, 7) && (p[0] == 0x48 || p[0] == 0x49) && (p[1] == 0x8B || p[1] == 0x8D) &&
      (p[2] & 0xC7) == 0x05) {
    return p + 3;
  }
  return nullptr;
}

}  // namespace qcpatch
