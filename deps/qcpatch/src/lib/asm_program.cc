/*
 * AsmProgram holds a program as a growable array of instruction pointers, plus two label maps
 * (abs32 and rel32) keyed by rva, in which each label counts its lookups. Single bytes point into
 * one lazily built table of 256 shared ASM_BYTE instructions; every other instruction is a heap
 * copy the program owns. A failure frees the instructions and stores kFailedCapacity as the
 * capacity, and later emits then return false. Encode refuses any label whose index is still
 * negative, so AssignDefaultIndexes (or another index assignment) has to run before it; Encode
 * defines all labels first and then replays the instructions in order into an EncodedProgram.
 */
#include "asm_program.h"

#include <cstdlib>
#include <new>
#include <string>

#include "log.h"

namespace qcpatch {
namespace {

constexpr size_t kByteValues = 256;

bool IsArmProgram(ExecutableKind kind) { return kind == EXE_ELF_32_ARM; }

}  // namespace

AsmProgram::AsmProgram(ExecutableKind kind) : kind_(kind) {}

// Entries that point into byte_instructions_ belong to that table, which is freed once with
// delete[] rather than per entry.
AsmProgram::~AsmProgram() {
  for (size_t i = 0; i < size_; ++i) {
    if (!IsShared(instructions_[i])) delete instructions_[i];
  }
  std::free(instructions_);
  delete[] byte_instructions_;
}

// A pointer comparison against the 256-entry table range tells a shared byte instruction from an
// owned one.
bool AsmProgram::IsShared(const AsmInstruction* instruction) const {
  return byte_instructions_ != nullptr && instruction >= byte_instructions_ &&
         instruction < byte_instructions_ + kByteValues;
}

// byte_instructions_ is kept for the destructor, and size_ is zeroed so the destructor's loop does
// not walk the freed array.
bool AsmProgram::Fail() {
  for (size_t i = 0; i < size_; ++i) {
    if (!IsShared(instructions_[i])) delete instructions_[i];
  }
  std::free(instructions_);
  instructions_ = nullptr;
  size_ = 0;
  capacity_ = kFailedCapacity;
  return false;
}

bool AsmProgram::Append(AsmInstruction* instruction) {
  if (failed()) return false;
  if (size_ == capacity_) {
    // Growth starts at kInitialCapacity and then doubles; a doubled value that reaches
    // kFailedCapacity fails instead of becoming the failure marker.
    size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
    if (capacity >= kFailedCapacity) return Fail();
    void* grown = std::realloc(instructions_, capacity * sizeof(AsmInstruction*));
    if (grown == nullptr) return Fail();
    instructions_ = static_cast<AsmInstruction**>(grown);
    capacity_ = capacity;
  }
  instructions_[size_++] = instruction;
  return true;
}

// The instruction is copied to the heap; if Append refuses it, the copy is deleted here because
// the array never took ownership.
bool AsmProgram::EmitOwned(const AsmInstruction& instruction) {
  if (failed()) return false;
  AsmInstruction* owned = new (std::nothrow) AsmInstruction(instruction);
  if (owned == nullptr) return Fail();
  if (!Append(owned)) {
    delete owned;
    return false;
  }
  return true;
}

// Built once, on the first EmitByte: entry v has op ASM_BYTE and byte v.
bool AsmProgram::MakeByteInstructions() {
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
  // For example, value 0x90 appends &byte_instructions_[0x90], so repeated bytes cost no
  // allocation.
  return Append(&byte_instructions_[value]);
}

// Only the pointer is stored, so the caller's bytes must stay valid until Encode has copied them;
// null data is accepted only with length 0.
bool AsmProgram::EmitBytes(const uint8_t* data, size_t length) {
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

// arm_op and size are kept so that TrimLabels can turn the instruction back into arm_size raw
// bytes at arm_op.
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

// Each call for an existing rva increments its count, and a new label starts at 1, so count equals
// the number of lookups for that rva; nullptr on allocation failure, which every Emit refuses.
AsmLabel* AsmProgram::FindOrMakeLabel(LabelMap* labels, uint32_t rva) {
  auto found = labels->find(rva);
  if (found != labels->end()) {
    ++found->second->count;
    return found->second.get();
  }
  std::unique_ptr<AsmLabel> label(new (std::nothrow) AsmLabel);
  if (!label) return nullptr;
  label->rva = rva;
  label->count = 1;
  AsmLabel* result = label.get();
  labels->emplace(rva, std::move(label));
  return result;
}

AsmLabel* AsmProgram::Rel32Label(uint32_t rva) { return FindOrMakeLabel(&rel32_labels_, rva); }

AsmLabel* AsmProgram::Abs32Label(uint32_t rva) { return FindOrMakeLabel(&abs32_labels_, rva); }

// Each map is numbered separately from 0 in its own iteration order, so an abs32 and a rel32 label
// can share an index.
void AsmProgram::AssignDefaultIndexes() {
  for (LabelMap* labels : {&abs32_labels_, &rel32_labels_}) {
    int32_t index = 0;
    for (auto& entry : *labels) {
      // Indexes are assigned once, after the program is complete.
      if (entry.second->index != -1) qclog::LogMessage("REACHED UNREACHABLE", qclog::LOG_ERROR);
      entry.second->index = index++;
    }
  }
}

// Only ARM programs are trimmed: rel32 labels referenced at most kArmLabelTrimThreshold times are
// removed, and their branch instructions become plain copies of their encoded bytes.
bool AsmProgram::TrimLabels() {
  if (!IsArmProgram(kind_)) return true;
  qclog::LogMessage("TrimLabels: threshold " + std::to_string(kArmLabelTrimThreshold),
                    qclog::LOG_DEBUG);
  if (failed()) return false;

  // Keep the removed labels alive: instructions still point at them.
  for (auto it = rel32_labels_.begin(); it != rel32_labels_.end();) {
    if (it->second->count > kArmLabelTrimThreshold) {
      ++it;
      continue;
    }
    // The label moves to trimmed_labels_ rather than being destroyed, so the loop below can still
    // read its count through instruction->label.
    trimmed_labels_.push_back(std::move(it->second));
    it = rel32_labels_.erase(it);
  }

  for (size_t i = 0; i < size_; ++i) {
    AsmInstruction* instruction = instructions_[i];
    // Because trimmed labels stay alive, this count test picks out exactly the instructions whose
    // label was just removed from the map.
    if (instruction->op != ASM_REL32ARM || instruction->label->count > kArmLabelTrimThreshold) {
      continue;
    }
    if (instruction->arm_size == 0 || instruction->data == nullptr) return false;
    instruction->op = ASM_BYTES;
    instruction->length = instruction->arm_size;
    instruction->label = nullptr;
    instruction->c_op = 0;
    instruction->arm_size = 0;
  }
  return true;
}

std::unique_ptr<EncodedProgram> AsmProgram::Encode() const {
  if (failed()) return nullptr;
  std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
  if (!encoded) return nullptr;
  // Labels are defined before any instruction is added, and FillLabelGaps runs between the two, so
  // every index an instruction uses already exists; any failure returns null and no partial
  // program.
  encoded->set_image_base(image_base_);

  for (const auto& entry : abs32_labels_) {
    const AsmLabel& label = *entry.second;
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
      case ASM_MAKE_PE_RELOCATION_TABLE:
        // The PE relocation table takes a flag that is true only for EXE_WIN_32_X86.
        ok = encoded->AddPeRelocationTable(kind_ == EXE_WIN_32_X86);
        break;
      case ASM_MAKE_ELF_RELOCATION_TABLE:
        ok = encoded->AddElfRelocationTable();
        break;
      case ASM_MAKE_ELF_ARM_RELOCATION_TABLE:
        ok = encoded->AddElfArmRelocationTable();
        break;
      default:
        qclog::LogMessage("REACHED UNREACHABLEUnknown Insn OP kind", qclog::LOG_ERROR);
        break;
    }
    if (!ok) return nullptr;
  }
  return encoded;
}

}  // namespace qcpatch
