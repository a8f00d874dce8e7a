// Codec for the relative offsets of ARM and Thumb-2 branches.
//
// A branch is split into a compressed op (c_op: the opcode bits, with the
// branch type in its high four bits as 0x1000 * (type + 1)) and a target
// relative to the instruction's rva. The disassembler decodes, the assembler
// encodes; both must agree bit for bit because c_op is stored in encoded
// programs.
//
// The instruction value v is read from the bytes as follows: types 0 and 1 one
// little-endian halfword, type 2 one little-endian word, types 3 and 4 the
// first halfword in the high 16 bits and the second one in the low 16 bits.
#ifndef QCPATCH_ARM_BRANCH_H_
#define QCPATCH_ARM_BRANCH_H_

#include <cstddef>
#include <cstdint>

namespace qcpatch {

enum ArmBranchType : uint32_t {
  ARM_OFF8 = 0,   // Thumb 16-bit conditional branch
  ARM_OFF11 = 1,  // Thumb 16-bit branch
  ARM_OFF24 = 2,  // ARM B/BL
  ARM_OFF25 = 3,  // Thumb-2 BL, BLX, B.W
  ARM_OFF21 = 4,  // Thumb-2 conditional B.W
};

constexpr uint32_t kArmBranchTypes = 5;

// Size in bytes of an instruction of the type: 2, 2, 4, 4, 4; 0xFFFF for an
// unknown type.
uint16_t ArmBranchSize(uint32_t type);

// Reads the instruction value v of the type from bytes (at least
// ArmBranchSize(type) of them). Fails for an unknown type or a null pointer.
bool ReadArmBranchValue(uint32_t type, const uint8_t* bytes, size_t available, uint32_t* value);

// Stores v as the instruction bytes: the low halfword for types 0 and 1, the
// word for type 2, and for types 3 and 4 the first (high) halfword at the lower
// address. out must hold ArmBranchSize(type) bytes.
bool StoreArmBranchValue(uint32_t type, uint32_t value, uint8_t* out);

// Splits v into c_op and the target relative to the instruction's rva (the rva
// matters only for type 3, where BLX targets are word aligned).
bool DecodeArmBranch(uint32_t type, uint32_t value, uint32_t rva, uint16_t* c_op,
                     int32_t* target);

// Rebuilds v from c_op and the relative target (target rva - instruction rva).
bool EncodeArmBranch(uint32_t type, uint16_t c_op, int32_t target, uint32_t* value);

}  // namespace qcpatch

#endif  // QCPATCH_ARM_BRANCH_H_
