// Base of the first model's ELF disassemblers of both classes (32-bit x86 and
// ARM, x86-64): reads the headers with the class's layout, collects absolute
// addresses from REL sections and relative operands from PROGBITS sections,
// and walks the section table to emit the program. The leaf classes supply
// the layout, the machine, the relocation type, the treatment of relocation
// sections and the code scanner.
#ifndef QCPATCH_DISASSEMBLER_ELF_H_
#define QCPATCH_DISASSEMBLER_ELF_H_

#include <cstddef>
#include <cstdint>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_elf_common.h"

namespace qcpatch {

class DisassemblerElf : public Disassembler {
 public:
  using TypedRVA = ElfTypedRva;

  DisassemblerElf(const void* start, size_t length, const ElfClassLayout& layout)
      : Disassembler(start, length), layout_(layout) {}

  // Fails with one of the reasons "Too small", "No Magic Number", "Not an
  // executable file or shared library", "Not a supported architecture",
  // "Unknown file version", "Unexpected section header size", "Out of bounds
  // section header table offset", "Out of bounds section header table", "Out of
  // bounds program header table offset", "Out of bounds program header table",
  // "Out of bounds section", "Out of bounds relocation table" or "Out of bounds
  // segment"; on success lowers length() to the end of the described contents.
  bool ReadHeader() override;
  bool BuildProgram(AsmProgram* program) override;

  // The e_machine value the variant accepts.
  virtual uint32_t ElfMachine() const = 0;
  // The rva an absolute-address relocation entry points at; false for entries
  // of any other kind.
  virtual bool RelocationToRva(const ElfRel& rel, uint32_t* rva) const = 0;
  // Emits one REL section.
  virtual bool ReadRelocationSection(const ElfSection& section, AsmProgram* program) = 0;
  // Records the relative operands of one PROGBITS section.
  virtual bool ScanRel32(const ElfSection& section) = 0;
  // Records offsets found in data after every section's operands; the first
  // model finds none.
  virtual bool ScanData() { return true; }

  const ElfImage& image() const { return image_; }

 protected:
  ElfImage image_;

 private:
  const ElfClassLayout& layout_;
};

}  // namespace qcpatch

#endif  // QCPATCH_DISASSEMBLER_ELF_H_
