// 32-bit ARM ELF executables and shared libraries (kind ELF_32_ARM), with ARM
// and Thumb-2 code mixed.
#ifndef QCPATCH_DISASSEMBLER_ELF32_ARM_H_
#define QCPATCH_DISASSEMBLER_ELF32_ARM_H_

#include <cstdint>

#include "codecs/arm_branch.h"
#include "disassemblers/disassembler_elf.h"

namespace qcpatch {

class DisassemblerElf32ARM : public DisassemblerElf {
 public:
  // A branch instruction of one of the five types of arm_branch.h.
  class TypedRVAARM : public TypedRVA {
   public:
    TypedRVAARM(uint32_t type, uint32_t rva) : TypedRVA(rva), type_(type) {}

    // Reads the instruction at bytes (OperandSize() of them) and decodes it;
    // fails for an unknown type.
    bool DecodeTarget(const uint8_t* bytes) override;
    // REL32ARM with the compressed op and the instruction bytes.
    bool EmitOperand(AsmProgram* program, uint32_t target_rva) override;
    // 2, 2, 4, 4, 4 for the types 0 ... 4; 0xFFFF for any other.
    uint16_t OperandSize() const override { return ArmBranchSize(type_); }

    uint32_t type() const { return type_; }
    uint16_t c_op() const { return c_op_; }

   private:
    uint32_t type_;
    uint16_t c_op_ = 0;
    const uint8_t* arm_op_ = nullptr;
  };

  DisassemblerElf32ARM(const void* start, size_t length)
      : DisassemblerElf(start, length, kElf32Layout) {}

  ExecutableKind Kind() const override { return EXE_ELF_32_ARM; }
  uint32_t ElfMachine() const override { return kElfMachineArm; }
  // Only R_ARM_RELATIVE entries without a symbol (r_info exactly 23).
  bool RelocationToRva(const ElfRel& rel, uint32_t* rva) const override;
  // Replaces the run of R_ARM_RELATIVE entries that matches the abs32
  // locations by a table marker, after any leading entries of other kinds.
  bool ReadRelocationSection(const ElfSection& section, AsmProgram* program) override;
  // Thumb, Thumb-2 and ARM branches whose target lies in a loadable segment.
  bool ScanRel32(const ElfSection& section) override;
};

// The branch type of the instruction at p with remaining bytes left in the
// section, or -1 when none starts there. 32-bit ARM branches are taken only
// where aligned says the position is on a 4-byte boundary of the scan.
int ArmBranchTypeAt(const uint8_t* p, uint64_t remaining, bool aligned);

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_ELF32_ARM_H_
