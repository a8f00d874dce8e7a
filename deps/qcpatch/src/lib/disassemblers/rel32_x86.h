// Recognition of 32-bit relative operands in x86 and x86-64 code, shared by the
// ELF, PE and Mach-O disassemblers. Each disassembler decides itself whether a
// candidate's target is plausible; the scan only proposes candidates.
#ifndef QCPATCH_REL32_X86_H_
#define QCPATCH_REL32_X86_H_

#include <cstddef>
#include <cstdint>

namespace qcpatch {

enum class X86Mode {
  k32,  // E8, E9 and 0F 8x
  k64,  // also FF 15 / FF 25 and REX.W mov/lea with a RIP-relative operand
};

// The operand of the relative-operand instruction starting at p, or null when
// the bytes at p (with limit the end of the scanned range) do not start one.
// Inline: the scans ask at every byte of the code.
inline const uint8_t* X86Rel32OperandAt(const uint8_t* p, const uint8_t* limit, X86Mode mode) {
  if (p == nullptr || limit == nullptr || p >= limit) return nullptr;
  const ptrdiff_t available = limit - p;
  // call rel32, jmp rel32
  if (available >= 5 && (p[0] == 0xE8 || p[0] == 0xE9)) return p + 1;
  if (available < 6) return nullptr;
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
  if (available >= 7 && (p[0] == 0x48 || p[0] == 0x49) && (p[1] == 0x8B || p[1] == 0x8D) &&
      (p[2] & 0xC7) == 0x05) {
    return p + 3;
  }
  return nullptr;
}

// The little-endian signed 32-bit value at p.
int32_t ReadDisp32(const uint8_t* p);

// Which first bytes can start a candidate in either mode.
constexpr uint8_t kX86StartsIn32 = 1;
constexpr uint8_t kX86StartsIn64 = 2;
struct X86FirstByteTable {
  uint8_t flags[256];
  constexpr X86FirstByteTable() : flags() {
    flags[0xE8] = flags[0xE9] = flags[0x0F] = kX86StartsIn32 | kX86StartsIn64;
    flags[0xFF] = flags[0x48] = flags[0x49] = kX86StartsIn64;
  }
};
inline constexpr X86FirstByteTable kX86FirstBytes{};

// Walks [begin, end) and offers every candidate operand to accept(operand),
// which returns whether the candidate is taken. A taken candidate resumes the
// scan after its operand, anything else one byte further.
template <class Accept>
void ScanX86Rel32(const uint8_t* begin, const uint8_t* end, X86Mode mode, Accept&& accept) {
  const uint8_t mask = mode == X86Mode::k64 ? kX86StartsIn64 : kX86StartsIn32;
  const uint8_t* p = begin;
  while (p < end) {
    // Most bytes cannot start a candidate at all; they are passed over without
    // the full test.
    if ((kX86FirstBytes.flags[*p] & mask) == 0) {
      ++p;
      continue;
    }
    const uint8_t* operand = X86Rel32OperandAt(p, end, mode);
    if (operand != nullptr && accept(operand)) {
      p = operand + 4;
      continue;
    }
    ++p;
  }
}

}  // namespace qcpatch

#endif  // QCPATCH_REL32_X86_H_
