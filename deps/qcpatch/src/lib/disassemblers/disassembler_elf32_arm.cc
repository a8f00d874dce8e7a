/*
 * Recognises Thumb, Thumb-2 and ARM branches in 32-bit ARM ELF sections, and handles
 * R_ARM_RELATIVE relocation sections. ScanRel32 steps through a section a halfword at a time,
 * classifies each position with BranchTypeAt, and records decoded branches with valid targets as
 * rel32 locations of the image. TypedRVAARM decodes one such branch and emits it into the program.
 * ReadRelocationSection replaces a run of entries that matches the abs32 locations by a table
 * marker and copies everything else as bytes.
 */
#include "disassemblers/disassembler_elf32_arm.h"

#include <new>
#include <vector>

#include "programs/asm_program.h"

namespace qcpatch {

namespace {

uint32_t Load16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }

// ArmBranchTypeAt for a non-null p; inlined into the scan, which asks at every
// halfword of the code.
inline int BranchTypeAt(const uint8_t* p, uint64_t remaining, bool aligned) {
  if (remaining >= 3) {
    const uint32_t h = Load16(p);
    // A halfword 0xDxxx classifies as OFF8, and 0xE000 to 0xE7FF as OFF11.
    if ((h & 0xF000) == 0xD000) return ARM_OFF8;
    if ((h & 0xF800) == 0xE000) return ARM_OFF11;
  }
  if (remaining < 5) return -1;
  const uint32_t g = Load16(p);
  const uint32_t f = Load16(p + 2);
  // A first halfword in 0xF000 to 0xF7FF with bit 15 set in the second is a 32-bit Thumb branch.
  // Bit 12 or bit 14 of the second halfword selects OFF25; with neither set it is OFF21.
  if (g >= 0xF000 && g < 0xF800 && (f & 0x8000) != 0)
    return (f & 0x5000) != 0 ? ARM_OFF25 : ARM_OFF21;
  // An ARM instruction is little-endian, so the first halfword forms the low half of the word.
  const uint32_t word = f << 16 | g;
  // Bits 27 to 25 equal to 101 classify an ARM branch, accepted only at aligned positions.
  if (aligned && ((word >> 25) & 7) == 5) return ARM_OFF24;
  return -1;
}

}  // namespace

bool DisassemblerElf32ARM::TypedRVAARM::DecodeTarget(const uint8_t* bytes) {
  uint32_t value = 0;
  uint16_t c_op = 0;
  int32_t target = 0;
  if (!ReadArmBranchValue(type_, bytes, OperandSize(), &value) ||
      !DecodeArmBranch(type_, value, rva(), &c_op, &target))
    return false;
  // c_op_ and arm_op_ change only after both the read and the decode succeed.
  c_op_ = c_op;
  arm_op_ = bytes;
  set_relative_target(target);
  return true;
}

bool DisassemblerElf32ARM::TypedRVAARM::EmitOperand(AsmProgram* program, uint32_t target_rva) {
  if (program == nullptr) return false;
  // A missing label makes emission fail instead of writing an operand without a target.
  AsmLabel* label = program->Rel32Label(target_rva);
  return label != nullptr && program->EmitRel32Arm(c_op_, label, arm_op_, OperandSize());
}

int ArmBranchTypeAt(const uint8_t* p, uint64_t remaining, bool aligned) {
  if (p == nullptr) return -1;
  return BranchTypeAt(p, remaining, aligned);
}

bool DisassemblerElf32ARM::RelocationToRva(const ElfRel& rel, uint32_t* rva) const {
  // Only an exact r_info match counts, so any entry that carries symbol bits is rejected.
  if (rva == nullptr || rel.r_info != kElfRelativeArm) return false;
  *rva = static_cast<uint32_t>(rel.r_offset);
  return true;
}

bool DisassemblerElf32ARM::ReadRelocationSection(const ElfSection& section,
                                                 AsmProgram* program) {
  if (program == nullptr) return false;
  const std::vector<uint32_t>& abs32 = image_.abs32_locations();
  const uint64_t section_end = section.offset + section.size;
  // With no abs32 locations, the whole section is copied as bytes.
  if (abs32.empty()) return image_.EmitBytes(program, section.offset, section_end);

  const uint64_t entry_size = kElf32Layout.rel_entry_size;
  const uint64_t count = section.EntryCount();
  uint64_t index = 0;
  uint64_t pos = section.offset;
  // Entries before the first abs32 location (for sections the walk does not
  // label, such as the init arrays) stay bytes.
  for (; index < count && image_.ReadRel(section, index).r_offset != abs32[0]; ++index) {
    if (!image_.EmitBytes(program, pos, pos + entry_size)) return false;
    pos += entry_size;
  }
  // When the section has fewer entries in total than there are abs32 locations, everything after
  // the leading entries is copied unchanged.
  if (count < abs32.size()) return image_.EmitBytes(program, pos, section_end);

  bool match = true;
  for (size_t k = 0; match && k < abs32.size(); ++k, ++index) {
    if (index >= count) {
      match = false;
    } else {
      const ElfRel rel = image_.ReadRel(section, index);
      match = rel.r_info == kElfRelativeArm && rel.r_offset == abs32[k];
    }
    pos += entry_size;
  }
  // On a mismatch the entries compared so far are left out of the program
  // altogether; producers do the same, and the final difference restores them.
  if (match && !program->EmitElfArmRelocationTable()) return false;
  return image_.EmitBytes(program, pos, section_end);
}

bool DisassemblerElf32ARM::ScanRel32(const ElfSection& section) {
  const uint8_t* begin = image_.Pointer(section.offset);
  // Offsets rather than pointers: stepping by two may pass the end.
  uint64_t pos = 0;
  bool aligned = true;
  while (pos < section.size) {
    const uint8_t* p = begin + pos;
    const int type = BranchTypeAt(p, section.size - pos, aligned);
    // No branch starts here: the scan steps one halfword and flips the parity that decides 4-byte
    // alignment.
    if (type < 0) {
      pos += 2;
      aligned = !aligned;
      continue;
    }
    ElfRel32Location entry;
    entry.rva = static_cast<uint32_t>(section.addr + pos);
    entry.size = ArmBranchSize(static_cast<uint32_t>(type));
    uint32_t value = 0;
    // A failed decode of a classified branch aborts the whole section scan.
    if (!ReadArmBranchValue(static_cast<uint32_t>(type), p, entry.size, &value) ||
        !DecodeArmBranch(static_cast<uint32_t>(type), value, entry.rva, &entry.c_op,
                         &entry.relative_target))
      return false;
    // A branch with an invalid target is treated like no branch, and the scan moves on by one
    // halfword only.
    if (!image_.IsValidTargetRva(entry.rva + static_cast<uint32_t>(entry.relative_target))) {
      pos += 2;
      aligned = !aligned;
      continue;
    }
    entry.arm_op = p;
    entry.arm = true;
    // Skips the whole instruction, so its second halfword is not examined again as a branch.
    pos += entry.size;
    aligned = true;
    image_.rel32_locations().push_back(entry);
  }
  return true;
}

}  // namespace qcpatch
