#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disassemblers/code_references.h"
#include "disassemblers/disassembler_elf_common.h"

namespace qcpatch {
namespace {

// Pointer encodings of unwind tables: a signed 4-byte offset from the field
// (pcrel|sdata4), from the table's start (datarel|sdata4), and an unsigned
// 4-byte count (udata4). 0x80 marks an indirect pointer, still pc-relative.
constexpr uint8_t kEhPcRelSdata4 = 0x1B;
constexpr uint8_t kEhDataRelSdata4 = 0x3B;
constexpr uint8_t kEhUdata4 = 0x03;
constexpr uint8_t kEhIndirect = 0x80;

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
    *out = LoadLe32(data + pos);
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

// The first section that holds pointers (PROGBITS, INIT_ARRAY, FINI_ARRAY)
// and contains the file offset.
const ElfSection* PointerSectionAt(const ElfImage& image, uint64_t file_offset) {
  for (const ElfSection& section : image.sections()) {
    if (section.HoldsPointers() && section.Contains(file_offset)) return &section;
  }
  return nullptr;
}

// A 4-byte offset at cursor position field of section, relative to base,
// when its target is an address of the image.
void AddOffset(const ElfImage& image, const ElfSection& section, uint64_t field, uint32_t base,
               CodeReference::Kind kind, CodeReferenceList* references) {
  if (field < section.offset || field - section.offset > section.size - 4) return;
  const uint32_t rva = static_cast<uint32_t>(section.addr + (field - section.offset));
  const uint32_t target = (kind == CodeReference::kPcRel32 ? rva : base) + LoadLe32(image.Pointer(field));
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

void CollectUnwindReferences(const ElfImage& image, CodeReferenceList* references) {
  // The index of the unwind tables names the tables' own address, so neither
  // needs a section name.
  const ElfSegment* header = nullptr;
  for (const ElfSegment& segment : image.segments()) {
    if (segment.type == kElfSegmentEhFrameHeader) header = &segment;
  }
  if (header == nullptr) return;
  const ElfSection* index = PointerSectionAt(image, header->offset);
  if (index == nullptr || index->offset != header->offset || index->addr != header->vaddr) return;
  Cursor c{image.Pointer(0), index->offset, index->offset + index->size};
  uint8_t version = 0, frame_encoding = 0, count_encoding = 0, table_encoding = 0;
  uint32_t frame_offset = 0;
  if (!c.Byte(&version) || version != 1 || !c.Byte(&frame_encoding) ||
      !c.Byte(&count_encoding) || !c.Byte(&table_encoding) ||
      frame_encoding != kEhPcRelSdata4 || !c.U32(&frame_offset))
    return;
  const uint32_t index_rva = static_cast<uint32_t>(index->addr);
  AddOffset(image, *index, index->offset + 4, 0, CodeReference::kPcRel32, references);
  uint32_t count = 0;
  if (count_encoding == kEhUdata4 && table_encoding == kEhDataRelSdata4 && c.U32(&count) &&
      c.Has(uint64_t{count} * 8)) {
    // Each entry: a function's start and its FDE, from the index's start
    // (the origin its section walk begins with).
    for (uint64_t i = 0; i < 2 * uint64_t{count}; ++i)
      AddOffset(image, *index, c.pos + 4 * i, index_rva, CodeReference::kOriginRel32, references);
  }

  uint64_t frames_at = 0;
  const uint32_t frames_rva = index_rva + 4 + frame_offset;
  if (!image.RvaToFileOffset(frames_rva, &frames_at)) return;
  const ElfSection* frames = PointerSectionAt(image, frames_at);
  if (frames == nullptr) return;
  std::vector<std::pair<uint64_t, CieInfo>> cies;
  Cursor record{image.Pointer(0), frames_at, frames->offset + frames->size};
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
      cies.emplace_back(start, ReadCie(body, image, *frames, references));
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
        AddOffset(image, *frames, body.pos, 0, CodeReference::kPcRel32, references);
        uint64_t augmentation = 0;
        if (info->augmented && info->lsda_encoding == kEhPcRelSdata4 && body.Skip(8) &&
            body.Leb128(&augmentation) && augmentation >= 4)
          AddOffset(image, *frames, body.pos, 0, CodeReference::kPcRel32, references);
      }
    }
    record.pos = end;
  }
}

}  // namespace qcpatch
