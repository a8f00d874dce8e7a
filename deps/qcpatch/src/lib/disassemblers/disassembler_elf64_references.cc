/*
 * Builds the second model's program for 64-bit ELF files. First it gathers references: relative
 * places from RELA tables, symbol values from dynamic symbol tables, unwind references and
 * operands found by scanning executable code. These are stable-sorted by file offset. It then
 * walks the sections that hold pointers, RELA tables and symbol tables in file order, emitting
 * plain bytes between references and a label at each one. ReadHeader must succeed first, because
 * it fills image_, which every later step reads.
 */
#include "disassemblers/disassembler_elf64_references.h"

#include <algorithm>
#include <string>
#include <utility>
#include <cstdint>
#include <vector>

#include "programs/asm_program.h"

namespace qcpatch {

// The constructor keeps a reference to its row, so these rows must outlive every disassembler
// built from them.
const ElfArchitecture kElf64X64References = {kElfMachineX64, EXE_ELF_64_X64, kElfRelativeX64,
                                             kElfIrelativeX64, &ScanX64CodeReferences};
const ElfArchitecture kElf64Aarch64References = {kElfMachineAarch64, EXE_ELF_64_AARCH64,
                                                 kElfRelativeAarch64, kElfIrelativeAarch64,
                                                 &ScanAarch64CodeReferences};

namespace {

// One RELA entry is three little-endian 8-byte words: offset, info and addend, in the order
// ReadRela reads them.
constexpr uint64_t kRelaEntrySize = 24;
// Within a symbol, byte 4 holds the type, bytes 6 and 7 the section index and bytes 8 to 15 the
// value.
constexpr uint64_t kSymbolSize = 24;
// The last byte is read first, so bytes 0x34 0x12 with size 2 give 0x1234.
uint64_t LoadLittleEndian(const uint8_t* p, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

uint64_t Load64(const uint8_t* p) { return LoadLittleEndian(p, 8); }

bool IsRelaTable(const ElfSection& section) {
  return section.type == kElfSectionRela && section.entsize == kRelaEntrySize;
}

struct RelaEntry {
  uint64_t offset;
  uint64_t info;
  uint64_t addend;
};

RelaEntry ReadRela(const ElfImage& image, const ElfSection& rela, uint64_t index) {
  const uint8_t* p = image.Pointer(rela.offset + index * kRelaEntrySize);
  return RelaEntry{Load64(p), Load64(p + 8), Load64(p + 16)};
}

// An entry whose addend is an address of the image (a relative pointer, or
// the resolver of an indirect function).
bool IsAddressAddend(const RelaEntry& entry, const ElfArchitecture& architecture) {
  // The type is the low 32 bits of info; the symbol index in the high half plays no part.
  const uint32_t type = static_cast<uint32_t>(entry.info & 0xFFFFFFFFu);
  return type == architecture.relative_type || type == architecture.irelative_type;
}

// An entry whose place and address both fit the program's 32-bit rvas.
bool IsModelledRelative(const RelaEntry& entry, uint32_t relative_type) {
  // Irelative entries fail this test, so only plain relative entries get their place modelled.
  return (entry.info & 0xFFFFFFFFu) == relative_type && entry.offset <= UINT32_MAX &&
         entry.addend <= UINT32_MAX;
}

}  // namespace

bool DisassemblerElf64References::ReadHeader() {
  uint64_t image_length = 0;
  const char* reason =
      image_.ReadHeaders(kElf64Layout, start(), length(), architecture_.machine, &image_length);
  if (reason != nullptr) return Fail(reason);
  ReduceLength(image_length);
  return Good();
}

bool DisassemblerElf64References::CollectRelativePlaces(const ElfSection& rela,
                                                        CodeReferenceList* references) const {
  const std::vector<ElfSection>& sections = image_.sections();
  // Bytes after the last whole entry are not read as an entry.
  for (uint64_t i = 0, n = rela.size / kRelaEntrySize; i < n; ++i) {
    const RelaEntry entry = ReadRela(image_, rela, i);
    if (!IsModelledRelative(entry, architecture_.relative_type)) continue;
    uint64_t place = 0;
    // An address with no file bytes behind it gives no place, and the entry is skipped.
    if (!image_.RvaToFileOffset(static_cast<uint32_t>(entry.offset), &place)) continue;
    // Only a place that a walked section maps to the same address, and that
    // holds the address itself (some linkers leave zero there), is modelled.
    for (const ElfSection& section : sections) {
      if (!section.HoldsPointers() || !section.Contains(place)) continue;
      // The 8-byte word must end inside the section. With 4 bytes left before the section end, the
      // entry is dropped.
      if (section.offset + section.size - place < 8) break;
      // A section that maps the place to another address ends the search for this entry, and no
      // reference is made.
      if (section.addr + (place - section.offset) != entry.offset) break;
      if (Load64(image_.Pointer(place)) != entry.addend) break;
      CodeReference reference;
      reference.file_offset = place;
      reference.rva = static_cast<uint32_t>(entry.offset);
      reference.target = static_cast<uint32_t>(entry.addend);
      // The stored word becomes a label of the addend's address, so the walk rewrites it when code
      // moves.
      reference.kind = CodeReference::kAbs64;
      reference.size = 8;
      references->push_back(reference);
      break;
    }
  }
  return true;
}

void DisassemblerElf64References::CollectSymbolValues(const ElfSection& dynsym,
                                                      CodeReferenceList* references) const {
  for (uint64_t i = 0, n = dynsym.size / kSymbolSize; i < n; ++i) {
    // at is the file offset of symbol i inside the table that ReadHeaders bounded.
    const uint64_t at = dynsym.offset + i * kSymbolSize;
    const uint8_t* p = image_.Pointer(at);
    const uint16_t section_index = static_cast<uint16_t>(LoadLittleEndian(p + 6, 2));
    const uint64_t value = Load64(p + 8);
    // Defined symbols with an address (not thread-local offsets, not
    // absolute or common values).
    const bool tls = (p[4] & 0x0F) == 6;
    // The value must also fit 32 bits and lie in a loadable segment to become a reference.
    if (section_index == 0 || section_index >= 0xFF00 || tls || value == 0 ||
        value > UINT32_MAX || !image_.IsValidTargetRva(static_cast<uint32_t>(value)))
      continue;
    CodeReference reference;
    reference.file_offset = at + 8;
    // The reference covers the value word. For example, symbol 2 of a table at address 0x300 gives
    // rva 0x300 + 48 + 8 = 0x338.
    reference.rva = static_cast<uint32_t>(dynsym.addr + i * kSymbolSize + 8);
    reference.target = static_cast<uint32_t>(value);
    reference.kind = CodeReference::kAbs64;
    reference.size = 8;
    references->push_back(reference);
  }
}

bool DisassemblerElf64References::CollectReferences(CodeReferenceList* references) const {
  // Places first: of a place and a code operand at one offset, the stable
  // sort below keeps the place.
  for (const ElfSection& section : image_.sections()) {
    // A RELA table with the wrong entry size is not read here, and the walk does not treat it as a
    // RELA table either.
    if (IsRelaTable(section) && !CollectRelativePlaces(section, references)) return false;
    if (section.type == kElfSectionDynsym && section.entsize == kSymbolSize)
      CollectSymbolValues(section, references);
  }
  // Unwind references come after the data places and before the code operands, so at one offset
  // the stable sort keeps them ahead of code.
  CollectUnwindReferences(image_, references);
  for (const ElfSection& section : image_.sections()) {
    // Only executable PROGBITS sections are scanned, each with the architecture's own scanner.
    if (section.type != kElfSectionProgbits || (section.flags & kElfSectionFlagExecute) == 0)
      continue;
    if (!architecture_.scan_code(image_, section, references)) return false;
  }
  // WalkSection depends on this ascending order to move its shared index forward only.
  std::stable_sort(references->begin(), references->end(),
                   [](const CodeReference& a, const CodeReference& b) {
                     return a.file_offset < b.file_offset;
                   });
  return true;
}

bool DisassemblerElf64References::EmitReference(const CodeReference& reference,
                                                AsmProgram* program) const {
  // Both label tables are keyed by the target rva. AbsoluteMap decides which table the target goes
  // into.
  AsmLabel* label = reference.AbsoluteMap() ? program->Abs32Label(reference.target)
                                            : program->Rel32Label(reference.target);
  if (label == nullptr) return false;
  switch (reference.kind) {
    case CodeReference::kRel32:
      return program->EmitRel32(label);
    case CodeReference::kRel32Tail:
      return program->EmitRel32Tail(reference.param, label);
    case CodeReference::kAbs64:
      return program->EmitAbs64(label);
    case CodeReference::kAarch64:
      return program->EmitAarch64(reference.param, reference.templ, label);
    case CodeReference::kPcRel32:
      return program->EmitRel32From(false, label);
    case CodeReference::kOriginRel32:
      return program->EmitRel32From(true, label);
  }
  // A kind that the switch does not handle fails the build.
  return false;
}

bool DisassemblerElf64References::WalkSection(const ElfSection& section,
                                              const CodeReferenceList& references, size_t* next,
                                              AsmProgram* program) const {
  // The origin places the following bytes at the section's address.
  if (!program->EmitOrigin(static_cast<uint32_t>(section.addr))) return false;
  uint64_t pos = section.offset;
  const uint64_t end = section.offset + section.size;
  // The index is shared across sections and only ever moves forward, because sections are walked
  // and references sorted by file offset.
  size_t& i = *next;
  while (i < references.size() && references[i].file_offset < pos) ++i;
  for (; i < references.size() && references[i].file_offset < end; ++i) {
    const CodeReference& reference = references[i];
    // A place that overlaps the one before it, or the section's end, stays bytes.
    if (reference.file_offset < pos || reference.size > end - reference.file_offset) continue;
    if (!image_.EmitBytes(program, pos, reference.file_offset) ||
        !EmitReference(reference, program))
      return false;
    pos = reference.file_offset + reference.size;
  }
  // This emits the bytes after the last reference up to the section end.
  return image_.EmitBytes(program, pos, end);
}

bool DisassemblerElf64References::WalkRelocations(const ElfSection& rela,
                                                  AsmProgram* program) const {
  // Only whole entries are rewritten. Any leftover bytes follow as plain bytes.
  const uint64_t count = rela.size / kRelaEntrySize;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = rela.offset + i * kRelaEntrySize;
    const RelaEntry entry = ReadRela(image_, rela, i);
    // Every entry's place moves with the data; the address in the addend of
    // a relative entry moves with the code. The type between them stays.
    const bool place = entry.offset <= UINT32_MAX;
    // Only relative and irelative entries whose address fits 32 bits get a label for the addend.
    const bool address = IsAddressAddend(entry, architecture_) && entry.addend <= UINT32_MAX;
    // The offset word becomes a label at the place, so it follows the data. Offsets that do not
    // fit stay as the original bytes.
    if (place) {
      AsmLabel* label = program->Abs32Label(static_cast<uint32_t>(entry.offset));
      if (label == nullptr || !program->EmitAbs64(label)) return false;
    } else if (!image_.EmitBytes(program, at, at + 8)) {
      return false;
    }
    // The info word, which holds the type and the symbol, is always copied as it is.
    if (!image_.EmitBytes(program, at + 8, at + 16)) return false;
    if (address) {
      AsmLabel* label = program->Abs32Label(static_cast<uint32_t>(entry.addend));
      if (label == nullptr || !program->EmitAbs64(label)) return false;
    } else if (!image_.EmitBytes(program, at + 16, at + 24)) {
      return false;
    }
  }
  return image_.EmitBytes(program, rela.offset + count * kRelaEntrySize, rela.offset + rela.size);
}

bool DisassemblerElf64References::BuildProgram(AsmProgram* program) {
  if (program == nullptr || failure_message() != nullptr) return false;
  // Only a program of the second model can take these references.
  if (program->model() != ProgramModel::kSecond) return false;
  // With base 0, rvas are the ELF virtual addresses themselves.
  program->set_image_base(0);
  CodeReferenceList references;
  if (!CollectReferences(&references)) return false;

  // The sections are walked in file order; one that starts inside bytes
  // already emitted (overlapping sections) adds nothing.
  std::vector<const ElfSection*> walked;
  for (const ElfSection& section : image_.sections()) {
    const bool symbols = section.type == kElfSectionDynsym && section.entsize == kSymbolSize;
    // Empty sections are left out, so they never reset the walk's position.
    if ((section.HoldsPointers() || IsRelaTable(section) || symbols) && section.size != 0)
      walked.push_back(&section);
  }
  // Sections at one offset keep their table order.
  std::stable_sort(walked.begin(), walked.end(), [](const ElfSection* a, const ElfSection* b) {
    return a->offset < b->offset;
  });
  // Each reference and each section can cost itself plus the bytes before it. The two further
  // counts scale with the number of references.
  program->Reserve(2 * references.size() + 2 * walked.size() + 2, references.size() / 4,
                   references.size() / 2);

  uint64_t pos = 0;
  size_t next = 0;
  for (const ElfSection* section : walked) {
    if (section->offset < pos) continue;
    // The gap since the last walked section goes out as plain bytes.
    if (!image_.EmitBytes(program, pos, section->offset)) return false;
    const bool ok = IsRelaTable(*section) ? WalkRelocations(*section, program)
                                          : WalkSection(*section, references, &next, program);
    if (!ok) return false;
    pos = section->offset + section->size;
  }
  // length() was reduced by ReadHeader to the headers' extent, so this emits the file's tail up to
  // that point.
  if (!image_.EmitBytes(program, pos, length())) return false;
  program->AssignDefaultIndexes();
  return !program->failed();
}

}  // namespace qcpatch
