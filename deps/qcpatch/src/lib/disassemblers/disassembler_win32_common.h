// Parts shared by the two PE disassemblers (PE32 and PE32+): the header tables,
// address conversion, the base relocation reader, the ".text" scan and the
// walk that turns the sections into program instructions. The two classes
// differ only in the optional-header class they accept, the relocation type
// they read and the x86 or x86-64 code forms. Not for use outside them.
#ifndef QCPATCH_DISASSEMBLER_WIN32_COMMON_H_
#define QCPATCH_DISASSEMBLER_WIN32_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disassemblers/rel32_x86.h"

namespace qcpatch {

class AsmProgram;

enum : uint16_t {
  kPeMagic32 = 0x10B,
  kPeMagic64 = 0x20B,
  kPeRelocationAbsolute = 0,  // padding entry
  kPeRelocationHighLow = 3,
  kPeRelocationDir64 = 10,
};

// Indexes of the data directories that are read.
enum PeDirectory : int {
  kPeDirectoryExport = 0,
  kPeDirectoryImport = 1,
  kPeDirectoryResource = 2,
  kPeDirectoryException = 3,
  kPeDirectoryBaseRelocation = 5,
  kPeDirectoryBoundImport = 11,
  kPeDirectoryImportAddressTable = 12,
  kPeDirectoryDelayImport = 13,
  kPeDirectoryComDescriptor = 14,
};

struct PeDataDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeSection {
  uint8_t name[8] = {};
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t size_of_raw_data = 0;
  uint32_t pointer_to_raw_data = 0;

  // The name is exactly ".text" (a longer name such as ".textbss" is not).
  bool IsText() const;
  // Whether a file offset lies in the raw data; safe for any values.
  bool HoldsOffset(uint64_t offset) const {
    return offset >= pointer_to_raw_data && offset - pointer_to_raw_data < size_of_raw_data;
  }
  uint64_t RawEnd() const { return uint64_t{pointer_to_raw_data} + size_of_raw_data; }
};

// What one PE disassembler class accepts and looks for.
struct PeVariant {
  bool pe32_plus;                // the optional-header class
  uint16_t relocation_type;      // HIGHLOW or DIR64
  X86Mode mode;                  // which relative-operand forms the scan knows
};

extern const PeVariant kPe32Variant;
extern const PeVariant kPe32PlusVariant;

class PeImage {
 public:
  // The header checks up to and including the section table; returns null on
  // success or the reason of the failed check. On success *image_length is the
  // end of the furthest section's raw data. Files with a section whose raw data
  // reach past the range are rejected, so that nothing later reads outside it.
  const char* ReadHeaders(const uint8_t* data, uint64_t length, uint64_t* image_length);

  // Fills program from the headers read before: relocation table, ".text"
  // scan, file walk and label numbering. On failure build_failure() holds the
  // relocation reason, or null when an emission failed.
  bool BuildProgram(const PeVariant& variant, uint64_t image_length, AsmProgram* program);
  const char* build_failure() const { return build_failure_; }

  // The file offset of rva through the first section whose virtual range holds
  // it; rvas 0 and 2 (inside the headers) map to themselves. False when the rva
  // has no bytes in the file.
  bool RvaToFileOffset(uint32_t rva, uint64_t* offset) const;
  // The rva of a file offset through the first section whose raw data hold it.
  bool FileOffsetToRva(uint64_t offset, uint32_t* rva) const;
  // The section with raw data at or after offset that starts first; null when
  // there is none.
  const PeSection* NextSection(uint64_t offset) const;

  bool pe32_plus() const { return pe32_plus_; }
  uint16_t machine() const { return machine_; }
  uint64_t image_base() const { return image_base_; }
  uint32_t size_of_image() const { return size_of_image_; }
  uint32_t size_of_code() const { return size_of_code_; }
  uint32_t size_of_initialized_data() const { return size_of_initialized_data_; }
  uint32_t size_of_uninitialized_data() const { return size_of_uninitialized_data_; }
  uint32_t base_of_code() const { return base_of_code_; }
  uint32_t base_of_data() const { return base_of_data_; }
  uint32_t number_of_rva_and_sizes() const { return number_of_rva_and_sizes_; }
  bool has_text_section() const { return has_text_section_; }
  const PeDataDirectory& directory(PeDirectory index) const;
  const PeDataDirectory& base_relocation_table() const { return base_relocation_table_; }
  const std::vector<PeSection>& sections() const { return sections_; }

  const std::vector<uint32_t>& abs32_locations() const { return abs32_locations_; }
  const std::vector<uint32_t>& rel32_locations() const { return rel32_locations_; }

 private:
  const char* ReadDataDirectory(int index, PeDataDirectory* directory) const;
  const char* ParseRelocations(uint16_t type);
  void ScanText(const PeSection& section, X86Mode mode);
  bool EmitRegion(uint64_t start, uint64_t end, AsmProgram* program) const;
  // The raw bytes [from, to) as one instruction; nothing when the range is
  // empty, false when it reaches past the range read.
  bool EmitRun(uint64_t from, uint64_t to, AsmProgram* program) const;
  uint32_t ReadU32At(uint64_t offset) const;

  const uint8_t* data_ = nullptr;
  uint64_t range_length_ = 0;
  uint64_t optional_header_ = 0;  // file offset
  uint16_t size_of_optional_header_ = 0;
  bool pe32_plus_ = false;
  uint32_t data_directories_offset_ = 0;  // inside the optional header
  uint16_t machine_ = 0;
  uint16_t number_of_sections_ = 0;
  uint32_t size_of_code_ = 0;
  uint32_t size_of_initialized_data_ = 0;
  uint32_t size_of_uninitialized_data_ = 0;
  uint32_t base_of_code_ = 0;
  uint32_t base_of_data_ = 0;
  uint64_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t number_of_rva_and_sizes_ = 0;
  PeDataDirectory export_table_;
  PeDataDirectory import_table_;
  PeDataDirectory resource_table_;
  PeDataDirectory exception_table_;
  PeDataDirectory base_relocation_table_;
  PeDataDirectory bound_import_table_;
  PeDataDirectory import_address_table_;
  PeDataDirectory delay_import_table_;
  PeDataDirectory com_descriptor_;
  uint64_t section_table_ = 0;  // file offset
  std::vector<PeSection> sections_;
  bool has_text_section_ = false;
  std::vector<uint32_t> abs32_locations_;
  std::vector<uint32_t> rel32_locations_;
  const char* build_failure_ = nullptr;
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_WIN32_COMMON_H_
