// The disassembled form of an executable: the image as an ordered list of
// instructions (raw bytes, origins, references to address labels, relocation
// table markers) plus the labels themselves. A disassembler fills it; Encode
// turns it into the compact EncodedProgram.
//
// BYTES and REL32ARM instructions point into the image, so the image must
// outlive the program.
#ifndef QCPATCH_ASM_PROGRAM_H_
#define QCPATCH_ASM_PROGRAM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "encoded_program.h"
#include "executable_kind.h"

namespace qcpatch {

struct AsmLabel {
  uint32_t rva = 0;
  int32_t index = -1;  // -1 until assigned
  int32_t count = 0;   // use count
};

enum AsmOp : uint8_t {
  ASM_ORIGIN = 0,
  ASM_MAKE_PE_RELOCATION_TABLE = 1,
  ASM_MAKE_ELF_RELOCATION_TABLE = 2,
  ASM_BYTE = 3,
  ASM_REL32 = 4,
  ASM_ABS32 = 5,
  ASM_REL32ARM = 6,
  ASM_MAKE_ELF_ARM_RELOCATION_TABLE = 7,
  ASM_BYTES = 8,
};

// One instruction; which payload fields are meaningful depends on op.
struct AsmInstruction {
  AsmOp op = ASM_ORIGIN;
  uint8_t byte = 0;               // BYTE
  uint16_t c_op = 0;              // REL32ARM
  uint16_t arm_size = 0;          // REL32ARM: instruction size in bytes
  uint32_t rva = 0;               // ORIGIN
  AsmLabel* label = nullptr;      // REL32, ABS32, REL32ARM
  const uint8_t* data = nullptr;  // BYTES; REL32ARM: the instruction bytes
  size_t length = 0;              // BYTES
};

// Use counts at or below this make TrimLabels drop an ARM branch label.
constexpr int32_t kArmLabelTrimThreshold = 5;

class AsmProgram {
 public:
  using LabelMap = std::map<uint32_t, std::unique_ptr<AsmLabel>>;

  explicit AsmProgram(ExecutableKind kind);
  ~AsmProgram();
  AsmProgram(const AsmProgram&) = delete;
  AsmProgram& operator=(const AsmProgram&) = delete;

  ExecutableKind kind() const { return kind_; }
  uint64_t image_base() const { return image_base_; }
  void set_image_base(uint64_t base) { image_base_ = base; }

  // Emission. Each returns false on a null argument, or when allocation fails,
  // which leaves the list failed so that every later emission fails too.
  bool EmitOrigin(uint32_t rva);
  bool EmitPeRelocationTable();
  bool EmitElfRelocationTable();
  bool EmitElfArmRelocationTable();
  bool EmitByte(uint8_t value);
  bool EmitBytes(const uint8_t* data, size_t length);
  bool EmitRel32(AsmLabel* label);
  bool EmitAbs32(AsmLabel* label);
  bool EmitRel32Arm(uint16_t c_op, AsmLabel* label, const uint8_t* arm_op, uint16_t size);

  // The label for rva, created with index -1 and use count 1, or the existing
  // one with its use count raised by 1. Null when allocation fails.
  AsmLabel* Rel32Label(uint32_t rva);
  AsmLabel* Abs32Label(uint32_t rva);

  // Numbers the abs32 labels, then the rel32 labels, each map from 0 in
  // ascending rva.
  void AssignDefaultIndexes();
  // ARM programs only: drops rarely used branch labels and turns their
  // branches back into raw bytes. Other kinds succeed unchanged.
  bool TrimLabels();
  // Null when allocation fails or a referenced label has no index.
  std::unique_ptr<EncodedProgram> Encode() const;

  bool failed() const { return capacity_ == kFailedCapacity; }
  size_t instruction_count() const { return size_; }
  const AsmInstruction& instruction(size_t i) const { return *instructions_[i]; }
  const LabelMap& abs32_labels() const { return abs32_labels_; }
  const LabelMap& rel32_labels() const { return rel32_labels_; }

 private:
  static constexpr size_t kFailedCapacity = 0xFFFFFFFFu;
  static constexpr size_t kInitialCapacity = 32;

  bool Append(AsmInstruction* instruction);
  bool EmitOwned(const AsmInstruction& instruction);
  bool MakeByteInstructions();
  bool Fail();
  bool IsShared(const AsmInstruction* instruction) const;
  AsmLabel* FindOrMakeLabel(LabelMap* labels, uint32_t rva);

  ExecutableKind kind_;
  uint64_t image_base_ = 0;
  AsmInstruction** instructions_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  AsmInstruction* byte_instructions_ = nullptr;  // 256 shared BYTE instructions
  LabelMap abs32_labels_;
  LabelMap rel32_labels_;
  // Labels TrimLabels took out of the rel32 map; kept alive because
  // instructions may still point at them.
  std::vector<std::unique_ptr<AsmLabel>> trimmed_labels_;
};

}  // namespace qcpatch

#endif  // QCPATCH_ASM_PROGRAM_H_
