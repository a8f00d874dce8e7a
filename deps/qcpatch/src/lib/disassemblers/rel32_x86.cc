/*
 * Reads a little-endian displacement byte by byte, so alignment and host byte order never matter.
 */
#include "disassemblers/rel32_x86.h"

namespace qcpatch {

int32_t ReadDisp32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(v);
}

}  // namespace qcpatch
