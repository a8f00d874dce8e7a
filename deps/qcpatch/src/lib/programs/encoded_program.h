// The encoded form of a disassembled executable: parallel integer arrays in
// which every address is replaced by a label index, stored in the ten streams
// of a stream set. Reading takes untrusted bytes from the network, so every
// count and index is checked before it is used.
//
// Stream layout (counts and values with WriteSize, image base with WriteUVarint):
//   0  image base (low 32 bits), origins: count, values
//   1  ops: count, values
//   2  copy bytes: count, raw bytes
//   3  abs32 indexes: count, values
//   4  rel32 indexes: count, values
//   5  abs32 rvas: count, deltas from the previous rva (wrapping u32)
//   6  rel32 rvas: count, deltas as in stream 5
//   7  copy counts: count, values
//   8  first model: empty; second model: instruction templates: count, values
//   9  empty
//
// The second model (patches of the second format) adds the ops ABS64,
// REL32_TAIL1/2/4 and the AArch64 references (0x6000 | type), whose
// instructions take the rest of their bits from the templates of stream 8.
#ifndef QCPATCH_ENCODED_PROGRAM_H_
#define QCPATCH_ENCODED_PROGRAM_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "programs/program_model.h"
#include "streams/huge_pages.h"

namespace qcpatch {

class ByteSink;
class ByteSinkSet;
class ByteSourceSet;

// Growable array of plain values that reports allocation failure instead of
// throwing. A failed array frees its data and refuses every later append.
template <typename T>
class PodArray {
  static_assert(std::is_trivially_copyable<T>::value, "PodArray holds plain values");

 public:
  static constexpr uint64_t kFailedCapacity = 0xFFFFFFFFu;
  static constexpr uint64_t kInitialCapacity = 64;

  PodArray() = default;
  ~PodArray() { std::free(data_); }
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;

  bool Append(T value) {
    if (failed()) return false;
    if (size_ == capacity_ && !Grow(size_ + 1)) return false;
    data_[size_++] = value;
    return true;
  }
  bool Append(const T* values, size_t n) {
    if (failed()) return false;
    if (n == 0) return true;
    if (n > capacity_ - size_ && !Grow(size_ + n)) return false;
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
    return true;
  }
  // Grows to n elements, new slots taking fill; never shrinks.
  bool Resize(size_t n, T fill) {
    if (failed()) return false;
    if (n <= size_) return true;
    if (n > capacity_ && !Grow(n)) return false;
    for (size_t i = size_; i < n; ++i) data_[i] = fill;
    size_ = n;
    return true;
  }
  // Makes room for n elements in all, with the capacity that appending them one
  // by one would reach.
  bool Reserve(size_t n) {
    if (failed()) return false;
    return n <= capacity_ || Grow(n);
  }
  // Sets the count after the caller has filled data() up to n, within space
  // that Reserve made.
  void SetSize(size_t n) { size_ = n; }
  // Drops the contents but keeps the buffer (and a failed state).
  void Clear() { size_ = 0; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool failed() const { return capacity_ == kFailedCapacity; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

 private:
  bool Grow(uint64_t needed) {
    if (failed()) return false;
    uint64_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
    while (capacity < needed && capacity < kFailedCapacity) capacity *= 2;
    // The failed marker must never be mistaken for a real capacity.
    if (capacity >= kFailedCapacity || capacity > SIZE_MAX / sizeof(T)) return Fail();
    void* grown = std::realloc(data_, static_cast<size_t>(capacity) * sizeof(T));
    if (grown == nullptr) return Fail();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
    AdviseHugePages(data_, static_cast<size_t>(capacity) * sizeof(T));
    return true;
  }
  bool Fail() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = kFailedCapacity;
    return false;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  uint64_t capacity_ = 0;
};

// Values of the ops array. ARM branches use their c_op (0x1000 ... 0x5FFF).
enum EncodedOp : uint32_t {
  OP_ORIGIN = 0,
  OP_COPY = 1,
  OP_COPY1 = 2,
  OP_REL32 = 3,
  OP_ABS32 = 4,
  OP_MAKE_PE_RELOCATION_TABLE = 5,
  OP_MAKE_ELF_RELOCATION_TABLE = 6,
  OP_MAKE_ELF_ARM_RELOCATION_TABLE = 7,
  OP_MAKE_PE64_RELOCATION_TABLE = 8,
  // Second model only.
  OP_ABS64 = 9,
  OP_REL32_TAIL1 = 10,
  OP_REL32_TAIL2 = 11,
  OP_REL32_TAIL4 = 12,
  OP_PCREL32 = 13,        // label - rva: a pointer relative to its own place
  OP_ORIGIN_REL32 = 14,   // label - the last origin: relative to a table's start
  OP_AARCH64_BASE = 0x6000,  // | reference type
};


// Relocation entry types written by the regenerated tables.
constexpr uint16_t kPeRelocHighLow = 3;
constexpr uint16_t kPeRelocDir64 = 10;
constexpr uint32_t kElfRelocRelative386 = 8;
constexpr uint32_t kElfRelocRelativeArm = 23;

class EncodedProgram {
 public:
  explicit EncodedProgram(ProgramModel model = ProgramModel::kFirst) : model_(model) {}
  EncodedProgram(const EncodedProgram&) = delete;
  EncodedProgram& operator=(const EncodedProgram&) = delete;

  ProgramModel model() const { return model_; }
  void set_image_base(uint64_t base) { image_base_ = base; }
  uint64_t image_base() const { return image_base_; }

  // Label definitions: slot index holds rva; the array grows with 0xFFFFFFFF
  // (undefined) slots. FillLabelGaps then gives each undefined slot the value of
  // the nearest earlier defined one (0 for leading slots).
  bool DefineAbs32Label(uint32_t index, uint32_t rva);
  bool DefineRel32Label(uint32_t index, uint32_t rva);
  void FillLabelGaps();

  // Instruction building.
  bool AddOrigin(uint32_t rva);
  // Raw bytes; consecutive runs merge into one COPY.
  bool AddCopy(const uint8_t* bytes, size_t n);
  bool AddRel32(uint32_t index);
  bool AddAbs32(uint32_t index);
  bool AddArmRel32(uint16_t c_op, uint32_t index);
  // Second model: a 64-bit address; a 4-byte relative operand followed by
  // tail (1, 2 or 4) bytes of immediate; an AArch64 reference of type whose
  // other instruction bits are templ. False in a first-model program.
  bool AddAbs64(uint32_t index);
  bool AddRel32Tail(uint8_t tail, uint32_t index);
  bool AddAarch64(uint8_t type, uint32_t templ, uint32_t index);
  // Second model: a 32-bit offset from its own place, or from the last origin.
  bool AddPcRel32(uint32_t index);
  bool AddOriginRel32(uint32_t index);
  // Op 5 for the 32-bit PE kind, op 8 otherwise.
  bool AddPeRelocationTable(bool pe32);
  bool AddElfRelocationTable();
  bool AddElfArmRelocationTable();

  // Writes the ten-stream layout; set must have count 10.
  bool WriteTo(ByteSinkSet* set) const;
  // Reads a program of model from a set of at least 9 streams; streams 0 ... 8
  // must be consumed exactly. Returns null on any failure.
  static std::unique_ptr<EncodedProgram> ReadFrom(ByteSourceSet* set,
                                                  ProgramModel model = ProgramModel::kFirst);
  // Appends the assembled image to out (after its existing contents). On
  // failure out holds a partial image that the caller discards.
  bool Assemble(ByteSink* out);

  const PodArray<uint32_t>& abs32_rvas() const { return abs32_rvas_; }
  const PodArray<uint32_t>& rel32_rvas() const { return rel32_rvas_; }
  const PodArray<uint32_t>& ops() const { return ops_; }
  const PodArray<uint32_t>& origins() const { return origins_; }
  const PodArray<uint32_t>& copy_counts() const { return copy_counts_; }
  const PodArray<uint32_t>& rel32_indexes() const { return rel32_indexes_; }
  const PodArray<uint32_t>& abs32_indexes() const { return abs32_indexes_; }
  const PodArray<uint8_t>& copy_bytes() const { return copy_bytes_; }
  const PodArray<uint32_t>& templates() const { return templates_; }
  // Positions of the absolute addresses written by the last Assemble.
  const PodArray<uint32_t>& abs32_reloc_rvas() const { return abs32_reloc_rvas_; }

 private:
  bool Second() const { return model_ == ProgramModel::kSecond; }

  ProgramModel model_;
  uint64_t image_base_ = 0;
  PodArray<uint32_t> rel32_rvas_;
  PodArray<uint32_t> abs32_rvas_;
  PodArray<uint32_t> ops_;
  PodArray<uint32_t> origins_;
  PodArray<uint32_t> copy_counts_;
  PodArray<uint32_t> rel32_indexes_;
  PodArray<uint32_t> abs32_indexes_;
  PodArray<uint8_t> copy_bytes_;
  PodArray<uint32_t> templates_;
  PodArray<uint32_t> abs32_reloc_rvas_;
};

// The regenerated relocation tables, from the positions of the absolute
// addresses in assembly order. All entries but the last are sorted first (the
// last keeps its place); duplicates stay.
// PE: blocks of (page rva, block size, 16-bit entries (type << 12 | offset)),
// padded with a zero entry to a multiple of 4 bytes, at most 4096 entries each.
bool WritePeRelocationTable(const uint32_t* rvas, size_t n, uint16_t type, ByteSink* out);
// ELF: one (r_offset = rva, r_info = type) pair of u32 per position.
bool WriteElfRelocationTable(const uint32_t* rvas, size_t n, uint32_t type, ByteSink* out);

}  // namespace qcpatch

#endif  // QCPATCH_ENCODED_PROGRAM_H_
