// Decodes an instruction at every offset of arbitrary bytes, in both modes,
// and checks what every caller relies on: a length of 1 to 15 bytes within
// what was available, a relative operand that lies inside the instruction
// (right before its immediate, which ends it), cleared fields when there is
// no operand or no instruction, and the same answer when exactly the
// instruction's bytes are available but none when one byte fewer is.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "disassemblers/x86_length_decoder.h"

namespace {

using qcpatch::X86Instruction;

bool Cleared(const X86Instruction& in) {
  return in.length == 0 && in.relative == X86Instruction::kNone && in.operand_offset == 0 &&
         in.operand_size == 0 && in.tail == 0;
}

bool Same(const X86Instruction& a, const X86Instruction& b) {
  return a.length == b.length && a.relative == b.relative &&
         a.operand_offset == b.operand_offset && a.operand_size == b.operand_size &&
         a.tail == b.tail;
}

bool OperandIsWellPlaced(const X86Instruction& in) {
  switch (in.relative) {
    case X86Instruction::kNone:
      return in.operand_offset == 0 && in.operand_size == 0 && in.tail == 0;
    case X86Instruction::kBranch8:
      return in.operand_size == 1 && in.tail == 0 && in.operand_offset >= 1 &&
             in.operand_offset + 1 == in.length;
    case X86Instruction::kBranch32:
      return in.operand_size == 4 && in.tail == 0 && in.operand_offset >= 1 &&
             in.operand_offset + 4 == in.length;
    case X86Instruction::kRipRelative:
      return in.operand_size == 4 && (in.tail == 0 || in.tail == 1 || in.tail == 2 || in.tail == 4) &&
             in.operand_offset >= 2 && in.operand_offset + 4 + in.tail == in.length;
  }
  return false;
}

void CheckAt(const uint8_t* p, size_t avail, qcpatch::X86Mode mode) {
  X86Instruction in;
  in.length = 99;  // a failure must clear what was there
  if (!qcpatch::DecodeX86Instruction(p, avail, mode, &in)) {
    if (!Cleared(in)) __builtin_trap();
    return;
  }
  if (in.length < 1 || in.length > 15 || in.length > avail) __builtin_trap();
  if (!OperandIsWellPlaced(in)) __builtin_trap();

  // Exactly the instruction's bytes, in a buffer of their own so that a read
  // past them is caught.
  std::vector<uint8_t> exact(p, p + in.length);
  X86Instruction again;
  if (!qcpatch::DecodeX86Instruction(exact.data(), exact.size(), mode, &again) ||
      !Same(in, again))
    __builtin_trap();
  std::vector<uint8_t> short_by_one(p, p + in.length - 1);
  X86Instruction cut;
  if (qcpatch::DecodeX86Instruction(short_by_one.data(), short_by_one.size(), mode, &cut))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  X86Instruction none;
  if (qcpatch::DecodeX86Instruction(nullptr, 15, qcpatch::X86Mode::k64, &none)) __builtin_trap();
  for (size_t i = 0; i < size; ++i) {
    CheckAt(data + i, size - i, qcpatch::X86Mode::k32);
    CheckAt(data + i, size - i, qcpatch::X86Mode::k64);
  }
  return 0;
}
