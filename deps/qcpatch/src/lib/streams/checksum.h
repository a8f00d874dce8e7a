// The engine checksum: CRC-32 of IEEE 802.3 (reflected polynomial
// 0xEDB88320, preset 0xFFFFFFFF) without the final inversion, i.e. the bitwise
// complement of the ordinary CRC-32. "abc" -> 0xCADBBE3D; no bytes -> 0xFFFFFFFF.
#ifndef QCPATCH_CHECKSUM_H_
#define QCPATCH_CHECKSUM_H_

#include <cstddef>
#include <cstdint>

namespace qcpatch {

uint32_t Checksum(const void* data, size_t n);

}  // namespace qcpatch

#endif  // QCPATCH_CHECKSUM_H_
