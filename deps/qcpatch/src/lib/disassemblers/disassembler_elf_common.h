// Parts shared by the ELF32 and ELF64 disassemblers: the headers decoded into
// class-independent tables, address conversion, and the walk that turns the
// sections into program instructions. Not for use outside the ELF disassemblers.
#ifndef QCPATCH_DISASSEMBLER_ELF_COMMON_H_
#define QCPATCH_DISASSEMBLER_ELF_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qcpatch {

class AsmProgram;

// Section and segment types, file types and relocation types the disassemblers
// look at (values of the ELF standard).
enum : uint32_t {
  kElfSectionProgbits = 1,
  kElfSectionRela = 4,
  kElfSectionDynsym = 11,
  kElfSegmentEhFrameHeader = 0x6474E550,
  kElfSectionNobits = 8,
  kElfSectionRel = 9,
  kElfSectionInitArray = 14,
  kElfSectionFiniArray = 15,
  kElfSegmentLoad = 1,
  kElfTypeExecutable = 2,
  kElfTypeShared = 3,
  kElfMachineX86 = 3,
  kElfMachineArm = 40,
  kElfMachineX64 = 62,
  kElfMachineAarch64 = 183,
  kElfRelative386 = 8,
  kElfRelativeArm = 23,
  kElfRelativeX64 = 8,
  kElfRelativeAarch64 = 1027,
  kElfIrelativeX64 = 37,
  kElfIrelativeAarch64 = 1032,
  kElfSectionFlagExecute = 0x4,
};

// Sizes that differ between the two ELF classes.
struct ElfClassLayout {
  uint64_t file_header_size;     // 52 / 64
  uint64_t section_header_size;  // 40 / 64
  uint64_t program_header_size;  // 32 / 56
  uint64_t rel_entry_size;       // 8 / 16
  bool is64;
};

extern const ElfClassLayout kElf32Layout;
extern const ElfClassLayout kElf64Layout;

struct ElfSection {
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entsize = 0;

  // Whether a file offset lies in [offset, offset + size); safe for any values.
  bool Contains(uint64_t file_offset) const {
    return file_offset >= offset && file_offset - offset < size;
  }
  // REL entries (sh_size / sh_entsize; none when sh_entsize is 0).
  uint64_t EntryCount() const { return entsize == 0 ? 0 : size / entsize; }
  // Sections whose bytes may hold addresses and offsets of the image.
  bool HoldsPointers() const {
    return type == kElfSectionProgbits || type == kElfSectionInitArray ||
           type == kElfSectionFiniArray;
  }
};

struct ElfSegment {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
};

struct ElfRel {
  uint64_t r_offset = 0;
  uint64_t r_info = 0;
};

// A relative operand found by scanning code (the TypedRVA of both ELF classes).
class ElfTypedRva {
 public:
  explicit ElfTypedRva(uint32_t rva) : rva_(rva) {}
  virtual ~ElfTypedRva() = default;
  ElfTypedRva(const ElfTypedRva&) = delete;
  ElfTypedRva& operator=(const ElfTypedRva&) = delete;

  // Reads the operand (or, for ARM, the instruction) at bytes and sets the
  // relative target.
  virtual bool DecodeTarget(const uint8_t* bytes) = 0;
  virtual bool EmitOperand(AsmProgram* program, uint32_t target_rva) = 0;
  virtual uint16_t OperandSize() const = 0;

  uint32_t rva() const { return rva_; }
  int32_t relative_target() const { return relative_target_; }
  uint64_t file_offset() const { return file_offset_; }
  void set_file_offset(uint64_t offset) { file_offset_ = offset; }

 protected:
  void set_relative_target(int32_t target) { relative_target_ = target; }

 private:
  uint32_t rva_;
  int32_t relative_target_ = 0;
  uint64_t file_offset_ = ~uint64_t{0};  // unresolved
};

// The 4-byte operand of an x86 or x86-64 call, jump or RIP-relative access.
class ElfX86TypedRva : public ElfTypedRva {
 public:
  using ElfTypedRva::ElfTypedRva;
  bool DecodeTarget(const uint8_t* operand) override;
  bool EmitOperand(AsmProgram* program, uint32_t target_rva) override;
  uint16_t OperandSize() const override { return 4; }
};

// A relative operand as the walk consumes it: a plain value, so that the
// hundred thousand operands of a large library cost no allocation each.
struct ElfRel32Location {
  uint64_t file_offset = 0;        // resolved just before the walk
  const uint8_t* arm_op = nullptr;  // ARM: the branch instruction's bytes
  uint32_t rva = 0;
  int32_t relative_target = 0;
  uint16_t c_op = 0;  // ARM: the compressed op
  uint16_t size = 0;  // bytes the walk consumes: the x86 operand or the ARM instruction
  bool arm = false;   // REL32ARM rather than REL32
  // Second model: a 32-bit offset in data counting from its own place (1) or
  // from its section's start (2) rather than from the operand's end.
  uint8_t data_offset = 0;
};

using ElfRel32LocationList = std::vector<ElfRel32Location>;

// One ELF file's tables and location lists, shared by the disassemblers of
// both ELF classes.
class ElfImage {
 public:
  using RelocationSectionReader = std::function<bool(const ElfSection&, AsmProgram*)>;

  // The header checks; returns null on success or the reason of the failed
  // check. On success *image_length is the end of the last part the headers
  // describe. Files whose sections, segments or REL entries reach past the
  // range are rejected, so that nothing later reads outside it.
  const char* ReadHeaders(const ElfClassLayout& layout, const uint8_t* data, uint64_t length,
                          uint32_t machine, uint64_t* image_length);

  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }

  // File offset of rva through the first segment that maps it from file bytes.
  bool RvaToFileOffset(uint32_t rva, uint64_t* offset) const;
  // Whether rva lies inside a loadable segment.
  bool IsValidTargetRva(uint32_t rva) const;
  // Whether rva maps to a file offset inside a PROGBITS or REL section.
  bool IsAcceptableAbs32(uint32_t rva) const;

  // The index-th REL entry of section (the caller keeps index below
  // section.EntryCount()).
  ElfRel ReadRel(const ElfSection& section, uint64_t index) const;
  const uint8_t* Pointer(uint64_t offset) const { return data_ + offset; }
  uint64_t range_length() const { return range_length_; }

  std::vector<uint32_t>& abs32_locations() { return abs32_locations_; }
  ElfRel32LocationList& rel32_locations() { return rel32_locations_; }

  // Emits [from, to) as one BYTES instruction; nothing when to <= from. Fails
  // rather than reading outside the range.
  bool EmitBytes(AsmProgram* program, uint64_t from, uint64_t to) const;

  // Sorts the location lists, resolves their file offsets and walks the
  // sections in table order, emitting the program up to image_length.
  bool EmitProgram(AsmProgram* program, uint64_t image_length,
                   const RelocationSectionReader& read_relocation_section);

 private:
  bool ResolveFileOffsets(std::vector<uint64_t>* abs32_offsets);
  bool WalkProgbits(const ElfSection& section, AsmProgram* program,
                    const std::vector<uint64_t>& abs32_offsets, size_t* next_abs32,
                    size_t* next_rel32);

  const ElfClassLayout* layout_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint64_t range_length_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  // The loadable segments alone, for the target test the scans make at every
  // candidate operand.
  struct LoadRange {
    uint64_t vaddr;
    uint64_t memsz;
  };
  std::vector<LoadRange> load_ranges_;
  std::vector<uint32_t> abs32_locations_;
  ElfRel32LocationList rel32_locations_;
};

// Scans [section.offset, section.offset + size) with the x86 or x86-64 rules
// and records every operand whose target is a valid rva.
bool ScanElfX86Section(ElfImage* image, const ElfSection& section, bool x64);

// BuildProgram of every ELF variant once the header is known to be good. Elf
// provides RelocationToRva, ScanRel32 and ReadRelocationSection.
template <class Elf>
bool BuildElfProgram(Elf* elf, ElfImage* image, uint64_t image_length, AsmProgram* program) {
  std::vector<uint32_t>& abs32 = image->abs32_locations();
  abs32.clear();
  for (const ElfSection& section : image->sections()) {
    if (section.type != kElfSectionRel) continue;
    for (uint64_t i = 0, n = section.EntryCount(); i < n; ++i) {
      uint32_t rva = 0;
      if (elf->RelocationToRva(image->ReadRel(section, i), &rva) && image->IsAcceptableAbs32(rva))
        abs32.push_back(rva);
    }
  }
  image->rel32_locations().clear();
  for (const ElfSection& section : image->sections()) {
    if (section.type == kElfSectionProgbits && !elf->ScanRel32(section)) return false;
  }
  if (!elf->ScanData()) return false;
  return image->EmitProgram(program, image_length,
                            [elf](const ElfSection& section, AsmProgram* target) {
                              return elf->ReadRelocationSection(section, target);
                            });
}

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_ELF_COMMON_H_
