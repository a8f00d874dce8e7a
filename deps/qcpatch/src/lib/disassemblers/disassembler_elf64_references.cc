#include "disassemblers/disassembler_elf64_references.h"

#include <algorithm>
#include <string>
#include <utility>
#include <cstdint>
#include <vector>

#include "programs/asm_program.h"

namespace qcpatch {

const ElfArchitecture kElf64X64References = {kElfMachineX64, EXE_ELF_64_X64, kElfRelativeX64,
                                             kElfIrelativeX64, &ScanX64CodeReferences};
const ElfArchitecture kElf64Aarch64References = {kElfMachineAarch64, EXE_ELF_64_AARCH64,
                                                 kElfRelativeAarch64, kElfIrelativeAarch64,
                                                 &ScanAarch64CodeReferences};

namespace {

constexpr uint64_t kRelaEntrySize = 24;
constexpr uint64_t kSymbolSize = 24;
// Pointer encodings of unwind tables: a signed 4-byte offset from the field
// (pcrel|sdata4), from the table's start (datarel|sdata4), and an unsigned
// 4-byte count (udata4). 0x80 marks an indirect pointer, still pc-relative.
constexpr uint8_t kEhPcRelSdata4 = 0x1B;
constexpr uint8_t kEhDataRelSdata4 = 0x3B;
constexpr uint8_t kEhUdata4 = 0x03;
constexpr uint8_t kEhIndirect = 0x80;

uint64_t LoadLittleEndian(const uint8_t* p, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

uint64_t Load64(const uint8_t* p) { return LoadLittleEndian(p, 8); }
uint32_t Load32(const uint8_t* p) { return static_cast<uint32_t>(LoadLittleEndian(p, 4)); }

// A bounded reader over [pos, end) of the image.
struct Cursor {
  const uint8_t* data;
  uint64_t pos;
  uint64_t end;

  bool Has(uint64_t n) const { return pos <= end && n <= end - pos; }
  bool Byte(uint8_t* out) {
    if (!Has(1)) return false;
    *out = data[pos++];
    return true;
  }
  bool U32(uint32_t* out) {
    if (!Has(4)) return false;
    *out = Load32(data + pos);
    pos += 4;
    return true;
  }
  bool Leb128(uint64_t* out) {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      uint8_t byte = 0;
      if (!Byte(&byte)) return false;
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  }
  bool Skip(uint64_t n) {
    if (!Has(n)) return false;
    pos += n;
    return true;
  }
};

// The size of an encoded pointer's value; 0 when the encoding is not known.
unsigned EncodedSize(uint8_t encoding) {
  switch (encoding & 0x0F) {
    case 0x00: case 0x04: case 0x0C: return 8;  // absptr, udata8, sdata8
    case 0x02: case 0x0A: return 2;
    case 0x03: case 0x0B: return 4;
    default: return 0;
  }
}

// What an FDE needs of its CIE.
struct CieInfo {
  bool known = false;
  bool augmented = false;  // 'z': FDEs carry an augmentation length
  uint8_t fde_encoding = 0;
  uint8_t lsda_encoding = 0xFF;
};

bool HoldsPointers(const ElfSection& section) {
  return section.type == kElfSectionProgbits || section.type == kElfSectionInitArray ||
         section.type == kElfSectionFiniArray;
}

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
  const uint32_t type = static_cast<uint32_t>(entry.info & 0xFFFFFFFFu);
  return type == architecture.relative_type || type == architecture.irelative_type;
}

// An entry whose place and address both fit the program's 32-bit rvas.
bool IsModelledRelative(const RelaEntry& entry, uint32_t relative_type) {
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
  for (uint64_t i = 0, n = rela.size / kRelaEntrySize; i < n; ++i) {
    const RelaEntry entry = ReadRela(image_, rela, i);
    if (!IsModelledRelative(entry, architecture_.relative_type)) continue;
    uint64_t place = 0;
    if (!image_.RvaToFileOffset(static_cast<uint32_t>(entry.offset), &place)) continue;
    // Only a place that a walked section maps to the same address, and that
    // holds the address itself (some linkers leave zero there), is modelled.
    for (const ElfSection& section : sections) {
      if (!HoldsPointers(section) || !section.Contains(place)) continue;
      if (section.offset + section.size - place < 8) break;
      if (section.addr + (place - section.offset) != entry.offset) break;
      if (Load64(image_.Pointer(place)) != entry.addend) break;
      CodeReference reference;
      reference.file_offset = place;
      reference.rva = static_cast<uint32_t>(entry.offset);
      reference.target = static_cast<uint32_t>(entry.addend);
      reference.kind = CodeReference::kAbs64;
      reference.size = 8;
      references->push_back(reference);
      break;
    }
  }
  return true;
}

const ElfSection* DisassemblerElf64References::SectionAt(uint64_t file_offset) const {
  for (const ElfSection& section : image_.sections()) {
    if (HoldsPointers(section) && section.Contains(file_offset)) return &section;
  }
  return nullptr;
}

void DisassemblerElf64References::CollectSymbolValues(const ElfSection& dynsym,
                                                      CodeReferenceList* references) const {
  for (uint64_t i = 0, n = dynsym.size / kSymbolSize; i < n; ++i) {
    const uint64_t at = dynsym.offset + i * kSymbolSize;
    const uint8_t* p = image_.Pointer(at);
    const uint16_t section_index = static_cast<uint16_t>(LoadLittleEndian(p + 6, 2));
    const uint64_t value = Load64(p + 8);
    // Defined symbols with an address (not thread-local offsets, not
    // absolute or common values).
    const bool tls = (p[4] & 0x0F) == 6;
    if (section_index == 0 || section_index >= 0xFF00 || tls || value == 0 ||
        value > UINT32_MAX || !image_.IsValidTargetRva(static_cast<uint32_t>(value)))
      continue;
    CodeReference reference;
    reference.file_offset = at + 8;
    reference.rva = static_cast<uint32_t>(dynsym.addr + i * kSymbolSize + 8);
    reference.target = static_cast<uint32_t>(value);
    reference.kind = CodeReference::kAbs64;
    reference.size = 8;
    references->push_back(reference);
  }
}

namespace {

// A 4-byte offset at cursor position field of section, relative to base,
// when its target is an address of the image.
void AddOffset(const ElfImage& image, const ElfSection& section, uint64_t field, uint32_t base,
               CodeReference::Kind kind, CodeReferenceList* references) {
  if (field < section.offset || field - section.offset > section.size - 4) return;
  const uint32_t rva = static_cast<uint32_t>(section.addr + (field - section.offset));
  const uint32_t target = (kind == CodeReference::kPcRel32 ? rva : base) + Load32(image.Pointer(field));
  if (!image.IsValidTargetRva(target)) return;
  CodeReference reference;
  reference.file_offset = field;
  reference.rva = rva;
  reference.target = target;
  reference.kind = kind;
  reference.size = 4;
  references->push_back(reference);
}

// The CIE at cursor (after its id): the encodings its FDEs use.
CieInfo ReadCie(Cursor c, const ElfImage& image, const ElfSection& section,
                CodeReferenceList* references) {
  CieInfo info;
  uint8_t version = 0;
  if (!c.Byte(&version)) return info;
  const uint64_t augmentation = c.pos;
  while (c.Has(1) && c.data[c.pos] != 0) ++c.pos;
  if (!c.Skip(1)) return info;
  const std::string letters(reinterpret_cast<const char*>(c.data + augmentation),
                            c.pos - 1 - augmentation);
  uint64_t ignored = 0;
  if (!c.Leb128(&ignored) || !c.Leb128(&ignored)) return info;  // code and data alignment
  if (version == 1 ? !c.Skip(1) : !c.Leb128(&ignored)) return info;  // return register
  if (letters.empty()) {
    info.known = true;
    return info;
  }
  if (letters[0] != 'z') return info;
  info.augmented = true;
  uint64_t length = 0;
  if (!c.Leb128(&length) || !c.Has(length)) return info;
  for (size_t i = 1; i < letters.size(); ++i) {
    uint8_t encoding = 0;
    switch (letters[i]) {
      case 'R':
        if (!c.Byte(&info.fde_encoding)) return info;
        break;
      case 'L':
        if (!c.Byte(&info.lsda_encoding)) return info;
        break;
      case 'P': {
        if (!c.Byte(&encoding)) return info;
        const unsigned size = EncodedSize(encoding);
        if (size == 0) return info;
        if ((encoding & ~kEhIndirect) == kEhPcRelSdata4)
          AddOffset(image, section, c.pos, 0, CodeReference::kPcRel32, references);
        if (!c.Skip(size)) return info;
        break;
      }
      case 'S':
      case 'B':
        break;
      default:
        return info;  // an unknown letter: its data cannot be skipped
    }
  }
  info.known = true;
  return info;
}

}  // namespace

void DisassemblerElf64References::CollectUnwindReferences(CodeReferenceList* references) const {
  // The index of the unwind tables names the tables' own address, so neither
  // needs a section name.
  const ElfSegment* header = nullptr;
  for (const ElfSegment& segment : image_.segments()) {
    if (segment.type == kElfSegmentEhFrameHeader) header = &segment;
  }
  if (header == nullptr) return;
  const ElfSection* index = SectionAt(header->offset);
  if (index == nullptr || index->offset != header->offset || index->addr != header->vaddr) return;
  Cursor c{image_.Pointer(0), index->offset, index->offset + index->size};
  uint8_t version = 0, frame_encoding = 0, count_encoding = 0, table_encoding = 0;
  uint32_t frame_offset = 0;
  if (!c.Byte(&version) || version != 1 || !c.Byte(&frame_encoding) ||
      !c.Byte(&count_encoding) || !c.Byte(&table_encoding) ||
      frame_encoding != kEhPcRelSdata4 || !c.U32(&frame_offset))
    return;
  const uint32_t index_rva = static_cast<uint32_t>(index->addr);
  AddOffset(image_, *index, index->offset + 4, 0, CodeReference::kPcRel32, references);
  uint32_t count = 0;
  if (count_encoding == kEhUdata4 && table_encoding == kEhDataRelSdata4 && c.U32(&count) &&
      c.Has(uint64_t{count} * 8)) {
    // Each entry: a function's start and its FDE, from the index's start
    // (the origin its section walk begins with).
    for (uint64_t i = 0; i < 2 * uint64_t{count}; ++i)
      AddOffset(image_, *index, c.pos + 4 * i, index_rva, CodeReference::kOriginRel32, references);
  }

  uint64_t frames_at = 0;
  const uint32_t frames_rva = index_rva + 4 + frame_offset;
  if (!image_.RvaToFileOffset(frames_rva, &frames_at)) return;
  const ElfSection* frames = SectionAt(frames_at);
  if (frames == nullptr) return;
  std::vector<std::pair<uint64_t, CieInfo>> cies;
  Cursor record{image_.Pointer(0), frames_at, frames->offset + frames->size};
  while (record.Has(4)) {
    const uint64_t start = record.pos;
    uint32_t length = 0;
    record.U32(&length);
    // A terminator, or the 64-bit form, ends what is modelled.
    if (length == 0 || length == 0xFFFFFFFFu || !record.Has(length)) break;
    const uint64_t end = record.pos + length;
    uint32_t id = 0;
    Cursor body{record.data, record.pos, end};
    if (!body.U32(&id)) break;
    if (id == 0) {
      cies.emplace_back(start, ReadCie(body, image_, *frames, references));
    } else {
      // The CIE pointer counts back from its own field.
      const uint64_t cie = record.pos >= id ? record.pos - id : UINT64_MAX;
      const CieInfo* info = nullptr;
      for (auto it = cies.rbegin(); it != cies.rend(); ++it) {
        if (it->first == cie) {
          info = &it->second;
          break;
        }
      }
      if (info != nullptr && info->known && info->fde_encoding == kEhPcRelSdata4) {
        AddOffset(image_, *frames, body.pos, 0, CodeReference::kPcRel32, references);
        uint64_t augmentation = 0;
        if (info->augmented && info->lsda_encoding == kEhPcRelSdata4 && body.Skip(8) &&
            body.Leb128(&augmentation) && augmentation >= 4)
          AddOffset(image_, *frames, body.pos, 0, CodeReference::kPcRel32, references);
      }
    }
    record.pos = end;
  }
}

bool DisassemblerElf64References::CollectReferences(CodeReferenceList* references) const {
  // Places first: of a place and a code operand at one offset, the stable
  // sort below keeps the place.
  for (const ElfSection& section : image_.sections()) {
    if (IsRelaTable(section) && !CollectRelativePlaces(section, references)) return false;
    if (section.type == kElfSectionDynsym && section.entsize == kSymbolSize)
      CollectSymbolValues(section, references);
  }
  CollectUnwindReferences(references);
  for (const ElfSection& section : image_.sections()) {
    if (section.type != kElfSectionProgbits || (section.flags & kElfSectionFlagExecute) == 0)
      continue;
    if (!architecture_.scan_code(image_, section, references)) return false;
  }
  std::stable_sort(references->begin(), references->end(),
                   [](const CodeReference& a, const CodeReference& b) {
                     return a.file_offset < b.file_offset;
                   });
  return true;
}

bool DisassemblerElf64References::EmitReference(const CodeReference& reference,
                                                AsmProgram* program) const {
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
  return false;
}

bool DisassemblerElf64References::WalkSection(const ElfSection& section,
                                              const CodeReferenceList& references, size_t* next,
                                              AsmProgram* program) const {
  if (!program->EmitOrigin(static_cast<uint32_t>(section.addr))) return false;
  uint64_t pos = section.offset;
  const uint64_t end = section.offset + section.size;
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
  return image_.EmitBytes(program, pos, end);
}

bool DisassemblerElf64References::WalkRelocations(const ElfSection& rela,
                                                  AsmProgram* program) const {
  const uint64_t count = rela.size / kRelaEntrySize;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = rela.offset + i * kRelaEntrySize;
    const RelaEntry entry = ReadRela(image_, rela, i);
    // Every entry's place moves with the data; the address in the addend of
    // a relative entry moves with the code. The type between them stays.
    const bool place = entry.offset <= UINT32_MAX;
    const bool address = IsAddressAddend(entry, architecture_) && entry.addend <= UINT32_MAX;
    if (place) {
      AsmLabel* label = program->Abs32Label(static_cast<uint32_t>(entry.offset));
      if (label == nullptr || !program->EmitAbs64(label)) return false;
    } else if (!image_.EmitBytes(program, at, at + 8)) {
      return false;
    }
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
  if (program->model() != ProgramModel::kSecond) return false;
  program->set_image_base(0);
  CodeReferenceList references;
  if (!CollectReferences(&references)) return false;

  // The sections are walked in file order; one that starts inside bytes
  // already emitted (overlapping sections) adds nothing.
  std::vector<const ElfSection*> walked;
  for (const ElfSection& section : image_.sections()) {
    const bool symbols = section.type == kElfSectionDynsym && section.entsize == kSymbolSize;
    if ((HoldsPointers(section) || IsRelaTable(section) || symbols) && section.size != 0)
      walked.push_back(&section);
  }
  std::stable_sort(walked.begin(), walked.end(), [](const ElfSection* a, const ElfSection* b) {
    return a->offset < b->offset;
  });
  program->Reserve(2 * references.size() + 2 * walked.size() + 2, references.size() / 4,
                   references.size() / 2);

  uint64_t pos = 0;
  size_t next = 0;
  for (const ElfSection* section : walked) {
    if (section->offset < pos) continue;
    if (!image_.EmitBytes(program, pos, section->offset)) return false;
    const bool ok = IsRelaTable(*section) ? WalkRelocations(*section, program)
                                          : WalkSection(*section, references, &next, program);
    if (!ok) return false;
    pos = section->offset + section->size;
  }
  if (!image_.EmitBytes(program, pos, length())) return false;
  program->AssignDefaultIndexes();
  return !program->failed();
}

}  // namespace qcpatch
