// Recognition of 32-bit relative operands in x86 and x86-64 code, shared by the
// ELF, PE and Mach-O disassemblers. Each disassembler decides itself whether a
// candidate's target is plausible; the scan only proposes candidates.
#ifndef QCPATCH_REL32_X86_H_
#define QCPATCH_REL32_X86_H_

#include <cstdint>

namespace qcpatch {

enum class X86Mode {
  k32,  // E8, E9 and 0F 8x
  k64,  // also FF 15 / FF 25 and REX.W mov/lea with a RIP-relative operand
};

// The operand of the relative-operand instruction starting at p, or null when
// the bytes at p (with limit the end of the scanned range) do not start one.
const uint8_t* X86Rel32OperandAt(const uint8_t* p, const uint8_t* limit, X86Mode mode);

// The little-endian signed 32-bit value at p.
int32_t ReadDisp32(const uint8_t* p);

// Walks [begin, end) and offers every candidate operand to accept(operand),
// which returns whether the candidate is taken. A taken candidate resumes the
// scan after its operand, anything else one byte further.
template <class Accept>
void ScanX86Rel32(const uint8_t* begin, const uint8_t* end, X86Mode mode, Accept&& accept) {
  const uint8_t* p = begin;
  while (p < end) {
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
