/*
 * Holds a program as one array of op codes plus separate operand arrays (origins, copy counts and
 * bytes, label indexes, label rvas, AArch64 templates), which the ops consume in order.
 * AsmProgram::Encode fills it through the Define and Add methods. WriteTo stores each array,
 * varint-coded, in its own stream of a ByteSinkSet, and ReadFrom reads them back, requiring every
 * stream it reads to be used up. Assemble replays the ops with one cursor per operand array,
 * resolving label indexes to rvas. It also rebuilds a PE or ELF relocation table from the
 * positions of the 32-bit absolute addresses it wrote.
 */
#include "programs/encoded_program.h"

#include <algorithm>
#include <new>

#include <qcpatch/streams.h>

#include "codecs/aarch64_reference.h"
#include "codecs/arm_branch.h"

namespace qcpatch {
namespace {

// Marks a label index that no Define call has set. FillGaps replaces these entries before the
// array is written.
constexpr uint32_t kUndefinedRva = 0xFFFFFFFFu;
// Largest block of a PE relocation table, in entries.
constexpr size_t kMaxPeBlockEntries = 4096;

enum StreamIndex : size_t {
  kStreamMisc = 0,
  kStreamOps = 1,
  kStreamCopyBytes = 2,
  kStreamAbs32Indexes = 3,
  kStreamRel32Indexes = 4,
  kStreamAbs32Rvas = 5,
  kStreamRel32Rvas = 6,
  kStreamCopyCounts = 7,
  kStreamTemplates = 8,  // second model
  kStreamsRead = 9,  // streams 0 ... 8 must be consumed; 9 is ignored
};

// Grows the array with undefined entries, so indexes can be defined in any order. For example,
// defining index 3 in an empty array gives size 4, with indexes 0 to 2 undefined.
bool DefineLabel(PodArray<uint32_t>* rvas, uint32_t index, uint32_t rva) {
  if (index == kUndefinedRva) return false;  // index + 1 would not fit
  if (!rvas->Resize(static_cast<size_t>(index) + 1, kUndefinedRva)) return false;
  (*rvas)[index] = rva;
  return true;
}

// Each undefined entry takes the last defined rva before it, or 0 at the start. For example,
// [0x1000, undefined, 0x1800] becomes [0x1000, 0x1000, 0x1800], whose deltas 0x1000, 0, 0x800 stay
// short as varints.
void FillGaps(PodArray<uint32_t>* rvas) {
  uint32_t previous = 0;
  for (size_t i = 0; i < rvas->size(); ++i) {
    if ((*rvas)[i] == kUndefinedRva) {
      (*rvas)[i] = previous;
    } else {
      previous = (*rvas)[i];
    }
  }
}

// Varints gathered in a local buffer and handed to the sink a few kilobytes at
// a time; the bytes are those of ByteSink::WriteUVarint value by value.
class VarintWriter {
 public:
  explicit VarintWriter(ByteSink* sink) : sink_(sink) {}
  bool Put(uint32_t v) {
    // Flushes once fewer than five bytes might remain, so the longest varint always fits.
    if (used_ > sizeof(buffer_) - kMaxVarintBytes && !Flush()) return false;
    // Writes seven bits per byte, low bits first, with the high bit set on every byte but the
    // last. For example, 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      buffer_[used_++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    buffer_[used_++] = static_cast<uint8_t>(v);
    return true;
  }
  // Calls Write even when the buffer is empty, and resets the buffer whether or not the write
  // succeeds.
  bool Flush() {
    const bool ok = sink_->Write(buffer_, used_);
    used_ = 0;
    return ok;
  }

 private:
  static constexpr size_t kMaxVarintBytes = 5;
  ByteSink* sink_;
  size_t used_ = 0;
  uint8_t buffer_[8192];
};

// Writes the element count, then each value as a varint.
bool WriteU32Array(ByteSink* sink, const PodArray<uint32_t>& values) {
  if (!sink->WriteSize(values.size())) return false;
  VarintWriter writer(sink);
  for (size_t i = 0; i < values.size(); ++i) {
    if (!writer.Put(values[i])) return false;
  }
  return writer.Flush();
}

// Deltas wrap modulo 2^32, and ReadRvaArray adds them back with the same wrap. So any sequence
// round-trips, including a decreasing one.
bool WriteRvaArray(ByteSink* sink, const PodArray<uint32_t>& rvas) {
  if (!sink->WriteSize(rvas.size())) return false;
  VarintWriter writer(sink);
  uint32_t previous = 0;
  for (size_t i = 0; i < rvas.size(); ++i) {
    if (!writer.Put(rvas[i] - previous)) return false;
    previous = rvas[i];
  }
  return writer.Flush();
}

// ByteSource::ReadUVarint over [*p, end), advancing *p past the value: at most
// five bytes, the fifth with only its low four bits in use and no continuation.
inline bool DecodeUVarint(const uint8_t** p, const uint8_t* end, uint32_t* value) {
  const uint8_t* q = *p;
  uint32_t result = 0;
  // The first four bytes carry seven bits each. A fifth byte is read only when all four have the
  // continuation bit set. If input ends inside a value, the read fails and *p is unchanged.
  for (unsigned i = 0; i < 4; ++i) {
    if (q + i >= end) return false;
    const uint8_t byte = q[i];
    result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      *p = q + i + 1;
      return true;
    }
  }
  // The fifth byte must exist and must not have a continuation bit.
  if (end - q < 5 || q[4] > 0x7F) return false;
  *value = result | static_cast<uint32_t>(q[4]) << 28;
  *p = q + 5;
  return true;
}

// Reads a count of varint-coded values. Each value takes at least one byte,
// so a count above the bytes left is rejected before anything is allocated.
bool ReadCount(ByteSource* source, uint32_t* count) {
  if (!source->ReadUVarint(count)) return false;
  // For example, a count of 1000 with 10 bytes left is rejected.
  return *count <= source->Remaining();
}

// The arrays are decoded straight from the stream's bytes into reserved
// space: a program holds hundreds of thousands of values.
bool ReadU32Array(ByteSource* source, PodArray<uint32_t>* values) {
  // Clearing first means a failed read leaves an empty array. Values are decoded into the reserved
  // storage, the size is set only after all of them succeed, and the source advances only on
  // success.
  values->Clear();
  uint32_t count = 0;
  if (!ReadCount(source, &count) || !values->Reserve(count)) return false;
  const uint8_t* p = source->Current();
  const uint8_t* end = p + source->Remaining();
  uint32_t* out = values->data();
  for (uint32_t i = 0; i < count; ++i) {
    if (!DecodeUVarint(&p, end, &out[i])) return false;
  }
  values->SetSize(count);
  return source->Skip(static_cast<size_t>(p - source->Current()));
}

// A program without AArch64 words leaves the templates' stream empty, so that
// its streams are those of the first model but for the ops; a count of zero
// means the same.
bool ReadTemplates(ByteSource* source, PodArray<uint32_t>* templates) {
  if (source->Remaining() == 0) {
    templates->Clear();
    return true;
  }
  return ReadU32Array(source, templates);
}

bool ReadRvaArray(ByteSource* source, PodArray<uint32_t>* rvas) {
  rvas->Clear();
  uint32_t count = 0;
  if (!ReadCount(source, &count) || !rvas->Reserve(count)) return false;
  const uint8_t* p = source->Current();
  const uint8_t* end = p + source->Remaining();
  uint32_t* out = rvas->data();
  uint32_t rva = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t delta = 0;
    if (!DecodeUVarint(&p, end, &delta)) return false;
    rva += delta;
    out[i] = rva;
  }
  rvas->SetSize(count);
  return source->Skip(static_cast<size_t>(p - source->Current()));
}

// ReadCount has already checked that count bytes remain, so Append copies only bytes that exist.
bool ReadByteArray(ByteSource* source, PodArray<uint8_t>* bytes) {
  bytes->Clear();
  uint32_t count = 0;
  if (!ReadCount(source, &count)) return false;
  if (!bytes->Append(source->Current(), count)) return false;
  return source->Skip(count);
}

// Output gathered locally and handed to the current target sink a few
// kilobytes at a time, rather than one sink call per four-byte address.
class OutputBuffer {
 public:
  explicit OutputBuffer(ByteSink* target) : target_(target) {}

  // A write that does not fit flushes first, which keeps the output in order. A write larger than
  // the whole buffer then goes straight to the target.
  bool Write(const uint8_t* bytes, size_t n) {
    if (n > sizeof(buffer_) - used_) {
      if (!Flush()) return false;
      if (n > sizeof(buffer_)) return target_->Write(bytes, n);
    }
    std::memcpy(buffer_ + used_, bytes, n);
    used_ += n;
    return true;
  }
  bool WriteU16(uint16_t v) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return Write(bytes, sizeof(bytes));
  }
  bool WriteU32(uint32_t v) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return Write(bytes, sizeof(bytes));
  }
  bool Flush() {
    if (used_ == 0) return true;
    const bool ok = target_->Write(buffer_, used_);
    used_ = 0;
    return ok;
  }
  // Later output goes to target, after everything so far reached the old one.
  bool SetTarget(ByteSink* target) {
    if (!Flush()) return false;
    target_ = target;
    return true;
  }

 private:
  ByteSink* target_;
  size_t used_ = 0;
  uint8_t buffer_[16384];
};

// Copy of the positions with all but the last sorted; the last one keeps its
// place, as the tables have always been written that way.
bool SortedRelocations(const uint32_t* rvas, size_t n, PodArray<uint32_t>* sorted) {
  // Sorts the first n - 1 positions. With n = 1 the copy is unchanged, and with n = 0 it stays
  // empty.
  if (n != 0 && !sorted->Append(rvas, n)) return false;
  if (n >= 2) std::sort(sorted->data(), sorted->data() + n - 1);
  return true;
}

// Cursor over one of the arrays that Assemble consumes in order.
template <typename T>
struct Cursor {
  const PodArray<T>& array;
  size_t next = 0;

  // Taking past the end fails, and Assemble treats that as a malformed program.
  bool Take(T* value) {
    if (next >= array.size()) return false;
    *value = array[next++];
    return true;
  }
  bool Done() const { return next == array.size(); }
};

// ARM branch ops are 16-bit values whose top four bits hold the branch type plus one, in
// 1..kArmBranchTypes. For example, 0x2xyz is type 1. Anything else is not an ARM op.
bool IsArmOp(uint32_t op) {
  uint32_t high = op >> 12;
  return op <= 0xFFFF && high >= 1 && high <= kArmBranchTypes;
}

// Reads the next index and resolves it to an rva; an index past the rva array fails.
bool TakeLabel(Cursor<uint32_t>* indexes, const PodArray<uint32_t>& rvas, uint32_t* rva) {
  uint32_t index = 0;
  if (!indexes->Take(&index) || index >= rvas.size()) return false;
  *rva = rvas[index];
  return true;
}

// ABS64 writes the label's address as 64 bits; the REL32 tails count the
// displacement from the end of the instruction, which the immediate after the
// operand pushes further.
bool AssembleWideOrTailOp(uint32_t op, Cursor<uint32_t>* rel32_indexes,
                          const PodArray<uint32_t>& rel32_rvas, Cursor<uint32_t>* abs32_indexes,
                          const PodArray<uint32_t>& abs32_rvas, uint64_t image_base, uint32_t* rva,
                          OutputBuffer* output) {
  uint32_t target = 0;
  // The address is image_base plus the label rva, written as 8 bytes, low word first.
  if (op == OP_ABS64) {
    if (!TakeLabel(abs32_indexes, abs32_rvas, &target)) return false;
    const uint64_t value = image_base + target;
    if (!output->WriteU32(static_cast<uint32_t>(value)) ||
        !output->WriteU32(static_cast<uint32_t>(value >> 32)))
      return false;
    *rva += 8;
    return true;
  }
  // The displacement counts from after the operand and its tail. For example, at rva 0x1000 with
  // target 0x2000 and tail 1, it is 0x2000 - 0x1000 - 4 - 1 = 0xFFB.
  const uint32_t tail = op == OP_REL32_TAIL1 ? 1 : op == OP_REL32_TAIL2 ? 2 : 4;
  if (!TakeLabel(rel32_indexes, rel32_rvas, &target)) return false;
  if (!output->WriteU32(target - *rva - 4 - tail)) return false;
  *rva += 4;
  return true;
}

bool AssembleAarch64Op(uint32_t op, Cursor<uint32_t>* rel32_indexes,
                       const PodArray<uint32_t>& rel32_rvas, Cursor<uint32_t>* templates,
                       uint32_t* rva, OutputBuffer* output) {
  uint32_t target = 0;
  uint32_t templ = 0;
  uint32_t word = 0;
  // Each op takes one rel32 index, shared in order with the other rel32 ops, and one template.
  if (!TakeLabel(rel32_indexes, rel32_rvas, &target) || !templates->Take(&templ)) return false;
  // The caller has already checked that op lies in [OP_AARCH64_BASE, OP_AARCH64_BASE +
  // kA64ReferenceTypes).
  const auto type = static_cast<Aarch64ReferenceType>(op - OP_AARCH64_BASE);
  if (!EncodeAarch64Reference(type, templ, *rva, target, &word)) return false;
  if (!output->WriteU32(word)) return false;
  *rva += 4;
  return true;
}

}  // namespace

bool EncodedProgram::DefineAbs32Label(uint32_t index, uint32_t rva) {
  return DefineLabel(&abs32_rvas_, index, rva);
}

bool EncodedProgram::DefineRel32Label(uint32_t index, uint32_t rva) {
  return DefineLabel(&rel32_rvas_, index, rva);
}

// Run after every label is defined, so the written rva arrays hold no undefined entries.
void EncodedProgram::FillLabelGaps() {
  FillGaps(&abs32_rvas_);
  FillGaps(&rel32_rvas_);
}

// Each ORIGIN op consumes the next origins_ value, in order.
bool EncodedProgram::AddOrigin(uint32_t rva) {
  return ops_.Append(OP_ORIGIN) && origins_.Append(rva);
}

// Runs of copies merge into one op. For example, AddCopy of 1 byte then of 3 bytes leaves a single
// COPY with count 4 and four bytes in copy_bytes_.
bool EncodedProgram::AddCopy(const uint8_t* bytes, size_t n) {
  if (bytes == nullptr && n != 0) return false;
  if (n > 0xFFFFFFFFu) return false;  // a copy count is 32 bits
  // A lone byte uses COPY1; once more bytes follow it becomes a COPY of 1.
  if (!ops_.empty() && ops_.back() == OP_COPY1) {
    ops_.back() = OP_COPY;
    if (!copy_counts_.Append(1)) return false;
  }
  if (!ops_.empty() && ops_.back() == OP_COPY) {
    if (copy_counts_.empty() || copy_counts_.back() > 0xFFFFFFFFu - n) return false;
    copy_counts_.back() += static_cast<uint32_t>(n);
    return copy_bytes_.Append(bytes, n);
  }
  // A single byte after a non-copy op gets the count-free COPY1.
  if (n == 1) return ops_.Append(OP_COPY1) && copy_bytes_.Append(bytes[0]);
  if (n > 1) {
    return ops_.Append(OP_COPY) && copy_counts_.Append(static_cast<uint32_t>(n)) &&
           copy_bytes_.Append(bytes, n);
  }
  // A zero-length copy after a non-copy op appends nothing, and only reports whether ops_ has
  // already failed.
  return !ops_.failed();
}

bool EncodedProgram::AddRel32(uint32_t index) {
  return ops_.Append(OP_REL32) && rel32_indexes_.Append(index);
}

bool EncodedProgram::AddAbs32(uint32_t index) {
  return ops_.Append(OP_ABS32) && abs32_indexes_.Append(index);
}

// The c_op is itself the op code. Assemble recognises it with IsArmOp and derives the branch type
// from its top bits.
bool EncodedProgram::AddArmRel32(uint16_t c_op, uint32_t index) {
  return ops_.Append(c_op) && rel32_indexes_.Append(index);
}

// Second() is checked first, so in a first-model program nothing is appended.
bool EncodedProgram::AddAbs64(uint32_t index) {
  return Second() && ops_.Append(OP_ABS64) && abs32_indexes_.Append(index);
}

bool EncodedProgram::AddRel32Tail(uint8_t tail, uint32_t index) {
  uint32_t op = 0;
  switch (tail) {
    case 1: op = OP_REL32_TAIL1; break;
    case 2: op = OP_REL32_TAIL2; break;
    case 4: op = OP_REL32_TAIL4; break;
    default: return false;
  }
  return Second() && ops_.Append(op) && rel32_indexes_.Append(index);
}

bool EncodedProgram::AddAarch64(uint8_t type, uint32_t templ, uint32_t index) {
  if (!Second() || type >= kA64ReferenceTypes) return false;
  // The reference type goes in the low bits of the op. templates_ and rel32_indexes_ grow
  // together, one entry each per op.
  return ops_.Append(OP_AARCH64_BASE | type) && templates_.Append(templ) &&
         rel32_indexes_.Append(index);
}

bool EncodedProgram::AddPcRel32(uint32_t index) {
  return Second() && ops_.Append(OP_PCREL32) && rel32_indexes_.Append(index);
}

bool EncodedProgram::AddOriginRel32(uint32_t index) {
  return Second() && ops_.Append(OP_ORIGIN_REL32) && rel32_indexes_.Append(index);
}

// pe32 makes Assemble write HIGHLOW entries; otherwise it writes 64-bit entries.
bool EncodedProgram::AddPeRelocationTable(bool pe32) {
  return ops_.Append(pe32 ? OP_MAKE_PE_RELOCATION_TABLE : OP_MAKE_PE64_RELOCATION_TABLE);
}

bool EncodedProgram::AddElfRelocationTable() { return ops_.Append(OP_MAKE_ELF_RELOCATION_TABLE); }

bool EncodedProgram::AddElfArmRelocationTable() {
  return ops_.Append(OP_MAKE_ELF_ARM_RELOCATION_TABLE);
}

// Requires exactly kStreamsInSet streams. The misc stream gets the image base, low 32 bits only,
// followed by the origins, which is the order ReadFrom reads them in. The template stream stays
// empty unless a second-model program has templates, which ReadTemplates accepts.
bool EncodedProgram::WriteTo(ByteSinkSet* set) const {
  if (set == nullptr || set->Count() != kStreamsInSet) return false;
  ByteSink* misc = set->Stream(kStreamMisc);
  ByteSink* copy_bytes = set->Stream(kStreamCopyBytes);
  return misc->WriteUVarint(static_cast<uint32_t>(image_base_)) && WriteU32Array(misc, origins_) &&
         WriteU32Array(set->Stream(kStreamOps), ops_) &&
         copy_bytes->WriteSize(copy_bytes_.size()) &&
         copy_bytes->Write(copy_bytes_.data(), copy_bytes_.size()) &&
         WriteU32Array(set->Stream(kStreamAbs32Indexes), abs32_indexes_) &&
         WriteU32Array(set->Stream(kStreamRel32Indexes), rel32_indexes_) &&
         WriteRvaArray(set->Stream(kStreamAbs32Rvas), abs32_rvas_) &&
         WriteRvaArray(set->Stream(kStreamRel32Rvas), rel32_rvas_) &&
         WriteU32Array(set->Stream(kStreamCopyCounts), copy_counts_) &&
         (!Second() || templates_.size() == 0 ||
          WriteU32Array(set->Stream(kStreamTemplates), templates_));
}

// Needs at least kStreamsRead streams. Any parse failure, or leftover bytes in streams 0 to 8,
// gives null. A first-model program therefore needs an empty template stream, because that stream
// is never read but must still be consumed.
std::unique_ptr<EncodedProgram> EncodedProgram::ReadFrom(ByteSourceSet* set, ProgramModel model) {
  if (set == nullptr || set->Count() < kStreamsRead) return nullptr;
  std::unique_ptr<EncodedProgram> program(new (std::nothrow) EncodedProgram(model));
  if (!program) return nullptr;
  ByteSource* misc = set->Stream(kStreamMisc);
  uint32_t image_base = 0;
  if (!misc->ReadUVarint(&image_base)) return nullptr;
  program->image_base_ = image_base;
  bool read = ReadRvaArray(set->Stream(kStreamAbs32Rvas), &program->abs32_rvas_) &&
              ReadRvaArray(set->Stream(kStreamRel32Rvas), &program->rel32_rvas_) &&
              ReadU32Array(misc, &program->origins_) &&
              ReadU32Array(set->Stream(kStreamOps), &program->ops_) &&
              ReadU32Array(set->Stream(kStreamCopyCounts), &program->copy_counts_) &&
              ReadByteArray(set->Stream(kStreamCopyBytes), &program->copy_bytes_) &&
              ReadU32Array(set->Stream(kStreamAbs32Indexes), &program->abs32_indexes_) &&
              ReadU32Array(set->Stream(kStreamRel32Indexes), &program->rel32_indexes_) &&
              (!program->Second() || ReadTemplates(set->Stream(kStreamTemplates), &program->templates_));
  if (!read) return nullptr;
  for (size_t i = 0; i < kStreamsRead; ++i) {
    if (!set->Stream(i)->Consumed()) return nullptr;
  }
  return program;
}

// rva tracks the address of the next output byte and starts at 0 until the first ORIGIN. origin
// remembers the last ORIGIN for ORIGIN_REL32.
bool EncodedProgram::Assemble(ByteSink* out) {
  if (out == nullptr) return false;
  // Clearing here keeps a second call from adding to the positions of the first.
  abs32_reloc_rvas_.Clear();
  Cursor<uint32_t> origins{origins_};
  Cursor<uint32_t> copy_counts{copy_counts_};
  Cursor<uint32_t> rel32_indexes{rel32_indexes_};
  Cursor<uint32_t> abs32_indexes{abs32_indexes_};
  Cursor<uint32_t> templates{templates_};
  size_t next_copy_byte = 0;
  uint32_t rva = 0;
  uint32_t origin = 0;
  ByteSink relocated;
  OutputBuffer output(out);
  bool pe_marker = false;
  bool elf_marker = false;
  uint16_t pe_type = kPeRelocHighLow;
  uint32_t elf_type = 0;

  for (size_t i = 0; i < ops_.size(); ++i) {
    uint32_t op = ops_[i];
    switch (op) {
      case OP_ORIGIN:
        if (!origins.Take(&rva)) return false;
        origin = rva;
        break;
      case OP_COPY: {
        uint32_t n = 0;
        if (!copy_counts.Take(&n)) return false;
        // The count must not run past the copy bytes that are left.
        if (n > copy_bytes_.size() - next_copy_byte) return false;
        if (!output.Write(copy_bytes_.data() + next_copy_byte, n)) return false;
        next_copy_byte += n;
        rva += n;
        break;
      }
      case OP_COPY1:
        if (next_copy_byte >= copy_bytes_.size()) return false;
        if (!output.Write(copy_bytes_.data() + next_copy_byte, 1)) return false;
        ++next_copy_byte;
        ++rva;
        break;
      case OP_REL32: {
        uint32_t index = 0;
        if (!rel32_indexes.Take(&index) || index >= rel32_rvas_.size()) return false;
        // The displacement counts from the end of the 4-byte operand. For example, target 0x2000
        // at rva 0x1000 gives 0xFFC.
        if (!output.WriteU32(rel32_rvas_[index] - rva - 4)) return false;
        rva += 4;
        break;
      }
      case OP_ABS32: {
        uint32_t index = 0;
        if (!abs32_indexes.Take(&index) || index >= abs32_rvas_.size()) return false;
        // Adds the low 32 bits of the image base, and records the position for the relocation
        // table.
        uint32_t value = abs32_rvas_[index] + static_cast<uint32_t>(image_base_);
        if (!output.WriteU32(value) || !abs32_reloc_rvas_.Append(rva)) return false;
        rva += 4;
        break;
      }
      case OP_MAKE_PE_RELOCATION_TABLE:
      case OP_MAKE_PE64_RELOCATION_TABLE:
        // Only one marker of each kind is allowed. After a marker, all output goes to the
        // relocated sink until the end.
        if (pe_marker) return false;
        pe_marker = true;
        pe_type = op == OP_MAKE_PE_RELOCATION_TABLE ? kPeRelocHighLow : kPeRelocDir64;
        if (!output.SetTarget(&relocated)) return false;
        break;
      case OP_MAKE_ELF_RELOCATION_TABLE:
      case OP_MAKE_ELF_ARM_RELOCATION_TABLE:
        if (elf_marker) return false;
        elf_marker = true;
        elf_type = op == OP_MAKE_ELF_RELOCATION_TABLE ? kElfRelocRelative386 : kElfRelocRelativeArm;
        if (!output.SetTarget(&relocated)) return false;
        break;
      case OP_PCREL32:
      case OP_ORIGIN_REL32: {
        uint32_t target = 0;
        if (!Second() || !TakeLabel(&rel32_indexes, rel32_rvas_, &target)) return false;
        // PCREL counts from the operand's own start, with no minus 4. ORIGIN_REL counts from the
        // last origin: origin 0x400 and target 0x1000 give 0xC00.
        if (!output.WriteU32(target - (op == OP_PCREL32 ? rva : origin))) return false;
        rva += 4;
        break;
      }
      case OP_ABS64:
      case OP_REL32_TAIL1:
      case OP_REL32_TAIL2:
      case OP_REL32_TAIL4:
        if (!Second() || !AssembleWideOrTailOp(op, &rel32_indexes, rel32_rvas_, &abs32_indexes,
                                               abs32_rvas_, image_base_, &rva, &output))
          return false;
        break;
      default: {
        if (Second() && op >= OP_AARCH64_BASE && op < OP_AARCH64_BASE + kA64ReferenceTypes) {
          if (!AssembleAarch64Op(op, &rel32_indexes, rel32_rvas_, &templates, &rva, &output))
            return false;
          break;
        }
        if (!IsArmOp(op)) return false;
        uint32_t index = 0;
        if (!rel32_indexes.Take(&index) || index >= rel32_rvas_.size()) return false;
        // The type comes from the op's top bits, and the low 16 bits go to EncodeArmBranch.
        uint32_t type = (op >> 12) - 1;
        uint32_t value = 0;
        int32_t relative = static_cast<int32_t>(rel32_rvas_[index] - rva);
        uint8_t bytes[4];
        if (!EncodeArmBranch(type, static_cast<uint16_t>(op), relative, &value) ||
            !StoreArmBranchValue(type, value, bytes)) {
          return false;
        }
        // Only the first size bytes of the buffer are written, and rva advances by the same
        // amount.
        uint16_t size = ArmBranchSize(type);
        if (!output.Write(bytes, size)) return false;
        rva += size;
        break;
      }
    }
  }

  if (!output.Flush()) return false;
  // The regenerated table goes where its marker stood: everything assembled
  // after the marker was held back in the relocation sink.
  if (pe_marker) {
    // out receives the bytes before the marker, then the table, then the held-back bytes. The
    // table lists absolute addresses from the whole program, including those after the marker.
    if (!WritePeRelocationTable(abs32_reloc_rvas_.data(), abs32_reloc_rvas_.size(), pe_type, out) ||
        !out->AppendSink(&relocated)) {
      return false;
    }
  }
  if (elf_marker) {
    if (!WriteElfRelocationTable(abs32_reloc_rvas_.data(), abs32_reloc_rvas_.size(), elf_type,
                                 out) ||
        !out->AppendSink(&relocated)) {
      return false;
    }
  }
  // Any unused operand makes the result false, even though the bytes were already written to out.
  return copy_counts.Done() && next_copy_byte == copy_bytes_.size() && abs32_indexes.Done() &&
         rel32_indexes.Done() && templates.Done();
}

// Groups the positions into blocks of one 4 KiB page and at most 4096 entries. Each block header
// holds the page and the byte size 8 + 2 * padded. Each entry puts the type in the top four bits
// and the page offset in the low twelve. An odd count gets a zero entry: 3 entries pad to 4,
// giving a size of 16.
bool WritePeRelocationTable(const uint32_t* rvas, size_t n, uint16_t type, ByteSink* out) {
  if (out == nullptr || (rvas == nullptr && n != 0)) return false;
  PodArray<uint32_t> sorted;
  if (!SortedRelocations(rvas, n, &sorted)) return false;
  OutputBuffer output(out);
  size_t block_start = 0;
  while (block_start < n) {
    uint32_t page = sorted[block_start] & 0xFFFFF000u;
    size_t block_end = block_start + 1;
    // Only positions that are adjacent in the sorted copy and on the same page share a block.
    while (block_end < n && block_end - block_start < kMaxPeBlockEntries &&
           (sorted[block_end] & 0xFFFFF000u) == page) {
      ++block_end;
    }
    size_t entries = block_end - block_start;
    size_t padded = entries + (entries & 1);
    if (!output.WriteU32(page) || !output.WriteU32(static_cast<uint32_t>(8 + 2 * padded)))
      return false;
    for (size_t i = block_start; i < block_end; ++i) {
      uint16_t entry = static_cast<uint16_t>((type << 12) | (sorted[i] & 0xFFF));
      if (!output.WriteU16(entry)) return false;
    }
    if (padded != entries && !output.WriteU16(0)) return false;
    block_start = block_end;
  }
  return output.Flush();
}

// Writes each position as an 8-byte pair: the position, then the type.
bool WriteElfRelocationTable(const uint32_t* rvas, size_t n, uint32_t type, ByteSink* out) {
  if (out == nullptr || (rvas == nullptr && n != 0)) return false;
  PodArray<uint32_t> sorted;
  if (!SortedRelocations(rvas, n, &sorted)) return false;
  OutputBuffer output(out);
  for (size_t i = 0; i < n; ++i) {
    if (!output.WriteU32(sorted[i]) || !output.WriteU32(type)) return false;
  }
  return output.Flush();
}

}  // namespace qcpatch
