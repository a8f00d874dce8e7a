// Length decoding of x86 and x86-64 instructions, for walking code sections
// instruction by instruction: each step says how long the instruction is and
// where its one relative operand lies, if it has one (a rel8/rel32 branch or a
// RIP-relative disp32), so that no reference is ever taken from the middle of
// another instruction.
//
// Choices where the hardware disagrees or the bytes are odd:
// - In 64-bit mode near branches keep rel32 under a 66 prefix, as Intel
//   processors do; in 32-bit mode 66 makes them rel16, reported as kNone.
// - Opcodes undefined on every current processor (0F 04, 0F 0A, 0F 0C, 0F 24
//   to 0F 27, 0F 36, 0F 39, 0F 3B to 0F 3F, 0F 7A, 0F 7B, 0F A6, 0F A7) fail,
//   as do the ModRM forms that fault (LEA from a register, FE /2-7, FF /7,
//   C6/C7 other than /0 and XABORT/XBEGIN). The deliberate traps 0F 0B, 0F B9
//   and 0F FF decode: compilers emit them inside functions.
// - The 0F 38 and 0F 3A maps and the VEX, EVEX and XOP maps are sized by each
//   map's rule (ModRM, plus imm8 in 0F 3A, VEX/EVEX map 3 and XOP map 8, imm32
//   in XOP map A) rather than opcode by opcode.
// - VEX and EVEX after 66, F2, F3, F0 or REX fail, as they fault.
// - A 67 prefix in 64-bit mode keeps mod=00 rm=101 relative (to EIP); it is
//   reported as kRipRelative like the 64-bit form.
#ifndef QCPATCH_X86_LENGTH_DECODER_H_
#define QCPATCH_X86_LENGTH_DECODER_H_

#include <cstddef>
#include <cstdint>

#include "disassemblers/rel32_x86.h"

namespace qcpatch {

// One decoded instruction. For kNone the operand fields are 0.
struct X86Instruction {
  uint8_t length = 0;  // 1..15
  enum Relative : uint8_t { kNone, kBranch8, kBranch32, kRipRelative } relative = kNone;
  uint8_t operand_offset = 0;  // where the rel8/rel32/disp32 lies within the instruction
  uint8_t operand_size = 0;    // 1 or 4
  // Bytes after the operand: the immediate after a RIP disp32 (0, 1, 2 or 4),
  // 0 for branches. The target is the instruction's end plus the displacement.
  uint8_t tail = 0;
};

// Decodes the instruction at p, of which at most avail bytes may be read.
// False when the bytes are no valid instruction of the mode, when it would be
// longer than 15 bytes or when it needs more than avail bytes; out is then
// cleared.
bool DecodeX86Instruction(const uint8_t* p, size_t avail, X86Mode mode, X86Instruction* out);

}  // namespace qcpatch

#endif  // QCPATCH_X86_LENGTH_DECODER_H_
