// Thin Mach-O images of 32-bit x86 (kind MACHO_X86) and x86-64 (kind
// MACHO_X64). The segment load commands give the address map; the sections of
// pure instructions are scanned for relative operands. Mach-O programs carry no
// absolute-address locations, so their programs hold no ABS32 instructions.
// Universal files are split into their slices before they get here.
#ifndef QCPATCH_DISASSEMBLER_MACHO_H_
#define QCPATCH_DISASSEMBLER_MACHO_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disassemblers/disassembler.h"

namespace qcpatch {

class DisassemblerMacho : public Disassembler {
 public:
  struct Segment {
    uint64_t vmaddr = 0;  // lowered by the smallest vmaddr once the header is read
    uint32_t vmsize = 0;
    uint32_t fileoff = 0;
    uint32_t filesize = 0;
  };
  struct CodeSection {
    uint64_t addr = 0;  // lowered like the segments' vmaddr
    uint32_t size = 0;
    uint32_t offset = 0;
  };

  DisassemblerMacho(const void* start, size_t length) : Disassembler(start, length) {}

  // 0 until ReadHeader has seen the magic, then MACHO_X86 or MACHO_X64.
  ExecutableKind Kind() const override { return kind_; }
  // Fails with "Too small", "Unknown magic type", "unsupported cpu type",
  // "Unsupported filetype in header", "file to small in load commands", a
  // segment's reason ("LC_SEGMENT_64 not supported", "bad LC_SEGMENT_64",
  // "LC_SEGMENT not supported", "bad LC_SEGMENT", "overflow", "segment too
  // large", "sections too small", "section larger than segment", "section
  // outside file"), "overflow" after the rebase, or "Resource-only executables
  // are not yet supported"; on success lowers length() to the image end.
  bool ReadHeader() override;
  // Fails only when the header was not read or an emission fails.
  bool BuildProgram(AsmProgram* program) override;

  // The rva of a file offset through the first segment whose file bytes hold
  // it; 0 when none does.
  uint32_t FileOffsetToRva(uint64_t offset) const;

  uint64_t image_end() const { return image_end_; }
  // In load-command order.
  const std::vector<Segment>& segments() const { return segments_; }
  // Sorted by addr once the header is read.
  const std::vector<CodeSection>& code_sections() const { return code_sections_; }
  // Operand rvas, sorted ascending; filled by BuildProgram.
  const std::vector<uint32_t>& rel32_locations() const { return rel32_locations_; }

 private:
  const char* ParseSegment64(const uint8_t* command, uint32_t cmdsize);
  const char* ParseSegment32(const uint8_t* command, uint32_t cmdsize);
  const char* AddCodeSection(uint64_t addr, uint64_t size, uint32_t offset,
                             const Segment& segment);
  bool EmitRegion(const CodeSection& section, AsmProgram* program) const;

  ExecutableKind kind_ = EXE_UNKNOWN;
  uint64_t range_length_ = 0;
  uint64_t image_end_ = 0;
  std::vector<Segment> segments_;
  std::vector<CodeSection> code_sections_;
  std::vector<uint32_t> rel32_locations_;
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_MACHO_H_
