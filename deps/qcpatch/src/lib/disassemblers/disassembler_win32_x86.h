// PE32 images: 32-bit x86 Windows executables and DLLs (kind WIN_32_X86).
// Absolute addresses come from HIGHLOW base relocations, relative operands
// from the x86 call, jump and conditional-jump forms in ".text".
#ifndef QCPATCH_DISASSEMBLER_WIN32_X86_H_
#define QCPATCH_DISASSEMBLER_WIN32_X86_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_win32_common.h"

namespace qcpatch {

class DisassemblerWin32X86 : public Disassembler {
 public:
  DisassemblerWin32X86(const void* start, size_t length) : Disassembler(start, length) {}

  ExecutableKind Kind() const override { return EXE_WIN_32_X86; }
  // Fails with one of the reasons "Too small", "Not MZ", "Bad offset to PE
  // header", "Misaligned PE header", "no PE signature", "optional header past
  // end of file", "optional header no magic", "unrecognized magic", "optional
  // header too short", "malformed data directory", "section table past end of
  // file", "section data past end of file", "64 bit executables are not
  // supported by this disassembler" or "Resource-only executables are not yet
  // supported"; on success lowers length() to the end of the furthest
  // section's raw data.
  bool ReadHeader() override;
  // Fails on a malformed relocation table (".relocs outside image",
  // "unreasonable relocs block", ".relocs block outside image", "unknown type
  // of reloc") or when an emission fails.
  bool BuildProgram(AsmProgram* program) override;

  // The file offset of rva; false when the rva has no bytes in the file.
  bool RVAToFileOffset(uint32_t rva, uint64_t* offset) const {
    return image_.RvaToFileOffset(rva, offset);
  }
  const PeImage& image() const { return image_; }
  // Both sorted ascending; filled by BuildProgram.
  const std::vector<uint32_t>& abs32_locations() const { return image_.abs32_locations(); }
  const std::vector<uint32_t>& rel32_locations() const { return image_.rel32_locations(); }

 private:
  PeImage image_;
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_WIN32_X86_H_
