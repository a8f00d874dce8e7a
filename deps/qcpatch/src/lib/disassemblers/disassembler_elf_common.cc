/*
 * Decodes 32- or 64-bit ELF headers into tables that do not depend on the class, checking bounds
 * as it goes, and converts addresses to file offsets. It also turns the sections, together with
 * two location lists, into program instructions. The lists are absolute addresses from REL entries
 * and relative operands from code scans. ReadHeaders must run first, because it binds the data and
 * clears the lists. The scans then fill the lists. Finally EmitProgram sorts them, resolves their
 * file offsets and walks the sections in table order.
 */
#include "disassemblers/disassembler_elf_common.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include <qclog/log.h>

#include "disassemblers/rel32_x86.h"
#include "programs/asm_program.h"

namespace qcpatch {

// The sizes come from the <elf.h> structures, so the layout follows the system definitions.
const ElfClassLayout kElf32Layout = {sizeof(Elf32_Ehdr), sizeof(Elf32_Shdr), sizeof(Elf32_Phdr),
                                     sizeof(Elf32_Rel), false};
const ElfClassLayout kElf64Layout = {sizeof(Elf64_Ehdr), sizeof(Elf64_Shdr), sizeof(Elf64_Phdr),
                                     sizeof(Elf64_Rel), true};

namespace {

// ELF files are little-endian here whatever the host is, and header fields
// need not be aligned in the range, so every field is read byte by byte.
uint64_t LoadLittleEndian(const uint8_t* p, size_t size) {
  uint64_t value = 0;
  // For example, bytes 0x01 0x02 with size 2 give 0x0201.
  for (size_t i = size; i > 0; --i) value = value << 8 | p[i - 1];
  return value;
}

// The macro reads one field of any <elf.h> structure at its offset and width, so one template
// decodes both classes.
#define QC_ELF_FIELD(base, Type, field) \
  LoadLittleEndian((base) + offsetof(Type, field), sizeof(Type::field))

struct FileHeader {
  // Every field is widened to 64 bits, so the checks are written once for both classes.
  uint64_t type, machine, version, phoff, shoff, phnum, shentsize, shnum;
};

template <class Ehdr>
FileHeader DecodeFileHeader(const uint8_t* p) {
  FileHeader h;
  h.type = QC_ELF_FIELD(p, Ehdr, e_type);
  h.machine = QC_ELF_FIELD(p, Ehdr, e_machine);
  h.version = QC_ELF_FIELD(p, Ehdr, e_version);
  h.phoff = QC_ELF_FIELD(p, Ehdr, e_phoff);
  h.shoff = QC_ELF_FIELD(p, Ehdr, e_shoff);
  h.phnum = QC_ELF_FIELD(p, Ehdr, e_phnum);
  h.shentsize = QC_ELF_FIELD(p, Ehdr, e_shentsize);
  h.shnum = QC_ELF_FIELD(p, Ehdr, e_shnum);
  return h;
}

template <class Shdr>
ElfSection DecodeSection(const uint8_t* p) {
  ElfSection s;
  s.type = static_cast<uint32_t>(QC_ELF_FIELD(p, Shdr, sh_type));
  s.flags = QC_ELF_FIELD(p, Shdr, sh_flags);
  s.addr = QC_ELF_FIELD(p, Shdr, sh_addr);
  s.offset = QC_ELF_FIELD(p, Shdr, sh_offset);
  s.size = QC_ELF_FIELD(p, Shdr, sh_size);
  s.entsize = QC_ELF_FIELD(p, Shdr, sh_entsize);
  return s;
}

template <class Phdr>
ElfSegment DecodeSegment(const uint8_t* p) {
  ElfSegment s;
  s.type = static_cast<uint32_t>(QC_ELF_FIELD(p, Phdr, p_type));
  s.offset = QC_ELF_FIELD(p, Phdr, p_offset);
  s.vaddr = QC_ELF_FIELD(p, Phdr, p_vaddr);
  s.filesz = QC_ELF_FIELD(p, Phdr, p_filesz);
  s.memsz = QC_ELF_FIELD(p, Phdr, p_memsz);
  return s;
}

template <class Rel>
ElfRel DecodeRel(const uint8_t* p) {
  return ElfRel{QC_ELF_FIELD(p, Rel, r_offset), QC_ELF_FIELD(p, Rel, r_info)};
}

#undef QC_ELF_FIELD

// Whether [offset, offset + size) lies inside [0, length), without overflow.
bool FitsInRange(uint64_t offset, uint64_t size, uint64_t length) {
  // Comparing size with length - offset cannot overflow. For example, with length 100, offset 90
  // and size 20, 20 exceeds 10 and the test fails.
  return offset <= length && size <= length - offset;
}

// Whether count entries of entry_size bytes from offset lie inside [0, length).
bool TableFitsInRange(uint64_t offset, uint64_t count, uint64_t entry_size, uint64_t length) {
  uint64_t bytes = 0;
  // A count whose byte total would wrap around 64 bits rejects the table.
  if (__builtin_mul_overflow(count, entry_size, &bytes)) return false;
  return FitsInRange(offset, bytes, length);
}

// Stable sort of a list made of a few ascending runs, as the scans produce one
// per section (sections outside the address space start again from address 0):
// adjacent runs are merged pairwise until one is left.
template <typename T, typename Less>
void MergeSortedRuns(T* list, size_t n, Less less) {
  // bounds holds the start of each ascending run plus the end. For example, 1,5,2,3,0 gives
  // 0,2,4,5.
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < n; ++i) {
    if (less(list[i], list[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(n);
  // Each pass merges neighbouring pairs of runs. Three runs become two after one pass and one
  // after the next.
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    size_t k = 0;
    for (; k + 2 < bounds.size(); k += 2) {
      // inplace_merge is stable, so equal elements of the earlier run stay first.
      std::inplace_merge(list + bounds[k], list + bounds[k + 1], list + bounds[k + 2], less);
      merged.push_back(bounds[k + 2]);
    }
    if (k + 1 < bounds.size()) merged.push_back(bounds.back());  // an odd run left over
    bounds.swap(merged);
  }
}

void LogDebug(const char* text, uint32_t section_type) {
  qclog::LogMessage(text + std::to_string(section_type), qclog::LOG_DEBUG);
}

}  // namespace

bool ElfX86TypedRva::DecodeTarget(const uint8_t* operand) {
  if (operand == nullptr) return false;
  // The displacement counts from the end of the 4-byte operand.
  set_relative_target(static_cast<int32_t>(static_cast<uint32_t>(ReadDisp32(operand)) + 4u));
  return true;
}

bool ElfX86TypedRva::EmitOperand(AsmProgram* program, uint32_t target_rva) {
  if (program == nullptr) return false;
  AsmLabel* label = program->Rel32Label(target_rva);
  return label != nullptr && program->EmitRel32(label);
}

const char* ElfImage::ReadHeaders(const ElfClassLayout& layout, const uint8_t* data,
                                  uint64_t length, uint32_t machine, uint64_t* image_length) {
  // The state is reset before any check, so a failed call leaves empty tables.
  layout_ = &layout;
  data_ = data;
  range_length_ = length;
  sections_.clear();
  segments_.clear();
  load_ranges_.clear();
  abs32_locations_.clear();
  rel32_locations_.clear();

  if (data == nullptr || image_length == nullptr || length < layout.file_header_size)
    return "Too small";
  if (std::memcmp(data, ELFMAG, SELFMAG) != 0) return "No Magic Number";
  const FileHeader h =
      layout.is64 ? DecodeFileHeader<Elf64_Ehdr>(data) : DecodeFileHeader<Elf32_Ehdr>(data);
  if (h.type != kElfTypeExecutable && h.type != kElfTypeShared)
    return "Not an executable file or shared library";
  if (h.machine != machine) return "Not a supported architecture";
  if (h.version != EV_CURRENT) return "Unknown file version";
  if (h.shentsize != layout.section_header_size) return "Unexpected section header size";
  // An offset at or past the end fails even when the table has no entries.
  if (h.shoff >= length) return "Out of bounds section header table offset";
  if (!TableFitsInRange(h.shoff, h.shnum, layout.section_header_size, length))
    return "Out of bounds section header table";
  if (h.phoff >= length) return "Out of bounds program header table offset";
  if (!TableFitsInRange(h.phoff, h.phnum, layout.program_header_size, length))
    return "Out of bounds program header table";

  // Both tables are inside the range now; the products cannot overflow.
  uint64_t end = std::max(h.phoff + h.phnum * layout.program_header_size,
                          h.shoff + h.shnum * layout.section_header_size);
  sections_.reserve(h.shnum);
  for (uint64_t i = 0; i < h.shnum; ++i) {
    const uint8_t* p = data + h.shoff + i * layout.section_header_size;
    ElfSection s = layout.is64 ? DecodeSection<Elf64_Shdr>(p) : DecodeSection<Elf32_Shdr>(p);
    if (s.type == kElfSectionNobits) {
      // Occupies no file bytes, but the walk still emits the gap up to its offset.
      if (s.offset > length) return "Out of bounds section";
    } else {
      if (!FitsInRange(s.offset, s.size, length)) return "Out of bounds section";
      end = std::max(end, s.offset + s.size);
    }
    // ReadRel reads entries with the layout's size whatever sh_entsize says, so this check keeps
    // every index below EntryCount inside the range.
    if (s.type == kElfSectionRel &&
        !TableFitsInRange(s.offset, s.EntryCount(), layout.rel_entry_size, length))
      return "Out of bounds relocation table";
    sections_.push_back(s);
  }
  segments_.reserve(h.phnum);
  for (uint64_t i = 0; i < h.phnum; ++i) {
    const uint8_t* p = data + h.phoff + i * layout.program_header_size;
    ElfSegment s = layout.is64 ? DecodeSegment<Elf64_Phdr>(p) : DecodeSegment<Elf32_Phdr>(p);
    if (!FitsInRange(s.offset, s.filesz, length)) return "Out of bounds segment";
    end = std::max(end, s.offset + s.filesz);
    segments_.push_back(s);
    // Load ranges use memsz, so an address past a segment's file bytes still counts as a valid
    // target.
    if (s.type == kElfSegmentLoad) load_ranges_.push_back(LoadRange{s.vaddr, s.memsz});
  }
  *image_length = end;
  return nullptr;
}

// Segments are tried in table order, and delta must fall within both sizes. For example, with
// vaddr 0x1000, filesz 0x200 and memsz 0x400, rva 0x1300 fails here although IsValidTargetRva
// accepts it.
bool ElfImage::RvaToFileOffset(uint32_t rva, uint64_t* offset) const {
  for (const ElfSegment& segment : segments_) {
    if (rva < segment.vaddr) continue;
    const uint64_t delta = rva - segment.vaddr;
    if (delta < segment.memsz && delta < segment.filesz) {
      *offset = segment.offset + delta;
      return true;
    }
  }
  return false;
}

bool ElfImage::IsValidTargetRva(uint32_t rva) const {
  for (const LoadRange& range : load_ranges_) {
    // The subtraction comes after the >= test, so it cannot wrap.
    if (rva >= range.vaddr && rva - range.vaddr < range.memsz) return true;
  }
  return false;
}

bool ElfImage::IsAcceptableAbs32(uint32_t rva) const {
  uint64_t offset = 0;
  if (!RvaToFileOffset(rva, &offset)) return false;
  for (const ElfSection& section : sections_) {
    if ((section.type == kElfSectionProgbits || section.type == kElfSectionRel) &&
        section.Contains(offset))
      return true;
  }
  return false;
}

ElfRel ElfImage::ReadRel(const ElfSection& section, uint64_t index) const {
  // There is no bounds check here; ReadHeaders' REL table check and the caller's index keep the
  // read in range.
  const uint8_t* p = data_ + section.offset + index * layout_->rel_entry_size;
  return layout_->is64 ? DecodeRel<Elf64_Rel>(p) : DecodeRel<Elf32_Rel>(p);
}

bool ElfImage::EmitBytes(AsmProgram* program, uint64_t from, uint64_t to) const {
  if (to <= from) return true;
  // Because from < to here, testing only to also keeps from inside the range.
  if (to > range_length_) return false;
  return program->EmitBytes(data_ + from, static_cast<size_t>(to - from));
}

bool ElfImage::ResolveFileOffsets(std::vector<uint64_t>* abs32_offsets) {
  abs32_offsets->reserve(abs32_locations_.size());
  for (uint32_t rva : abs32_locations_) {
    uint64_t offset = 0;
    // An address without file bytes fails the whole emit.
    if (!RvaToFileOffset(rva, &offset)) return false;
    abs32_offsets->push_back(offset);
  }
  for (size_t i = 0; i < rel32_locations_.size(); ++i) {
    ElfRel32Location& entry = rel32_locations_[i];
    // The file offsets of relative operands are stored in the entries themselves for WalkProgbits.
    if (!RvaToFileOffset(entry.rva, &entry.file_offset)) return false;
  }
  return true;
}

bool ElfImage::EmitProgram(AsmProgram* program, uint64_t image_length,
                           const RelocationSectionReader& read_relocation_section) {
  // The lists usually come out of the scans in order already.
  if (!std::is_sorted(abs32_locations_.begin(), abs32_locations_.end()))
    std::sort(abs32_locations_.begin(), abs32_locations_.end());
  // Stable, so that of two operands at one rva the one found first is kept by
  // every implementation alike.
  const auto by_rva = [](const ElfRel32Location& a, const ElfRel32Location& b) {
    return a.rva < b.rva;
  };
  // The scans give one ascending run per section, which this merge joins more cheaply than a full
  // sort.
  MergeSortedRuns(rel32_locations_.data(), rel32_locations_.size(), by_rva);
  std::vector<uint64_t> abs32_offsets;
  if (!ResolveFileOffsets(&abs32_offsets)) return false;

  // Each address and operand costs at most itself and the bytes before it;
  // each section an origin and its trailing bytes. Branch targets repeat, so
  // there are far fewer rel32 labels than operands.
  const size_t locations = abs32_locations_.size() + rel32_locations_.size();
  // The two further counts are the label estimates: one per address, and half as many as the
  // operands.
  program->Reserve(2 * locations + 2 * sections_.size() + 2, abs32_locations_.size(),
                   rel32_locations_.size() / 2);

  uint64_t pos = 0;
  size_t next_abs32 = 0;
  size_t next_rel32 = 0;
  // Sections are walked in table order. When a section's offset lies behind pos, EmitBytes emits
  // no gap.
  for (const ElfSection& section : sections_) {
    if (!EmitBytes(program, pos, section.offset)) return false;
    switch (section.type) {
      case kElfSectionProgbits:
        if (!WalkProgbits(section, program, abs32_offsets, &next_abs32, &next_rel32))
          return false;
        pos = section.offset + section.size;
        break;
      case kElfSectionRel:
        // REL sections are left to the variant's reader.
        if (!read_relocation_section(section, program)) return false;
        pos = section.offset + section.size;
        break;
      case kElfSectionNobits:
      case kElfSectionInitArray:
      case kElfSectionFiniArray:
        // Their bytes (if any) follow later as plain bytes; addresses in them
        // are not worth a label.
        pos = section.offset;
        // Addresses in these sections are consumed with a debug log, so they do not fail the count
        // check below.
        while (next_abs32 < abs32_offsets.size() &&
               section.Contains(abs32_offsets[next_abs32])) {
          LogDebug("Skipping relocation entry for unsupported section: ", section.type);
          ++next_abs32;
        }
        break;
      default:
        // An address here is left unconsumed, which fails the build below.
        pos = section.offset;
        if (next_abs32 < abs32_offsets.size() && section.Contains(abs32_offsets[next_abs32]))
          LogDebug("Relocation address in unrecognized ELF section: ", section.type);
        break;
    }
  }
  if (!EmitBytes(program, pos, image_length)) return false;
  // Any address not consumed by a PROGBITS walk or one of the listed sections fails the build.
  if (next_abs32 != abs32_offsets.size()) return false;
  program->AssignDefaultIndexes();
  return !program->failed();
}

bool ElfImage::WalkProgbits(const ElfSection& section, AsmProgram* program,
                            const std::vector<uint64_t>& abs32_offsets, size_t* next_abs32,
                            size_t* next_rel32) {
  if (!program->EmitOrigin(static_cast<uint32_t>(section.addr))) return false;
  const size_t abs32_count = abs32_offsets.size();
  const size_t rel32_count = rel32_locations_.size();
  size_t& abs = *next_abs32;
  size_t& rel = *next_rel32;
  uint64_t pos = section.offset;
  const uint64_t end = section.offset + section.size;
  while (pos < end) {
    // An address behind pos overlaps bytes already emitted, and that fails the build.
    if (abs < abs32_count && abs32_offsets[abs] < pos) return false;
    while (rel < rel32_count && rel32_locations_[rel].file_offset < pos) ++rel;

    uint64_t stop = end;
    if (abs < abs32_count && abs32_offsets[abs] < stop) stop = abs32_offsets[abs];
    // Operands are guessed from code bytes and may overlap an address or the
    // section end; those stay plain bytes.
    if (rel < rel32_count && rel32_locations_[rel].file_offset + 3 < stop)
      stop = rel32_locations_[rel].file_offset;
    if (pos < stop) {
      if (!EmitBytes(program, pos, stop)) return false;
      pos = stop;
      continue;
    }

    // The 4-byte value stored at pos is the address the label marks.
    if (abs < abs32_count && abs32_offsets[abs] == pos) {
      if (!FitsInRange(pos, 4, range_length_)) return false;
      AsmLabel* label =
          program->Abs32Label(static_cast<uint32_t>(LoadLittleEndian(data_ + pos, 4)));
      if (label == nullptr || !program->EmitAbs32(label)) return false;
      pos += 4;
      ++abs;
      continue;
    }
    // Here the next operand starts at pos (stop came from it).
    const ElfRel32Location& entry = rel32_locations_[rel];
    // The target is the operand's rva plus its relative target. For example, with section address
    // 0x1000, offset 0x400, pos 0x410 and relative target 0x20, the target is 0x1030.
    const uint32_t target = static_cast<uint32_t>(section.addr + (pos - section.offset)) +
                            static_cast<uint32_t>(entry.relative_target);
    AsmLabel* label = program->Rel32Label(target);
    if (label == nullptr) return false;
    bool emitted = false;
    // data_offset 1 emits an offset counted from its own place, and 2 one counted from its
    // section's start.
    if (entry.data_offset != 0) {
      emitted = program->EmitRel32From(entry.data_offset == 2, label);
    } else if (entry.arm) {
      emitted = program->EmitRel32Arm(entry.c_op, label, entry.arm_op, entry.size);
    } else {
      emitted = program->EmitRel32(label);
    }
    if (!emitted) return false;
    // pos skips the operand, or the whole instruction for ARM.
    pos += entry.size;
    ++rel;
  }
  return true;
}

bool ScanElfX86Section(ElfImage* image, const ElfSection& section, bool x64) {
  // Callers pass PROGBITS sections, whose bytes ReadHeaders kept inside the range.
  const uint8_t* begin = image->Pointer(section.offset);
  const uint8_t* end = begin + section.size;
  ScanX86Rel32(begin, end, x64 ? X86Mode::k64 : X86Mode::k32, [&](const uint8_t* operand) {
    ElfRel32Location entry;
    entry.rva = static_cast<uint32_t>(section.addr + (operand - begin));
    // The displacement counts from the end of the 4-byte operand.
    entry.relative_target = static_cast<int32_t>(static_cast<uint32_t>(ReadDisp32(operand)) + 4u);
    entry.size = 4;
    // A candidate whose target lies outside every loadable segment is answered false and is not
    // recorded.
    if (!image->IsValidTargetRva(entry.rva + static_cast<uint32_t>(entry.relative_target)))
      return false;
    image->rel32_locations().push_back(entry);
    return true;
  });
  // The scan's outcome is not checked, so this function always reports success.
  return true;
}

}  // namespace qcpatch
