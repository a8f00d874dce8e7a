/*
 * Builds an executable's instruction list and its two label maps, then turns them into an
 * EncodedProgram. Labels live in AsmLabelMap, a hash table with linear probing that is kept at
 * most half full; its AsmLabels are carved from an arena, and iteration goes through a vector
 * sorted by rva that is rebuilt on demand. Emission appends pointers into a growable array: either
 * to arena-owned copies of instructions or to 256 shared BYTE instructions. The first allocation
 * failure puts the program in a failed state, and every later emission checks for it. Encode needs
 * an index on every label in both maps and on every label an instruction refers to;
 * AssignDefaultIndexes supplies these.
 */
#include "programs/asm_program.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include <qclog/log.h>

namespace qcpatch {
namespace {

// One shared BYTE instruction exists for each possible byte value.
constexpr size_t kByteValues = 256;

// Only 32-bit ARM ELF programs have their labels trimmed by TrimLabels.
bool IsArmProgram(ExecutableKind kind) { return kind == EXE_ELF_32_ARM; }

// Sorts by rva (the keys are distinct). Large maps take a three-pass radix
// sort: a library's tens of thousands of labels sort several times faster
// that way than by comparison.
void SortByRva(std::vector<AsmLabelMap::value_type>* entries) {
  using Entry = AsmLabelMap::value_type;
  // Maps smaller than this use a comparison sort, and larger ones use the radix sort below.
  constexpr size_t kRadixThreshold = 4096;
  if (entries->size() < kRadixThreshold) {
    std::sort(entries->begin(), entries->end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
    return;
  }
  std::vector<Entry> scratch(entries->size());
  std::vector<Entry>* from = entries;
  std::vector<Entry>* to = &scratch;
  // This is a least-significant-digit radix sort on 11-bit digits. Three stable counting passes
  // cover 33 bits, so every bit of an rva is used. For example, rva 0x12345 has the digits 0x345,
  // 0x24 and 0 in the three passes. Each pass is stable, so equal higher digits keep the order set
  // by the lower ones.
  for (unsigned shift : {0u, 11u, 22u}) {
    size_t counts[2048] = {};
    for (const Entry& entry : *from) ++counts[(entry.first >> shift) & 2047];
    size_t position = 0;
    // Turns the counts into starting offsets with an exclusive prefix sum. For example, counts {2,
    // 0, 3} become {0, 2, 2}.
    for (size_t& count : counts) {
      const size_t n = count;
      count = position;
      position += n;
    }
    for (const Entry& entry : *from) (*to)[counts[(entry.first >> shift) & 2047]++] = entry;
    // The output of this pass becomes the input of the next one.
    std::swap(from, to);
  }
  // Three passes leave the result in scratch.
  entries->swap(scratch);
}

}  // namespace

// Labels: open addressing with linear probing, at most half full.

AsmLabel* AsmLabelMap::Find(uint32_t rva) const {
  // An empty table has no slots to probe.
  if (capacity_ == 0) return nullptr;
  // Probing starts at the hashed slot and wraps with a mask, because the capacity is a power of
  // two. The table is never more than half full, so an empty slot always ends a miss.
  for (size_t i = SlotFor(rva);; i = (i + 1) & (capacity_ - 1)) {
    const Slot& slot = slots_[i];
    if (slot.label == nullptr) return nullptr;
    if (slot.rva == rva) return slot.label;
  }
}

// Assumes rva is absent and a free slot exists, and places the label in the first empty slot. It
// does not touch size_ or sorted_valid_; callers update those.
void AsmLabelMap::Insert(uint32_t rva, AsmLabel* label) {
  size_t i = SlotFor(rva);
  while (slots_[i].label != nullptr) i = (i + 1) & (capacity_ - 1);
  slots_[i].rva = rva;
  slots_[i].label = label;
}

// Allocates a zeroed table, where a null label marks an empty slot, then recomputes shift_ and
// reinserts every label. If allocation fails, the old table is kept exactly as it was.
bool AsmLabelMap::Rehash(size_t capacity) {
  if (capacity > SIZE_MAX / sizeof(Slot)) return false;
  Slot* old = slots_;
  const size_t old_capacity = capacity_;
  slots_ = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
  if (slots_ == nullptr) {
    slots_ = old;
    return false;
  }
  AdviseHugePages(slots_, capacity * sizeof(Slot));
  capacity_ = capacity;
  shift_ = 64;
  // Sets shift_ to 64 minus log2(capacity). With 64 slots, shift_ is 58, so SlotFor keeps the top
  // six bits of the 64-bit product.
  for (size_t c = capacity; c > 1; c >>= 1) --shift_;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].label != nullptr) Insert(old[i].rva, old[i].label);
  }
  std::free(old);
  return true;
}

// Doubles the capacity until n labels fill at most half of it. For example, n = 100 starting from
// 64 slots gives 128, then 256.
void AsmLabelMap::Reserve(size_t n) {
  size_t capacity = capacity_ == 0 ? 64 : capacity_;
  while (capacity / 2 < n && capacity <= SIZE_MAX / 4) capacity *= 2;
  if (capacity != capacity_) Rehash(capacity);
  // The arena hint covers only the labels not yet created.
  labels_.Reserve(n - std::min(n, size_));
}

// A hit raises the label's use count and returns it; no new label is made.
AsmLabel* AsmLabelMap::FindOrMake(uint32_t rva) {
  if (capacity_ != 0) {
    size_t i = SlotFor(rva);
    for (; slots_[i].label != nullptr; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i].rva == rva) {
        ++slots_[i].label->count;
        return slots_[i].label;
      }
    }
  }
  // Keeps 2 * size at or below the capacity. With 64 slots, the 33rd label grows the table to 128.
  // If the rehash fails, null is returned before any label is made.
  if (2 * (size_ + 1) > capacity_ && !Rehash(capacity_ == 0 ? 64 : capacity_ * 2)) return nullptr;
  AsmLabel* label = labels_.New();
  if (label == nullptr) return nullptr;
  label->rva = rva;
  label->count = 1;
  Insert(rva, label);
  ++size_;
  // A new label makes the cached sorted view stale.
  sorted_valid_ = false;
  return label;
}

// Rebuilds from the slots, which are in hash order, and then sorts by rva. The method is const
// because the cache and its flag are mutable.
const std::vector<AsmLabelMap::value_type>& AsmLabelMap::Sorted() const {
  if (!sorted_valid_) {
    sorted_.clear();
    sorted_.reserve(size_);
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].label != nullptr) sorted_.emplace_back(slots_[i].rva, slots_[i].label);
    }
    SortByRva(&sorted_);
    sorted_valid_ = true;
  }
  return sorted_;
}

// Compacts sorted_ in place; the write index never passes the read index, and the rva order is
// kept, so the cache stays valid. It then empties every slot and reinserts the kept labels at the
// same capacity. The dropped labels remain in the arena.
void AsmLabelMap::RemoveRarelyUsed(int32_t threshold) {
  const std::vector<value_type>& sorted = Sorted();
  size_t kept = 0;
  for (const value_type& entry : sorted) {
    if (entry.second->count > threshold) sorted_[kept++] = entry;
  }
  // When no label is dropped, the table is already correct.
  if (kept == size_) return;
  sorted_.resize(kept);
  std::fill(slots_, slots_ + capacity_, Slot{0, nullptr});
  for (const value_type& entry : sorted_) Insert(entry.first, entry.second);
  size_ = kept;
}

// Program.

AsmProgram::AsmProgram(ExecutableKind kind, ProgramModel model) : kind_(kind), model_(model) {}

// The arenas and label maps free their own memory; only the two instruction arrays are released
// here.
AsmProgram::~AsmProgram() {
  std::free(instructions_);
  delete[] byte_instructions_;
}

// The sentinel capacity is what failed() checks. The list and every owned instruction are
// released. It returns false so that callers can write `return Fail()`.
bool AsmProgram::Fail() {
  std::free(instructions_);
  instructions_ = nullptr;
  owned_.Clear();
  size_ = 0;
  capacity_ = kFailedCapacity;
  return false;
}

// Doubles from kInitialCapacity until the array holds at least needed entries. Reaching the
// sentinel size counts as failure instead of allocating.
bool AsmProgram::Grow(size_t needed) {
  size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
  while (capacity < needed && capacity < kFailedCapacity) capacity *= 2;
  if (capacity >= kFailedCapacity) return Fail();
  void* grown = std::realloc(instructions_, capacity * sizeof(AsmInstruction*));
  if (grown == nullptr) return Fail();
  instructions_ = static_cast<AsmInstruction**>(grown);
  capacity_ = capacity;
  AdviseHugePages(instructions_, capacity * sizeof(AsmInstruction*));
  return true;
}

bool AsmProgram::Append(AsmInstruction* instruction) {
  if (failed()) return false;
  // The array grows only when it is full.
  if (size_ == capacity_ && !Grow(size_ + 1)) return false;
  instructions_[size_++] = instruction;
  return true;
}

// Doubling stops below half the sentinel, so a reservation never puts the program in the failed
// state. If realloc fails, the array stays as it was.
void AsmProgram::Reserve(size_t instructions, size_t abs32_labels, size_t rel32_labels) {
  if (failed()) return;
  // Same capacities as growing one by one would reach, only without the copies.
  if (instructions > capacity_) {
    size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
    while (capacity < instructions && capacity < kFailedCapacity / 2) capacity *= 2;
    if (capacity < kFailedCapacity) {
      void* grown = std::realloc(instructions_, capacity * sizeof(AsmInstruction*));
      if (grown != nullptr) {
        instructions_ = static_cast<AsmInstruction**>(grown);
        capacity_ = capacity;
        AdviseHugePages(instructions_, capacity * sizeof(AsmInstruction*));
      }
    }
  }
  owned_.Reserve(instructions);
  abs32_labels_.Reserve(abs32_labels);
  rel32_labels_.Reserve(rel32_labels);
}

// Copies the instruction into the arena. If arena allocation fails, the whole program fails.
bool AsmProgram::EmitOwned(const AsmInstruction& instruction) {
  if (failed()) return false;
  AsmInstruction* owned = owned_.New();
  if (owned == nullptr) return Fail();
  *owned = instruction;
  return Append(owned);
}

bool AsmProgram::MakeByteInstructions() {
  // The byte table is built once, on the first EmitByte.
  if (byte_instructions_ != nullptr) return true;
  byte_instructions_ = new (std::nothrow) AsmInstruction[kByteValues];
  if (byte_instructions_ == nullptr) return Fail();
  for (size_t value = 0; value < kByteValues; ++value) {
    byte_instructions_[value].op = ASM_BYTE;
    byte_instructions_[value].byte = static_cast<uint8_t>(value);
  }
  return true;
}

bool AsmProgram::EmitOrigin(uint32_t rva) {
  AsmInstruction instruction;
  instruction.op = ASM_ORIGIN;
  instruction.rva = rva;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitPeRelocationTable() {
  AsmInstruction instruction;
  instruction.op = ASM_MAKE_PE_RELOCATION_TABLE;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitElfRelocationTable() {
  AsmInstruction instruction;
  instruction.op = ASM_MAKE_ELF_RELOCATION_TABLE;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitElfArmRelocationTable() {
  AsmInstruction instruction;
  instruction.op = ASM_MAKE_ELF_ARM_RELOCATION_TABLE;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitByte(uint8_t value) {
  if (failed() || !MakeByteInstructions()) return false;
  // Every BYTE of the same value points at the same instruction, so a BYTE costs one pointer in
  // the list. Changing one through the list would change them all.
  return Append(&byte_instructions_[value]);
}

bool AsmProgram::EmitBytes(const uint8_t* data, size_t length) {
  // Null data is accepted only with zero length. Only the pointer and length are stored.
  if (data == nullptr && length != 0) return false;
  AsmInstruction instruction;
  instruction.op = ASM_BYTES;
  instruction.data = data;
  instruction.length = length;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitRel32(AsmLabel* label) {
  if (label == nullptr) return false;
  AsmInstruction instruction;
  instruction.op = ASM_REL32;
  instruction.label = label;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitAbs32(AsmLabel* label) {
  if (label == nullptr) return false;
  AsmInstruction instruction;
  instruction.op = ASM_ABS32;
  instruction.label = label;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitRel32Arm(uint16_t c_op, AsmLabel* label, const uint8_t* arm_op,
                              uint16_t size) {
  if (label == nullptr) return false;
  AsmInstruction instruction;
  instruction.op = ASM_REL32ARM;
  instruction.c_op = c_op;
  instruction.label = label;
  instruction.data = arm_op;
  instruction.arm_size = size;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitAbs64(AsmLabel* label) {
  // The model is checked here, so a first-model program never holds this op.
  if (label == nullptr || model_ != ProgramModel::kSecond) return false;
  AsmInstruction instruction;
  instruction.op = ASM_ABS64;
  instruction.label = label;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitRel32Tail(uint8_t tail, AsmLabel* label) {
  if (label == nullptr || model_ != ProgramModel::kSecond) return false;
  // Only tails of 1, 2 and 4 bytes are allowed, because EncodedProgram has an op for each of these
  // alone.
  if (tail != 1 && tail != 2 && tail != 4) return false;
  AsmInstruction instruction;
  instruction.op = ASM_REL32_TAIL;
  instruction.c_op = tail;
  instruction.label = label;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitAarch64(uint8_t type, uint32_t templ, AsmLabel* label) {
  if (label == nullptr || model_ != ProgramModel::kSecond) return false;
  AsmInstruction instruction;
  instruction.op = ASM_AARCH64;
  instruction.c_op = type;
  instruction.templ = templ;
  instruction.label = label;
  return EmitOwned(instruction);
}

bool AsmProgram::EmitRel32From(bool from_origin, AsmLabel* label) {
  if (label == nullptr || model_ != ProgramModel::kSecond) return false;
  AsmInstruction instruction;
  instruction.op = ASM_REL32_FROM;
  // A c_op of 1 means the offset counts from the last origin; 0 means it counts from the operand's
  // own place.
  instruction.c_op = from_origin ? 1 : 0;
  instruction.label = label;
  return EmitOwned(instruction);
}

AsmLabel* AsmProgram::Rel32Label(uint32_t rva) { return rel32_labels_.FindOrMake(rva); }

AsmLabel* AsmProgram::Abs32Label(uint32_t rva) { return abs32_labels_.FindOrMake(rva); }

// Iteration is in ascending rva, so the indexes follow address order. For example, rel32 labels at
// 0x2000 and 0x1000 get indexes 1 and 0. A label that already has an index is logged as an error
// and numbered again anyway.
void AsmProgram::AssignDefaultIndexes() {
  for (LabelMap* labels : {&abs32_labels_, &rel32_labels_}) {
    int32_t index = 0;
    for (const auto& entry : *labels) {
      // Indexes are assigned once, after the program is complete.
      if (entry.second->index != -1) qclog::LogMessage("REACHED UNREACHABLE", qclog::LOG_ERROR);
      entry.second->index = index++;
    }
  }
}

bool AsmProgram::TrimLabels() {
  // Non-ARM programs succeed before the failure check, even when the program has failed.
  if (!IsArmProgram(kind_)) return true;
  qclog::LogMessage("TrimLabels: threshold " + std::to_string(kArmLabelTrimThreshold),
                    qclog::LOG_DEBUG);
  if (failed()) return false;

  // The removed labels stay alive in the map's arena: instructions still
  // point at them.
  rel32_labels_.RemoveRarelyUsed(kArmLabelTrimThreshold);

  // Each ARM branch whose label count is at or below the threshold becomes BYTES over its own
  // arm_size bytes at data. Its instruction bytes are then copied verbatim and no longer refer to
  // the label. This uses the same count test as RemoveRarelyUsed, so exactly the branches whose
  // labels left the map are rewritten.
  for (size_t i = 0; i < size_; ++i) {
    AsmInstruction* instruction = instructions_[i];
    if (instruction->op != ASM_REL32ARM || instruction->label->count > kArmLabelTrimThreshold) {
      continue;
    }
    // A branch without bytes cannot become a copy. Returning here leaves the branches before it
    // already rewritten.
    if (instruction->arm_size == 0 || instruction->data == nullptr) return false;
    instruction->op = ASM_BYTES;
    instruction->length = instruction->arm_size;
    instruction->label = nullptr;
    instruction->c_op = 0;
    instruction->arm_size = 0;
  }
  return true;
}

// Label tables are defined first, by index. FillLabelGaps then fills any indexes that are unused.
// After that, each instruction becomes one op, in list order.
std::unique_ptr<EncodedProgram> AsmProgram::Encode() const {
  if (failed()) return nullptr;
  std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram(model_));
  if (!encoded) return nullptr;
  encoded->set_image_base(image_base_);

  for (const auto& entry : abs32_labels_) {
    const AsmLabel& label = *entry.second;
    // A label that was never numbered makes the whole encoding fail.
    if (label.index < 0 || !encoded->DefineAbs32Label(label.index, label.rva)) return nullptr;
  }
  for (const auto& entry : rel32_labels_) {
    const AsmLabel& label = *entry.second;
    if (label.index < 0 || !encoded->DefineRel32Label(label.index, label.rva)) return nullptr;
  }
  encoded->FillLabelGaps();

  for (size_t i = 0; i < size_; ++i) {
    const AsmInstruction& instruction = *instructions_[i];
    bool ok = true;
    switch (instruction.op) {
      case ASM_ORIGIN:
        ok = encoded->AddOrigin(instruction.rva);
        break;
      case ASM_BYTE:
        ok = encoded->AddCopy(&instruction.byte, 1);
        break;
      case ASM_BYTES:
        ok = encoded->AddCopy(instruction.data, instruction.length);
        break;
      case ASM_REL32:
        ok = instruction.label->index >= 0 && encoded->AddRel32(instruction.label->index);
        break;
      case ASM_ABS32:
        ok = instruction.label->index >= 0 && encoded->AddAbs32(instruction.label->index);
        break;
      case ASM_REL32ARM:
        ok = instruction.label->index >= 0 &&
             encoded->AddArmRel32(instruction.c_op, instruction.label->index);
        break;
      case ASM_ABS64:
        ok = instruction.label->index >= 0 && encoded->AddAbs64(instruction.label->index);
        break;
      case ASM_REL32_TAIL:
        ok = instruction.label->index >= 0 &&
             encoded->AddRel32Tail(static_cast<uint8_t>(instruction.c_op), instruction.label->index);
        break;
      case ASM_REL32_FROM:
        ok = instruction.label->index >= 0 &&
             (instruction.c_op != 0 ? encoded->AddOriginRel32(instruction.label->index)
                                    : encoded->AddPcRel32(instruction.label->index));
        break;
      case ASM_AARCH64:
        ok = instruction.label->index >= 0 &&
             encoded->AddAarch64(static_cast<uint8_t>(instruction.c_op), instruction.templ,
                                 instruction.label->index);
        break;
      case ASM_MAKE_PE_RELOCATION_TABLE:
        // Only EXE_WIN_32_X86 gets the 32-bit table op; every other kind gets the 64-bit one.
        ok = encoded->AddPeRelocationTable(kind_ == EXE_WIN_32_X86);
        break;
      case ASM_MAKE_ELF_RELOCATION_TABLE:
        ok = encoded->AddElfRelocationTable();
        break;
      case ASM_MAKE_ELF_ARM_RELOCATION_TABLE:
        ok = encoded->AddElfArmRelocationTable();
        break;
      default:
        // An unknown op is logged, but ok stays true, so the instruction is skipped rather than
        // failing the encoding.
        qclog::LogMessage("REACHED UNREACHABLEUnknown Insn OP kind", qclog::LOG_ERROR);
        break;
    }
    if (!ok) return nullptr;
  }
  return encoded;
}

}  // namespace qcpatch
