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
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <qcpatch/executable_kind.h>

#include "programs/encoded_program.h"
#include "streams/huge_pages.h"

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
  // Second model only.
  ASM_ABS64 = 9,       // label (abs32 map): a 64-bit address
  ASM_REL32_TAIL = 10,  // label (rel32 map), tail: immediate bytes after the operand
  ASM_AARCH64 = 11,    // label (rel32 map), c_op: reference type, templ: other bits
  ASM_REL32_FROM = 12,  // label (rel32 map), c_op 0: from its own place; 1: from the last origin
};

// One instruction; which payload fields are meaningful depends on op.
struct AsmInstruction {
  AsmOp op = ASM_ORIGIN;
  uint8_t byte = 0;               // BYTE
  uint16_t c_op = 0;              // REL32ARM; AARCH64: reference type; REL32_TAIL: tail
  uint16_t arm_size = 0;          // REL32ARM: instruction size in bytes
  uint32_t rva = 0;               // ORIGIN
  AsmLabel* label = nullptr;      // REL32, ABS32, REL32ARM
  uint32_t templ = 0;             // AARCH64: the instruction without its reference field
  const uint8_t* data = nullptr;  // BYTES; REL32ARM: the instruction bytes
  size_t length = 0;              // BYTES
};

// Use counts at or below this make TrimLabels drop an ARM branch label.
constexpr int32_t kArmLabelTrimThreshold = 5;

// Storage for plain objects that are never freed one by one: they are carved
// from a few large blocks, so that a program of a million instructions costs a
// handful of allocations and its destruction frees only the blocks. Objects
// keep their address for the arena's lifetime.
template <typename T>
class AsmArena {
  static_assert(std::is_trivially_destructible<T>::value, "arena objects are never destroyed");

 public:
  AsmArena() = default;
  ~AsmArena() { Clear(); }
  AsmArena(const AsmArena&) = delete;
  AsmArena& operator=(const AsmArena&) = delete;

  // A value-initialised object, or null when allocation fails.
  T* New() {
    if (used_ == capacity_ && !AddBlock(next_block_)) return nullptr;
    return new (Items(head_) + used_++) T();
  }
  // Makes the next block hold at least n objects (a hint; failure is ignored).
  void Reserve(size_t n) {
    if (n > capacity_ - used_ && n > next_block_) next_block_ = n;
  }
  void Clear() {
    while (head_ != nullptr) {
      Block* next = head_->next;
      std::free(head_);
      head_ = next;
    }
    used_ = capacity_ = 0;
  }

 private:
  struct Block {
    Block* next;
  };
  static constexpr size_t kHeader = (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
  static constexpr size_t kFirstBlock = 64;
  static constexpr size_t kLargestGrowth = 64 * 1024;

  static T* Items(Block* block) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(block) + kHeader);
  }
  bool AddBlock(size_t n) {
    if (n > (SIZE_MAX - kHeader) / sizeof(T)) return false;
    Block* block = static_cast<Block*>(std::malloc(kHeader + n * sizeof(T)));
    if (block == nullptr) return false;
    AdviseHugePages(block, kHeader + n * sizeof(T));
    block->next = head_;
    head_ = block;
    used_ = 0;
    capacity_ = n;
    // Blocks double up to a bound, so small programs stay small.
    next_block_ = n < kLargestGrowth ? n * 2 : n;
    return true;
  }

  Block* head_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
  size_t next_block_ = kFirstBlock;
};

// The labels of one kind, keyed by rva. Lookup goes through an open-addressing
// hash table; iteration visits the labels in ascending rva, as (rva, label)
// pairs. The sorted view is rebuilt on the first iteration after a change.
class AsmLabelMap {
 public:
  using value_type = std::pair<uint32_t, AsmLabel*>;
  using const_iterator = const value_type*;

  AsmLabelMap() = default;
  ~AsmLabelMap() { std::free(slots_); }
  AsmLabelMap(const AsmLabelMap&) = delete;
  AsmLabelMap& operator=(const AsmLabelMap&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t count(uint32_t rva) const { return Find(rva) != nullptr ? 1 : 0; }
  AsmLabel* Find(uint32_t rva) const;
  const_iterator begin() const { return Sorted().data(); }
  const_iterator end() const { return Sorted().data() + size_; }

 private:
  friend class AsmProgram;

  struct Slot {
    uint32_t rva;
    AsmLabel* label;  // null: empty slot
  };

  // The label for rva with its use count raised, or a new one with count 1;
  // null when allocation fails.
  AsmLabel* FindOrMake(uint32_t rva);
  // Sizes the table for n labels (a hint; failure is ignored).
  void Reserve(size_t n);
  // Drops from the map every label whose use count is at most threshold. The
  // labels themselves stay alive.
  void RemoveRarelyUsed(int32_t threshold);

  size_t SlotFor(uint32_t rva) const {
    // Fibonacci hashing spreads the clustered rvas of code over the table.
    return static_cast<size_t>((rva * uint64_t{0x9E3779B97F4A7C15}) >> shift_);
  }
  bool Rehash(size_t capacity);
  void Insert(uint32_t rva, AsmLabel* label);
  const std::vector<value_type>& Sorted() const;

  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  unsigned shift_ = 64;  // 64 - log2(capacity_)
  size_t size_ = 0;
  AsmArena<AsmLabel> labels_;
  mutable std::vector<value_type> sorted_;
  mutable bool sorted_valid_ = true;
};

class AsmProgram {
 public:
  using LabelMap = AsmLabelMap;

  explicit AsmProgram(ExecutableKind kind, ProgramModel model = ProgramModel::kFirst);
  ~AsmProgram();
  AsmProgram(const AsmProgram&) = delete;
  AsmProgram& operator=(const AsmProgram&) = delete;

  ExecutableKind kind() const { return kind_; }
  ProgramModel model() const { return model_; }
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
  // Second model only (false in a first-model program): a 64-bit address, a
  // relative operand followed by tail bytes of immediate, an AArch64 reference.
  bool EmitAbs64(AsmLabel* label);
  bool EmitRel32Tail(uint8_t tail, AsmLabel* label);
  bool EmitAarch64(uint8_t type, uint32_t templ, AsmLabel* label);
  // Second model: a 32-bit offset to label from the offset's own place
  // (from_origin false) or from the last origin.
  bool EmitRel32From(bool from_origin, AsmLabel* label);

  // The label for rva, created with index -1 and use count 1, or the existing
  // one with its use count raised by 1. Null when allocation fails.
  AsmLabel* Rel32Label(uint32_t rva);
  AsmLabel* Abs32Label(uint32_t rva);

  // Size hints from a disassembler that knows roughly what it will emit: room
  // for about this many instructions and labels. Nothing observable changes;
  // a failed reservation is simply ignored.
  void Reserve(size_t instructions, size_t abs32_labels, size_t rel32_labels);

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
  bool Grow(size_t needed);
  bool EmitOwned(const AsmInstruction& instruction);
  bool MakeByteInstructions();
  bool Fail();

  ExecutableKind kind_;
  ProgramModel model_;
  uint64_t image_base_ = 0;
  AsmInstruction** instructions_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  // Every instruction but the BYTEs, which share the 256 below.
  AsmArena<AsmInstruction> owned_;
  AsmInstruction* byte_instructions_ = nullptr;  // 256 shared BYTE instructions
  LabelMap abs32_labels_;
  LabelMap rel32_labels_;
};

}  // namespace qcpatch

#endif  // QCPATCH_ASM_PROGRAM_H_
