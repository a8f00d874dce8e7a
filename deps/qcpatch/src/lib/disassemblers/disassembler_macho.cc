/*
 * Parses a Mach-O header for 32-bit x86 or x86-64 and turns the image into an AsmProgram whose
 * relative operands become label references. ReadHeader must run first. It walks the load commands
 * and keeps every 32-bit segment and every 64-bit segment that has sections, plus the
 * pure-instruction sections inside them. It then rebases all addresses so the lowest segment
 * starts at 0, sorts the code sections by address and trims the length to the furthest segment
 * byte in the file. BuildProgram then scans each code section for rel32 operands whose targets
 * land in some code section, and emits the file as raw bytes with those operands replaced.
 */
#include "disassemblers/disassembler_macho.h"

#include <algorithm>
#include <utility>

#include "programs/asm_program.h"
#include "disassemblers/rel32_x86.h"

namespace qcpatch {

namespace {

// The magic selects the 32- or 64-bit layout and header size, and each must come with its matching
// cputype.
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuTypeX86 = 7;
constexpr uint32_t kCpuTypeX64 = 0x01000007;
// The header size is where the first load command starts.
constexpr uint32_t kHeaderSize32 = 28;
constexpr uint32_t kHeaderSize64 = 32;

// ReadHeader accepts only these four filetypes.
constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kFileTypeDylinker = 5;
constexpr uint32_t kFileTypeDylib = 6;
constexpr uint32_t kFileTypeBundle = 8;

// The command and section sizes below are the fixed strides used to find each section record after
// its segment command.
constexpr uint32_t kCommandSegment = 0x1;
constexpr uint32_t kCommandSegment64 = 0x19;
constexpr uint32_t kSegmentCommandSize32 = 56;
constexpr uint32_t kSegmentCommandSize64 = 72;
constexpr uint32_t kSectionSize32 = 68;
constexpr uint32_t kSectionSize64 = 80;

// The low byte of a section's flags holds its type; a code section must have the regular type and
// carry the pure-instructions bit.
constexpr uint32_t kSectionTypeMask = 0xFF;
constexpr uint32_t kSectionTypeRegular = 0;
constexpr uint32_t kSectionPureInstructions = 0x80000000;

// Upper bound for sizes, file offsets and rebased segment ends, so every rva fits in 32 bits.
constexpr uint64_t kMax32 = 0xFFFFFFFF;

// Little-endian; callers keep the four bytes inside the range.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Low word first, so bytes 01 00 00 00 02 00 00 00 give 0x200000001.
uint64_t ReadU64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadU32(p)) | static_cast<uint64_t>(ReadU32(p + 4)) << 32;
}

// Flags 0x80000400 have type byte 0 and the top bit set, so they count; a nonzero type byte
// excludes the section whatever the other bits are.
bool IsCodeSection(uint32_t flags) {
  return (flags & kSectionTypeMask) == kSectionTypeRegular &&
         (flags & kSectionPureInstructions) != 0;
}

// The union of the sections' address ranges as sorted, disjoint [begin, end)
// intervals, so that a target is looked up in logarithmic time.
std::vector<std::pair<uint64_t, uint64_t>> MergeRanges(
    const std::vector<DisassemblerMacho::CodeSection>& sections) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& s : sections) {  // sorted by addr
    // An empty section covers no address.
    if (s.size == 0) continue;
    const uint64_t end = s.addr + s.size;
    // Touching or overlapping sections join, so [0x10,0x20) then [0x20,0x30) become [0x10,0x30);
    // the max keeps the end when a section lies wholly inside the last range.
    if (!ranges.empty() && s.addr <= ranges.back().second) {
      ranges.back().second = std::max(ranges.back().second, end);
    } else {
      ranges.emplace_back(s.addr, end);
    }
  }
  return ranges;
}

// upper_bound finds the first range starting after target, and target is inside only if the range
// before it ends beyond target. With [0x10,0x30) and [0x40,0x50), target 0x35 finds the second
// range, and 0x35 >= 0x30, so the result is false.
bool InsideRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint32_t target) {
  auto after = std::upper_bound(
      ranges.begin(), ranges.end(), target,
      [](uint64_t t, const std::pair<uint64_t, uint64_t>& r) { return t < r.first; });
  return after != ranges.begin() && target < std::prev(after)->second;
}

}  // namespace

bool DisassemblerMacho::ReadHeader() {
  // Every field is reset first, so a repeated call keeps nothing from an earlier read.
  kind_ = EXE_UNKNOWN;
  segments_.clear();
  code_sections_.clear();
  image_end_ = 0;
  // range_length_ keeps the full input length while parsing, because ReduceLength at the end
  // shrinks length().
  range_length_ = length();
  const uint8_t* data = start();
  // 32 bytes covers the larger header, so the header fields read below are in range for both
  // forms.
  if (range_length_ < 32) return Fail("Too small");

  const uint32_t magic = ReadU32(data);
  const uint32_t cputype = ReadU32(data + 4);
  uint32_t header_size = 0;
  if (magic == kMagic32) {
    header_size = kHeaderSize32;
    // kind_ is set even when the cputype check then fails.
    kind_ = EXE_MACHO_X86;
    if (cputype != kCpuTypeX86) return Fail("unsupported cpu type");
  } else if (magic == kMagic64) {
    header_size = kHeaderSize64;
    kind_ = EXE_MACHO_X64;
    if (cputype != kCpuTypeX64) return Fail("unsupported cpu type");
  } else {
    return Fail("Unknown magic type");
  }

  const uint32_t filetype = ReadU32(data + 12);
  if (filetype != kFileTypeExecute && filetype != kFileTypeDylinker &&
      filetype != kFileTypeDylib && filetype != kFileTypeBundle) {
    return Fail("Unsupported filetype in header");
  }

  const uint32_t ncmds = ReadU32(data + 16);
  // pos is 64-bit, so pos + cmdsize cannot wrap before it is compared with the range.
  uint64_t pos = header_size;
  for (uint32_t i = 0; i < ncmds; ++i) {
    // cmd and cmdsize must be readable even when cmdsize claims less.
    if (pos + 8 > range_length_) return Fail("file to small in load commands");
    const uint32_t cmd = ReadU32(data + pos);
    const uint32_t cmdsize = ReadU32(data + pos + 4);
    if (pos + cmdsize > range_length_) return Fail("file to small in load commands");
    const char* reason = nullptr;
    // Segment parsers return a failure reason or nullptr; any other command is skipped by its
    // cmdsize.
    if (cmd == kCommandSegment64) {
      reason = ParseSegment64(data + pos, cmdsize);
    } else if (cmd == kCommandSegment) {
      reason = ParseSegment32(data + pos, cmdsize);
    } else if (cmdsize == 0) {
      // Every remaining command would be this same ignored one; no need to
      // count up to a huge ncmds.
      break;
    }
    if (reason != nullptr) return Fail(reason);
    pos += cmdsize;
  }

  // Subtracting the smallest vmaddr turns segments at 0x100000000 and 0x100004000 into 0 and
  // 0x4000. Each rebased segment must then end at or below kMax32.
  if (!segments_.empty()) {
    uint64_t lowest = segments_.front().vmaddr;
    for (const Segment& s : segments_) lowest = std::min(lowest, s.vmaddr);
    for (Segment& s : segments_) {
      s.vmaddr -= lowest;
      if (s.vmaddr > kMax32 - s.vmsize) return Fail("overflow");
    }
    for (CodeSection& c : code_sections_) c.addr -= lowest;
  }

  if (code_sections_.empty()) return Fail("Resource-only executables are not yet supported");
  // Stable, so that sections at the same address keep their load-command order.
  std::stable_sort(code_sections_.begin(), code_sections_.end(),
                   [](const CodeSection& a, const CodeSection& b) { return a.addr < b.addr; });
  // Trims length() to the furthest end of any segment's file bytes.
  ReduceLength(image_end_);
  return Good();
}

const char* DisassemblerMacho::ParseSegment64(const uint8_t* command, uint32_t cmdsize) {
  // A 64-bit segment in a 32-bit image is refused, and ParseSegment32 does the reverse.
  if (kind_ != EXE_MACHO_X64) return "LC_SEGMENT_64 not supported";
  if (cmdsize < kSegmentCommandSize64) return "bad LC_SEGMENT_64";
  const uint32_t nsects = ReadU32(command + 64);
  // A segment without sections (the zero page, the link-edit data) is not part
  // of the address map at all.
  if (nsects == 0) return nullptr;

  // vmaddr may stay above 32 bits until the rebase, but the size and file fields must fit 32 bits
  // now.
  const uint64_t vmaddr = ReadU64(command + 24);
  const uint64_t vmsize = ReadU64(command + 32);
  const uint64_t fileoff = ReadU64(command + 40);
  const uint64_t filesize = ReadU64(command + 48);
  if (vmsize > kMax32 || fileoff > kMax32 || filesize > kMax32) return "overflow";
  Segment segment;
  segment.vmaddr = vmaddr;
  segment.vmsize = static_cast<uint32_t>(vmsize);
  segment.fileoff = static_cast<uint32_t>(fileoff);
  segment.filesize = static_cast<uint32_t>(filesize);
  segments_.push_back(segment);
  // image_end_ grows before the range check, so the end is recorded even when this segment then
  // fails.
  image_end_ = std::max(image_end_, fileoff + filesize);

  if (fileoff + filesize > range_length_) return "segment too large";
  // The product is computed in 64 bits, so a huge nsects cannot wrap past the check.
  if (cmdsize < kSegmentCommandSize64 + uint64_t{kSectionSize64} * nsects)
    return "sections too small";
  for (uint32_t i = 0; i < nsects; ++i) {
    const uint8_t* section = command + kSegmentCommandSize64 + uint64_t{kSectionSize64} * i;
    if (!IsCodeSection(ReadU32(section + 64))) continue;
    const uint64_t addr = ReadU64(section + 32);
    const uint64_t size = ReadU64(section + 40);
    if (addr > kMax32 || size > kMax32) return "overflow";
    const char* reason = AddCodeSection(addr, size, ReadU32(section + 48), segment);
    if (reason != nullptr) return reason;
  }
  return nullptr;
}

// The fields are read as 32 bits, so no overflow check is needed before storing them.
const char* DisassemblerMacho::ParseSegment32(const uint8_t* command, uint32_t cmdsize) {
  if (kind_ != EXE_MACHO_X86) return "LC_SEGMENT not supported";
  if (cmdsize < kSegmentCommandSize32) return "bad LC_SEGMENT";
  Segment segment;
  segment.vmaddr = ReadU32(command + 24);
  segment.vmsize = ReadU32(command + 28);
  segment.fileoff = ReadU32(command + 32);
  segment.filesize = ReadU32(command + 36);
  const uint32_t nsects = ReadU32(command + 48);
  // Unlike the 64-bit form, a 32-bit segment counts even without sections.
  segments_.push_back(segment);
  // Computed in 64 bits, so fileoff + filesize cannot wrap.
  const uint64_t file_end = uint64_t{segment.fileoff} + segment.filesize;
  image_end_ = std::max(image_end_, file_end);
  if (file_end > range_length_) return "segment too large";

  if (cmdsize < kSegmentCommandSize32 + uint64_t{kSectionSize32} * nsects)
    return "sections too small";
  for (uint32_t i = 0; i < nsects; ++i) {
    const uint8_t* section = command + kSegmentCommandSize32 + uint64_t{kSectionSize32} * i;
    if (!IsCodeSection(ReadU32(section + 56))) continue;
    const char* reason =
        AddCodeSection(ReadU32(section + 32), ReadU32(section + 36), ReadU32(section + 40), segment);
    if (reason != nullptr) return reason;
  }
  return nullptr;
}

// Works on unrebased addresses. With a segment vmaddr 0x1000 and vmsize 0x2000, a section at
// 0x2800 of size 0x1000 reaches 0x2800 past the segment start and is refused.
const char* DisassemblerMacho::AddCodeSection(uint64_t addr, uint64_t size, uint32_t offset,
                                              const Segment& segment) {
  if (addr < segment.vmaddr || addr + size - segment.vmaddr > segment.vmsize)
    return "section larger than segment";
  // The scan and the walk read the section's file bytes; refusing them here
  // keeps both inside the range.
  if (uint64_t{offset} + size > range_length_) return "section outside file";
  CodeSection code;
  code.addr = addr;
  // size fits 32 bits, since callers either check it against kMax32 or read it as 32 bits.
  code.size = static_cast<uint32_t>(size);
  code.offset = offset;
  code_sections_.push_back(code);
  return nullptr;
}

uint32_t DisassemblerMacho::FileOffsetToRva(uint64_t offset) const {
  // Segments are tried in load-command order, so where two overlap in the file the earlier one
  // wins; the subtraction form keeps the test from wrapping.
  for (const Segment& s : segments_) {
    if (offset >= s.fileoff && offset - s.fileoff < s.filesize)
      return static_cast<uint32_t>(s.vmaddr + (offset - s.fileoff));
  }
  return 0;
}

// Emits an origin at the section's rva, then each byte, except that a position listed in
// rel32_locations_ becomes one four-byte rel32 reference. next only moves forward as rvas rise, so
// the sorted list is read in a single pass.
bool DisassemblerMacho::EmitRegion(const CodeSection& section, AsmProgram* program) const {
  const uint64_t region_start = section.offset;
  const uint64_t region_end = region_start + section.size;
  const uint32_t start_rva = FileOffsetToRva(region_start);
  if (!program->EmitOrigin(start_rva)) return false;
  const uint8_t* data = start();
  size_t next = 0;
  for (uint64_t pos = region_start; pos < region_end;) {
    const uint32_t rva = start_rva + static_cast<uint32_t>(pos - region_start);
    while (next < rel32_locations_.size() && rel32_locations_[next] < rva) ++next;
    // An operand found in another section at the same rva may sit at this
    // region's last bytes; its four bytes must still lie inside the range.
    if (next < rel32_locations_.size() && rel32_locations_[next] == rva &&
        pos + 4 <= range_length_) {
      // The target is read back from the file bytes: an operand at rva 0x100 with displacement
      // 0x20 points to 0x124.
      const uint32_t target = rva + 4 + static_cast<uint32_t>(ReadDisp32(data + pos));
      AsmLabel* label = program->Rel32Label(target);
      if (label == nullptr || !program->EmitRel32(label)) return false;
      pos += 4;
      continue;
    }
    if (!program->EmitByte(data[pos])) return false;
    ++pos;
  }
  return true;
}

bool DisassemblerMacho::BuildProgram(AsmProgram* program) {
  if (program == nullptr || failure_message() != nullptr) return false;
  // The base is 0 because ReadHeader rebased every address.
  program->set_image_base(0);

  rel32_locations_.clear();
  // An operand is kept only when its target lands inside a merged code range.
  const auto targets = MergeRanges(code_sections_);
  const X86Mode mode = kind_ == EXE_MACHO_X64 ? X86Mode::k64 : X86Mode::k32;
  for (const CodeSection& section : code_sections_) {
    const uint8_t* begin = start() + section.offset;
    // Operand rvas count from the segment that holds the section's first byte.
    const uint32_t begin_rva = FileOffsetToRva(section.offset);
    ScanX86Rel32(begin, begin + section.size, mode, [&](const uint8_t* operand) {
      // A candidate's rva counts from begin_rva; a target outside every code range returns false
      // and is not recorded.
      const uint32_t operand_rva = begin_rva + static_cast<uint32_t>(operand - begin);
      const uint32_t target = operand_rva + 4 + static_cast<uint32_t>(ReadDisp32(operand));
      if (!InsideRanges(targets, target)) return false;
      rel32_locations_.push_back(operand_rva);
      return true;
    });
  }
  // EmitRegion walks this list forward, so it must be ascending across all sections.
  std::sort(rel32_locations_.begin(), rel32_locations_.end());

  const uint8_t* data = start();
  const uint64_t image_length = length();
  // Bytes outside code sections are emitted raw and each code section goes through EmitRegion,
  // after which pos jumps to the section's file end.
  for (uint64_t pos = 0; pos < image_length;) {
    // The first section in address order at or after pos, which need not be
    // the nearest in the file. Empty sections are passed over: they hold no
    // bytes and would never let the walk move on.
    const CodeSection* next = nullptr;
    for (const CodeSection& s : code_sections_) {
      if (s.size != 0 && s.offset >= pos) {
        next = &s;
        break;
      }
    }
    const uint64_t raw_end = next == nullptr ? image_length : next->offset;
    for (; pos < raw_end; ++pos) {
      if (!program->EmitByte(data[pos])) return false;
    }
    if (next == nullptr) break;
    if (!EmitRegion(*next, program)) return false;
    // Any section whose offset now lies below pos is passed over by the next search.
    pos = uint64_t{next->offset} + next->size;
  }
  program->AssignDefaultIndexes();
  return true;
}

}  // namespace qcpatch
