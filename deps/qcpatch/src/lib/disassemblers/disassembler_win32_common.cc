/*
 * Reads the headers of a PE32 or PE32+ image and builds an AsmProgram from it. ReadHeaders must
 * come first: it checks the MZ and PE signatures, reads the optional header, the data directories
 * and the section table, and reports the furthest raw-data end as the image length. BuildProgram
 * collects ABS32 positions from the base relocation table and scans each .text section for rel32
 * operands. It then walks the file in raw-offset order, emitting plain bytes in runs, each known
 * location as a label reference and the relocation table as a regenerated one. PeVariant supplies
 * the width, the relocation type to collect and the x86 mode.
 */
#include "disassemblers/disassembler_win32_common.h"

#include <algorithm>
#include <cstring>

#include <qclog/log.h>

#include "programs/asm_program.h"

namespace qcpatch {

namespace {

// The file must reach past the four bytes at this offset that give the PE header's position.
constexpr uint64_t kOffsetOfNewExeHeader = 0x3C;
constexpr uint64_t kMinimumLength = kOffsetOfNewExeHeader + 4;
// The signature and COFF header come before the optional header.
constexpr uint64_t kSignatureAndCoffHeaderSize = 4 + 20;
constexpr uint64_t kSectionHeaderSize = 40;
// The data directories start at different offsets in PE32 and PE32+ optional headers.
constexpr uint32_t kDataDirectoriesOffset32 = 96;
constexpr uint32_t kDataDirectoriesOffset64 = 112;

// Little-endian readers; callers keep the bytes inside the range.
uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t ReadU64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadU32(p)) | static_cast<uint64_t>(ReadU32(p + 4)) << 32;
}

// Bytes from rva until target comes round (rvas wrap at 32 bits); at least 1,
// since target == rva has just been looked at.
uint64_t StepsTo(uint32_t target, uint32_t rva) {
  // Unsigned subtraction wraps, so rva 0xFFFFFFFE and target 0x1 give 3.
  const uint32_t steps = target - rva;
  return steps == 0 ? 1 : steps;
}

}  // namespace

// PE32 collects HIGHLOW relocations in 32-bit mode, and PE32+ collects DIR64 in 64-bit mode.
const PeVariant kPe32Variant = {false, kPeRelocationHighLow, X86Mode::k32};
const PeVariant kPe32PlusVariant = {true, kPeRelocationDir64, X86Mode::k64};

// Compares six bytes including the terminating zero, so a name that only starts with .text does
// not match.
bool PeSection::IsText() const { return std::memcmp(name, ".text", 6) == 0; }

// Does no bounds check; callers keep offset + 4 within the range.
uint32_t PeImage::ReadU32At(uint64_t offset) const { return ReadU32(data_ + offset); }

const char* PeImage::ReadHeaders(const uint8_t* data, uint64_t length, uint64_t* image_length) {
  data_ = data;
  // A null data pointer counts as length 0 and so fails as Too small.
  range_length_ = data == nullptr ? 0 : length;
  length = range_length_;
  if (length < kMinimumLength) return "Too small";
  if (data[0] != 'M' || data[1] != 'Z') return "Not MZ";

  // pe_header comes from the file, so it is checked against length before anything is read at it.
  const uint64_t pe_header = ReadU32(data + kOffsetOfNewExeHeader);
  if (pe_header >= length || pe_header == 0 || pe_header + kSignatureAndCoffHeaderSize >= length)
    return "Bad offset to PE header";
  if (pe_header % 8 != 0) return "Misaligned PE header";
  if (std::memcmp(data + pe_header, "PE\0\0", 4) != 0) return "no PE signature";

  const uint8_t* coff_header = data + pe_header + 4;
  machine_ = ReadU16(coff_header);
  number_of_sections_ = ReadU16(coff_header + 2);
  size_of_optional_header_ = ReadU16(coff_header + 16);

  optional_header_ = pe_header + kSignatureAndCoffHeaderSize;
  // Using >= also refuses an optional header that ends exactly at the file end.
  if (optional_header_ + size_of_optional_header_ >= length)
    return "optional header past end of file";
  if (size_of_optional_header_ < 2) return "optional header no magic";
  const uint8_t* optional = data + optional_header_;
  const uint16_t magic = ReadU16(optional);
  if (magic == kPeMagic32) {
    pe32_plus_ = false;
    data_directories_offset_ = kDataDirectoriesOffset32;
  } else if (magic == kPeMagic64) {
    pe32_plus_ = true;
    data_directories_offset_ = kDataDirectoriesOffset64;
  } else {
    return "unrecognized magic";
  }
  // Once the optional header reaches the data directories, every fixed field read below lies
  // inside it.
  if (size_of_optional_header_ < data_directories_offset_) return "optional header too short";

  size_of_code_ = ReadU32(optional + 4);
  size_of_initialized_data_ = ReadU32(optional + 8);
  size_of_uninitialized_data_ = ReadU32(optional + 12);
  base_of_code_ = ReadU32(optional + 20);
  // PE32+ has no base_of_data and holds an eight-byte image base at that place.
  if (pe32_plus_) {
    base_of_data_ = 0;
    image_base_ = ReadU64(optional + 24);
  } else {
    base_of_data_ = ReadU32(optional + 24);
    image_base_ = ReadU32(optional + 28);
  }
  size_of_image_ = ReadU32(optional + 56);
  // The directory count sits just before the directories: 92 + 4 = 96 and 108 + 4 = 112.
  number_of_rva_and_sizes_ = ReadU32(optional + (pe32_plus_ ? 108 : 92));

  // Every directory is read even after a failure; only the summary counts.
  bool directories_good = true;
  const struct {
    int index;
    PeDataDirectory* directory;
  } directories[] = {
      {kPeDirectoryExport, &export_table_},
      {kPeDirectoryImport, &import_table_},
      {kPeDirectoryResource, &resource_table_},
      {kPeDirectoryException, &exception_table_},
      {kPeDirectoryBaseRelocation, &base_relocation_table_},
      {kPeDirectoryBoundImport, &bound_import_table_},
      {kPeDirectoryImportAddressTable, &import_address_table_},
      {kPeDirectoryDelayImport, &delay_import_table_},
      {kPeDirectoryComDescriptor, &com_descriptor_},
  };
  // ReadDataDirectory clears its directory first, so a failed entry is left empty.
  for (const auto& d : directories) {
    if (ReadDataDirectory(d.index, d.directory) != nullptr) directories_good = false;
  }
  if (!directories_good) return "malformed data directory";

  // The section table follows the optional header at its declared size, not at the size the magic
  // implies.
  section_table_ = optional_header_ + size_of_optional_header_;
  if (section_table_ + kSectionHeaderSize * number_of_sections_ > length)
    return "section table past end of file";
  // sections_ is replaced by exactly number_of_sections_ entries, filled in table order.
  sections_.assign(number_of_sections_, PeSection());
  has_text_section_ = false;
  uint64_t furthest_end = 0;
  for (uint16_t i = 0; i < number_of_sections_; ++i) {
    const uint8_t* header = data + section_table_ + kSectionHeaderSize * i;
    PeSection& section = sections_[i];
    std::memcpy(section.name, header, sizeof section.name);
    section.virtual_size = ReadU32(header + 8);
    section.virtual_address = ReadU32(header + 12);
    section.size_of_raw_data = ReadU32(header + 16);
    section.pointer_to_raw_data = ReadU32(header + 20);
    if (section.IsText()) has_text_section_ = true;
    // A section without raw data reads nothing, wherever it points.
    if (section.size_of_raw_data != 0 && section.RawEnd() > length)
      return "section data past end of file";
    furthest_end = std::max(furthest_end, section.RawEnd());
  }
  *image_length = furthest_end;
  return nullptr;
}

// An index at or past number_of_rva_and_sizes_ is absent rather than an error. An entry within the
// count must lie inside the optional header and the range; in PE32, index 5 sits at 96 + 40 = 136
// bytes into the optional header.
const char* PeImage::ReadDataDirectory(int index, PeDataDirectory* directory) const {
  *directory = PeDataDirectory();
  if (static_cast<uint32_t>(index) >= number_of_rva_and_sizes_) return nullptr;
  const uint64_t offset = data_directories_offset_ + 8u * static_cast<uint32_t>(index);
  if (offset >= size_of_optional_header_) return "number of data directories inconsistent";
  const uint64_t at = optional_header_ + offset;
  if (at + 8 >= range_length_) return "data directory outside image";
  const uint32_t size = ReadU32(data_ + at + 4);
  // A directory larger than the whole image counts as malformed.
  if (size > size_of_image_) return "data directory size too big";
  directory->rva = ReadU32(data_ + at);
  directory->size = size;
  return nullptr;
}

const PeDataDirectory& PeImage::directory(PeDirectory index) const {
  // Any index without a stored directory maps to one shared empty directory.
  static const PeDataDirectory kNone;
  switch (index) {
    case kPeDirectoryExport:
      return export_table_;
    case kPeDirectoryImport:
      return import_table_;
    case kPeDirectoryResource:
      return resource_table_;
    case kPeDirectoryException:
      return exception_table_;
    case kPeDirectoryBaseRelocation:
      return base_relocation_table_;
    case kPeDirectoryBoundImport:
      return bound_import_table_;
    case kPeDirectoryImportAddressTable:
      return import_address_table_;
    case kPeDirectoryDelayImport:
      return delay_import_table_;
    case kPeDirectoryComDescriptor:
      return com_descriptor_;
  }
  return kNone;
}

bool PeImage::RvaToFileOffset(uint32_t rva, uint64_t* offset) const {
  // The first section whose virtual range holds rva decides the result, even when it has no raw
  // bytes there. For a section at rva 0x1000 with raw data at 0x400, rva 0x1010 maps to 0x410.
  for (const PeSection& section : sections_) {
    if (rva < section.virtual_address || rva - section.virtual_address >= section.virtual_size)
      continue;
    const uint32_t inside = rva - section.virtual_address;
    // Past the raw data the section is zero-filled memory with no file bytes.
    if (inside >= section.size_of_raw_data) return false;
    *offset = uint64_t{section.pointer_to_raw_data} + inside;
    return true;
  }
  // Rva 0 is the module's load address and 2 lies in the DOS header; both are
  // seen in real files and map into the headers.
  if (rva == 0 || rva == 2) {
    *offset = rva;
    return true;
  }
  qclog::LogMessage("REACHED UNREACHABLE", qclog::LOG_ERROR);
  return false;
}

bool PeImage::FileOffsetToRva(uint64_t offset, uint32_t* rva) const {
  // The first section that holds the offset wins, and its rva is its virtual address plus the
  // distance into its raw data.
  for (const PeSection& section : sections_) {
    if (section.HoldsOffset(offset)) {
      *rva = section.virtual_address + static_cast<uint32_t>(offset - section.pointer_to_raw_data);
      return true;
    }
  }
  return false;
}

// Returns the lowest-placed section whose raw data starts at or after offset, skipping sections
// without raw data; on a tie the first in table order stays.
const PeSection* PeImage::NextSection(uint64_t offset) const {
  const PeSection* best = nullptr;
  for (const PeSection& section : sections_) {
    if (section.size_of_raw_data == 0 || section.pointer_to_raw_data < offset) continue;
    if (best == nullptr || section.pointer_to_raw_data < best->pointer_to_raw_data) best = &section;
  }
  return best;
}

// Each entry of the wanted type adds page_rva plus its low 12 bits, so entry 0xA123 in a block for
// page 0x2000 gives 0x2123 when the wanted type is 0xA. Absolute-type entries are skipped, and any
// other type fails.
const char* PeImage::ParseRelocations(uint16_t type) {
  abs32_locations_.clear();
  const PeDataDirectory& table = base_relocation_table_;
  if (table.size == 0) return nullptr;
  uint64_t table_start = 0;
  if (!RvaToFileOffset(table.rva, &table_start) || table_start >= range_length_ ||
      table_start + table.size > range_length_) {
    return ".relocs outside image";
  }
  const uint64_t table_end = table_start + table.size;
  uint64_t block = table_start;
  // A block header is 8 bytes; a ninth byte is needed before a block counts.
  while (block + 8 < table_end) {
    const uint32_t page_rva = ReadU32At(block);
    const uint32_t block_size = ReadU32At(block + 4);
    // block_size includes the 8-byte header, so it must be at least 8, and it must also be a
    // multiple of 4.
    if (block_size < 8 || block_size % 4 != 0) return "unreasonable relocs block";
    // The entries may run past the directory's size, but not past the range.
    const uint64_t block_end = block + block_size;
    if (block_end > range_length_) return ".relocs block outside image";
    for (uint64_t entry_at = block + 8; entry_at < block_end; entry_at += 2) {
      const uint16_t entry = ReadU16(data_ + entry_at);
      const uint16_t entry_type = entry >> 12;
      if (entry_type == type) {
        abs32_locations_.push_back(page_rva + (entry & 0xFFFu));
      } else if (entry_type != kPeRelocationAbsolute) {
        return "unknown type of reloc";
      }
    }
    block = block_end;
  }
  // Sorted so that ScanText and EmitRegion can walk it forward.
  std::sort(abs32_locations_.begin(), abs32_locations_.end());
  return nullptr;
}

// Asks X86Rel32OperandAt for an operand at each raw position of one .text section. An operand is
// recorded when no ABS32 location overlaps it, its target is inside the image and, for branches,
// inside this section's rvas. The walk then resumes after the operand's four bytes; otherwise it
// moves on by one byte.
void PeImage::ScanText(const PeSection& section, X86Mode mode) {
  const uint64_t begin = section.pointer_to_raw_data;
  const uint64_t end = section.RawEnd();
  // Positions take their rvas from the section that holds the first byte,
  // which is this one unless an earlier section overlaps it in the file.
  uint32_t start_rva = 0;
  FileOffsetToRva(begin, &start_rva);
  const uint32_t end_rva = start_rva + section.virtual_size;
  const uint32_t relocations_rva = base_relocation_table_.rva;
  const uint32_t relocations_size = base_relocation_table_.size;
  const uint8_t* limit = data_ + end;
  size_t next_abs32 = 0;

  uint64_t pos = begin;
  while (pos < end) {
    const uint32_t rva = start_rva + static_cast<uint32_t>(pos - begin);
    // The relocation table is data even when it sits inside the code.
    if (rva == relocations_rva && relocations_size != 0) {
      pos += relocations_size;
      continue;
    }
    const uint8_t* p = data_ + pos;
    const uint8_t* operand = X86Rel32OperandAt(p, limit, mode);
    if (operand != nullptr) {
      const uint32_t operand_rva = rva + static_cast<uint32_t>(operand - p);
      // Drops ABS32 locations that end before the operand; one at operand_rva - 3 still covers the
      // operand's first byte.
      while (next_abs32 < abs32_locations_.size() &&
             abs32_locations_[next_abs32] < operand_rva - 3) {
        ++next_abs32;
      }
      // An absolute address overlapping the operand means these bytes are not
      // an instruction; go on right after the absolute address.
      if (next_abs32 < abs32_locations_.size() &&
          abs32_locations_[next_abs32] < operand_rva + 4) {
        // At rva 0x100 with an ABS32 at 0x102, pos advances by 0x102 + 4 - 0x100 = 6.
        pos += static_cast<uint32_t>(abs32_locations_[next_abs32] + 4 - rva);
        continue;
      }
      const uint32_t target = operand_rva + 4 + static_cast<uint32_t>(ReadDisp32(operand));
      // Branches stay inside the code section; RIP-relative data accesses may
      // reach anywhere in the image.
      const bool branch = p[0] == 0xE8 || p[0] == 0xE9 || p[0] == 0x0F;
      if (target < size_of_image_ && (!branch || (start_rva <= target && target < end_rva))) {
        rel32_locations_.push_back(operand_rva);
        // Resumes after the operand, measured from data_, since the operand may start several
        // bytes after p.
        pos = static_cast<uint64_t>(operand - data_) + 4;
        continue;
      }
    }
    ++pos;
  }
}

// Walks [start, end) by rva. At the relocation table, an ABS32 location or a rel32 location it
// flushes the pending run and emits the matching item; every other byte joins run.
bool PeImage::EmitRegion(uint64_t start, uint64_t end, AsmProgram* program) const {
  uint32_t start_rva = 0;
  FileOffsetToRva(start, &start_rva);
  if (!program->EmitOrigin(start_rva)) return false;
  const uint32_t relocations_rva = base_relocation_table_.rva;
  const uint32_t relocations_size = base_relocation_table_.size;
  const uint32_t image_base_low = static_cast<uint32_t>(image_base_);
  size_t next_abs32 = 0;
  size_t next_rel32 = 0;
  // Plain bytes go out as one run up to the next label or table: one
  // instruction per byte made the program (and its encoding) as long as the
  // file.
  uint64_t run = start;
  const auto flush = [&](uint64_t to) { return EmitRun(run, to, program); };

  uint64_t pos = start;
  while (pos < end) {
    const uint32_t rva = start_rva + static_cast<uint32_t>(pos - start);
    // The assembler regenerates the table here from the ABS32 positions.
    if (rva == relocations_rva) {
      // When the table size is 0 only the regenerated table is emitted, and the byte at pos is
      // still handled by the checks below.
      if (!flush(pos) || !program->EmitPeRelocationTable()) return false;
      run = pos;
      if (relocations_size != 0) {
        pos += relocations_size;
        run = pos;
        continue;
      }
    }
    // A location whose four bytes would reach past the range stays plain bytes.
    const bool has_word = pos + 4 <= range_length_;
    while (next_abs32 < abs32_locations_.size() && abs32_locations_[next_abs32] < rva)
      ++next_abs32;
    if (has_word && next_abs32 < abs32_locations_.size() && abs32_locations_[next_abs32] == rva) {
      // Labels are keyed by the stored address minus the low 32 bits of the image base, so with
      // base 0x400000 a stored 0x401234 gives 0x1234.
      AsmLabel* label = program->Abs32Label(ReadU32At(pos) - image_base_low);
      if (!flush(pos) || label == nullptr || !program->EmitAbs32(label)) return false;
      pos += 4;
      run = pos;
      continue;
    }
    while (next_rel32 < rel32_locations_.size() && rel32_locations_[next_rel32] < rva)
      ++next_rel32;
    if (has_word && next_rel32 < rel32_locations_.size() && rel32_locations_[next_rel32] == rva) {
      // The target is the operand's end plus its displacement, wrapping at 32 bits.
      AsmLabel* label = program->Rel32Label(rva + 4 + ReadU32At(pos));
      if (!flush(pos) || label == nullptr || !program->EmitRel32(label)) return false;
      pos += 4;
      run = pos;
      continue;
    }
    // Nothing happens before the next rva that one of the checks above looks
    // for, so the bytes up to it join the run at once.
    uint64_t step = end - pos;
    // At rva 0x100, with the next rel32 at 0x110 and nothing closer, step becomes 0x10.
    step = std::min<uint64_t>(step, StepsTo(relocations_rva, rva));
    if (next_abs32 < abs32_locations_.size())
      step = std::min<uint64_t>(step, StepsTo(abs32_locations_[next_abs32], rva));
    if (next_rel32 < rel32_locations_.size())
      step = std::min<uint64_t>(step, StepsTo(rel32_locations_[next_rel32], rva));
    pos += step;
  }
  // Emits whatever is left; nothing is emitted when run already reached end.
  return flush(end);
}

// An empty or inverted span succeeds with no output, and a span reaching past the range fails.
bool PeImage::EmitRun(uint64_t from, uint64_t to, AsmProgram* program) const {
  if (program == nullptr) return false;
  if (to <= from) return true;
  if (to > range_length_) return false;
  return program->EmitBytes(data_ + from, static_cast<size_t>(to - from));
}

bool PeImage::BuildProgram(const PeVariant& variant, uint64_t image_length, AsmProgram* program) {
  // Only relocation parsing sets build_failure_.
  build_failure_ = nullptr;
  program->set_image_base(image_base_);

  build_failure_ = ParseRelocations(variant.relocation_type);
  if (build_failure_ != nullptr) return false;

  rel32_locations_.clear();
  // Sections are visited in raw-offset order, and pos moves past each one's raw data, so a section
  // whose data begins before pos is not scanned again.
  for (uint64_t pos = 0; pos < image_length;) {
    const PeSection* section = NextSection(pos);
    if (section == nullptr) break;
    if (section->IsText()) ScanText(*section, variant.mode);
    pos = std::max(pos, uint64_t{section->pointer_to_raw_data}) + section->size_of_raw_data;
  }
  std::sort(rel32_locations_.begin(), rel32_locations_.end());

  for (uint64_t pos = 0; pos < image_length;) {
    const PeSection* section = NextSection(pos);
    if (section == nullptr) break;
    // The gap before each section goes out as raw bytes, then the section goes through EmitRegion.
    if (!EmitRun(pos, section->pointer_to_raw_data, program)) return false;
    const uint64_t start = std::max(pos, uint64_t{section->pointer_to_raw_data});
    const uint64_t end = start + section->size_of_raw_data;
    if (!EmitRegion(start, end, program)) return false;
    pos = end;
  }
  program->AssignDefaultIndexes();
  return true;
}

}  // namespace qcpatch
