/*
 * Converts ARM and Thumb branch instructions between raw bytes, a 32-bit instruction value, and a
 * compressed op plus a pc-relative target. Read and Store move between bytes and the value, using
 * a halfword order that depends on the type. Decode splits the value and Encode rebuilds it, so
 * for each type the two must be exact inverses. That includes the pc offset each type adds (4 for
 * Thumb, 8 for ARM) and, for type 3, the BLX adjustment carried in c_op bits 8 to 11.
 */
#include "codecs/arm_branch.h"

namespace qcpatch {
namespace {

// x sign-extended from bit n.
int32_t SignExtend(uint32_t x, int n) {
  uint32_t sign = 1u << n;
  uint32_t low = x & ((sign << 1) - 1);
  // Flipping the sign bit and then subtracting it borrows through the upper bits when the bit was
  // set. For example, SignExtend(0x1FC, 8) keeps 0x1FC, XOR gives 0xFC, and minus 0x100 gives -4.
  return static_cast<int32_t>((low ^ sign) - sign);
}

uint32_t Bit(uint32_t x, int n) { return (x >> n) & 1u; }

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

uint16_t ArmBranchSize(uint32_t type) {
  switch (type) {
    case ARM_OFF8:
    case ARM_OFF11:
      return 2;
    case ARM_OFF24:
    case ARM_OFF25:
    case ARM_OFF21:
      return 4;
    default:
      return 0xFFFF;
  }
}

bool ReadArmBranchValue(uint32_t type, const uint8_t* bytes, size_t available, uint32_t* value) {
  if (bytes == nullptr || value == nullptr || type >= kArmBranchTypes) return false;
  if (available < ArmBranchSize(type)) return false;
  if (type == ARM_OFF8 || type == ARM_OFF11) {
    *value = Load16(bytes);
  } else if (type == ARM_OFF24) {
    *value = Load16(bytes) | (static_cast<uint32_t>(Load16(bytes + 2)) << 16);
  } else {
    // Thumb-2 stores the halfword with the opcode first.
    *value = (static_cast<uint32_t>(Load16(bytes)) << 16) | Load16(bytes + 2);
  }
  return true;
}

bool StoreArmBranchValue(uint32_t type, uint32_t value, uint8_t* out) {
  if (out == nullptr || type >= kArmBranchTypes) return false;
  if (type == ARM_OFF8 || type == ARM_OFF11) {
    Store16(out, value);
  } else if (type == ARM_OFF24) {
    Store16(out, value);
    Store16(out + 2, value >> 16);
  } else {
    Store16(out, value >> 16);
    Store16(out + 2, value);
  }
  return true;
}

bool DecodeArmBranch(uint32_t type, uint32_t v, uint32_t rva, uint16_t* c_op, int32_t* target) {
  if (c_op == nullptr || target == nullptr) return false;
  uint32_t op = 0;
  uint32_t t = 0;
  switch (type) {
    case ARM_OFF8:
      op = (v >> 8) | 0x1000;
      // The immediate is in halfwords and the Thumb pc reads 4 ahead. For v = 0xD0FE, op is 0x10D0
      // and 0x1FC sign-extends to -4, so the target is 0.
      t = static_cast<uint32_t>(SignExtend((v & 0xFF) << 1, 8)) + 4;
      break;
    case ARM_OFF11:
      op = (v >> 11) | 0x2000;
      t = static_cast<uint32_t>(SignExtend((v & 0x7FF) << 1, 11)) + 4;
      break;
    case ARM_OFF24:
      op = (v >> 24) | 0x3000;
      t = static_cast<uint32_t>(SignExtend((v & 0xFFFFFF) << 2, 25)) + 8;
      break;
    case ARM_OFF25: {
      uint32_t s = Bit(v, 26);
      // The byte offset is rebuilt from imm11 (times 2), the 10 bits at 16..25 (moved to 12..21)
      // and S at bit 24. Bits 23 and 22 come from bits 13 and 11, each XORed with S and inverted.
      uint32_t base = ((v & 0x7FF) << 1) | ((v & 0x3FF0000) >> 4) | (s << 24) |
                      ((Bit(v, 13) ^ s ^ 1) << 23) | ((Bit(v, 11) ^ s ^ 1) << 22);
      // BLX targets are word aligned, so the pc offset depends on the rva.
      uint32_t adjustment = 4;
      uint32_t flag = 0x400;
      bool blx = Bit(v, 14) == 1 && Bit(v, 12) == 0;
      if (blx && (rva & 3) != 0) {
        adjustment = 2;
        flag = 0x200;
      }
      t = static_cast<uint32_t>(SignExtend(base, 24)) + adjustment;
      // Bits 8..11 carry the pc adjustment (0x400 for 4, 0x200 for 2), so Encode can subtract it
      // again without knowing the rva.
      op = 0x4000 | flag | ((v >> 24) & 0xF8) | (Bit(v, 15) << 2) | (Bit(v, 14) << 1) | Bit(v, 12);
      break;
    }
    case ARM_OFF21: {
      uint32_t s = Bit(v, 26);
      uint32_t offset = ((v & 0x3F0000) >> 4) | ((v & 0x7FF) << 1) | (s << 20) |
                        (Bit(v, 13) << 19) | (Bit(v, 11) << 18);
      op = ((v & 0x3C00000) >> 22) | 0x5000;
      t = static_cast<uint32_t>(SignExtend(offset, 20)) + 4;
      break;
    }
    default:
      return false;
  }
  *c_op = static_cast<uint16_t>(op);
  *target = static_cast<int32_t>(t);
  return true;
}

bool EncodeArmBranch(uint32_t type, uint16_t c_op, int32_t target, uint32_t* value) {
  if (value == nullptr) return false;
  // Unsigned arithmetic: the offsets wrap like the 32-bit fields they fill.
  uint32_t t = static_cast<uint32_t>(target);
  uint32_t op = c_op;
  switch (type) {
    case ARM_OFF8:
      *value = (((t - 4) >> 1) & 0xFF) | ((op & 0xFFF) << 8);
      return true;
    case ARM_OFF11:
      *value = (((t - 4) >> 1) & 0x7FF) | ((op & 0xFFF) << 11);
      return true;
    case ARM_OFF24:
      *value = (((t - 8) >> 2) & 0xFFFFFF) | (op << 24);
      return true;
    case ARM_OFF25: {
      // (op & 0xF00) >> 8 turns the flag back into the adjustment: 0x400 gives 4, and 0x200 gives
      // 2.
      uint32_t x = t - ((op & 0xF00) >> 8);
      uint32_t s = Bit(x, 24);
      *value = ((op & 2) << 13) | ((op & 1) << 12) | ((op & 4) << 13) | ((op & 0xF8) << 24) |
               ((x & 0xFFE) >> 1) | ((x & 0x3FF000) << 4) | (s << 26) |
               ((Bit(x, 22) ^ s ^ 1) << 11) | ((Bit(x, 23) ^ s ^ 1) << 13);
      return true;
    }
    case ARM_OFF21: {
      uint32_t x = t - 4;
      *value = ((x & 0xFFE) >> 1) | ((op & 0xF) << 22) | 0xF0008000u | ((x & 0x3F000) << 4) |
               (Bit(x, 20) << 26) | (Bit(x, 18) << 11) | (Bit(x, 19) << 13);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qcpatch
