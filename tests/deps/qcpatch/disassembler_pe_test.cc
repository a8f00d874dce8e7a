// The PE disassemblers on small hand-built images: header checks and their
// reasons, the base relocation reader, the ".text" scan (target ranges, the
// overlap with absolute addresses, the relocation table inside code) and the
// file walk that decides which bytes become labels, markers or plain bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_win32_x64.h"
#include "disassemblers/disassembler_win32_x86.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

// One section-table entry; Build writes the name's first eight bytes (shorter names leave body
// bytes behind them), then the four fields at offsets 8, 12, 16 and 20 of a 40-byte header.
struct Section {
  std::string name;
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_pointer;
  uint32_t raw_size;
};

// A PE image: headers at 0, then by default .text (rva 0x1000, file 0x400),
// .data (0x2000, 0x600) and .reloc (0x3000, 0x800), 0x200 bytes each.
struct PeFile {
  // Selects, in Build, the machine field, the optional-header magic, where and how wide the image
  // base is written, and where the data directories start.
  bool pe32_plus = false;
  uint32_t pe_offset = 0x80;
  // A value of zero or more is written as given, and Build writes only the directories whose 8
  // bytes fit inside it, so a short header leaves later directories as plain body bytes.
  int optional_header_size = -1;  // -1: fixed fields plus all directories
  // Written as the announced directory count regardless of how many directories fit, so a case can
  // announce more directories than the header holds.
  uint32_t rva_count = 16;
  uint64_t image_base = 0x400000;
  uint32_t size_of_image = 0x4000;
  // The file ranges end at 0x800 + 0x200 = 0xA00, which is where the default body ends, so the
  // image has no trailing bytes.
  std::vector<Section> sections = {{".text", 0x1000, 0x200, 0x400, 0x200},
                                   {".data", 0x2000, 0x200, 0x600, 0x200},
                                   {".reloc", 0x3000, 0x200, 0x800, 0x200}};
  // Index 5 is the PE base relocation table; SetRelocations fills it, and the other entries are
  // only read by the header checks.
  PeDataDirectory directories[16] = {};
  // Build copies this and writes the headers on top, so Put calls below 0x400 can be overwritten
  // by header fields.
  Bytes body = Bytes(0xA00, 0);

  // Same section layout as the default, with a 64-bit image base and PE32+ fields.
  static PeFile Plus() {
    PeFile f;
    f.pe32_plus = true;
    f.image_base = 0x140000000ull;
    return f;
  }

  // No bounds check: the caller keeps at + bytes.size() within body, resizing body first when
  // writing past 0xA00.
  void Put(size_t at, const Bytes& bytes) { std::memcpy(&body[at], bytes.data(), bytes.size()); }
  void Put32(size_t at, uint32_t v) { std::memcpy(&body[at], &v, 4); }
  void Put64(size_t at, uint64_t v) { std::memcpy(&body[at], &v, 8); }

  // Writes relocation blocks {page, entries} at the start of .reloc and points
  // the directory at them.
  void SetRelocations(const std::vector<std::pair<uint32_t, std::vector<uint16_t>>>& blocks) {
    // Each block is its 8-byte page/size header plus 2 bytes per entry, so two entries make a
    // 12-byte block and one entry a 10-byte block, which is how the cases get a size that is not a
    // multiple of four; the directory covers exactly the blocks written, starting at .reloc's rva.
    const size_t start = sections[2].raw_pointer;
    size_t at = start;
    for (const auto& block : blocks) {
      const uint32_t size = static_cast<uint32_t>(8 + 2 * block.second.size());
      Put32(at, block.first);
      Put32(at + 4, size);
      std::memcpy(&body[at + 8], block.second.data(), 2 * block.second.size());
      at += size;
    }
    directories[5] = {sections[2].virtual_address, static_cast<uint32_t>(at - start)};
  }

  // PE32+ drops BaseOfData and widens the image base and four size fields to 8 bytes, which moves
  // the directories from 96 to 112.
  uint32_t DirectoriesOffset() const { return pe32_plus ? 112 : 96; }

  // Lays headers at fixed offsets from pe_offset; with the default 0x80 the COFF
  // SizeOfOptionalHeader is at 0x94 and the optional-header magic at 0x98, the offsets the
  // byte-editing cases patch.
  Bytes Build() const {
    Bytes out = body;
    // The 4-byte signature and the 20-byte COFF header come before the optional header.
    const size_t optional = pe_offset + 24;
    // By default 96 + 128 = 224 bytes for PE32 and 112 + 128 = 240 for PE32+.
    const uint16_t optional_size = static_cast<uint16_t>(
        optional_header_size >= 0 ? optional_header_size : DirectoriesOffset() + 8 * 16);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
    out[0] = 'M';
    out[1] = 'Z';
    put32(0x3C, pe_offset);
    std::memcpy(&out[pe_offset], "PE\0\0", 4);
    // The COFF machine field: i386 for PE32, AMD64 for PE32+.
    put16(pe_offset + 4, pe32_plus ? 0x8664 : 0x14C);
    // Counts every section, including one whose header Build drops below for lack of room.
    put16(pe_offset + 6, static_cast<uint16_t>(sections.size()));
    put16(pe_offset + 20, optional_size);
    // The optional-header magic that tells PE32 from PE32+.
    put16(optional, pe32_plus ? 0x20B : 0x10B);
    if (pe32_plus) {
      // ImageBase is 8 bytes at offset 24 in PE32+ and 4 bytes at offset 28 in PE32.
      std::memcpy(&out[optional + 24], &image_base, 8);
    } else {
      put32(optional + 28, static_cast<uint32_t>(image_base));
    }
    put32(optional + 56, size_of_image);
    // NumberOfRvaAndSizes, the last field before the directories.
    put32(optional + (pe32_plus ? 108 : 92), rva_count);
    // For example optional_size 96 + 8 * 5 writes directories 0 to 4 only, so directory 5 is never
    // written.
    for (uint32_t i = 0; i < 16 && DirectoriesOffset() + 8 * i + 8 <= optional_size; ++i) {
      put32(optional + DirectoriesOffset() + 8 * i, directories[i].rva);
      put32(optional + DirectoriesOffset() + 8 * i + 4, directories[i].size);
    }
    // The section table begins right after the optional header, so a custom optional_header_size
    // moves it.
    size_t header = optional + optional_size;
    for (const Section& s : sections) {
      // NumberOfSections still counts a dropped header.
      if (header + 40 > out.size()) break;  // a table cut off by the end of the file
      std::memcpy(&out[header], s.name.data(), std::min<size_t>(8, s.name.size()));
      put32(header + 8, s.virtual_size);
      put32(header + 12, s.virtual_address);
      put32(header + 16, s.raw_size);
      put32(header + 20, s.raw_pointer);
      header += 40;
    }
    return out;
  }
};

// The program as readable tokens; consecutive raw bytes (BYTE and BYTES
// instructions alike) become one "bytes N" token.
std::vector<std::string> Describe(const AsmProgram& program) {
  // run accumulates byte counts until a non-byte instruction or the end, so "bytes N" may merge
  // many BYTE and BYTES instructions.
  std::vector<std::string> tokens;
  size_t run = 0;
  auto flush = [&] {
    if (run != 0) tokens.push_back("bytes " + std::to_string(run));
    run = 0;
  };
  auto hex = [](uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return std::string(text);
  };
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    const AsmInstruction& insn = program.instruction(i);
    if (insn.op == ASM_BYTE || insn.op == ASM_BYTES) {
      // ASM_BYTES carries its own length; ASM_BYTE is always one byte.
      run += insn.op == ASM_BYTE ? 1 : insn.length;
      continue;
    }
    // Flushing here splits byte runs at each label, origin or marker, so token order mirrors the
    // file order.
    flush();
    switch (insn.op) {
      case ASM_ORIGIN:
        tokens.push_back("origin " + hex(insn.rva));
        break;
      case ASM_ABS32:
        tokens.push_back("abs32 " + hex(insn.label->rva));
        break;
      case ASM_REL32:
        tokens.push_back("rel32 " + hex(insn.label->rva));
        break;
      case ASM_MAKE_PE_RELOCATION_TABLE:
        tokens.push_back("relocs");
        break;
      default:
        // Any other opcode appears by its number, so an unexpected instruction makes the
        // comparison fail visibly.
        tokens.push_back("op " + std::to_string(insn.op));
    }
  }
  // Emits the run that reaches the end of the program.
  flush();
  return tokens;
}

// Returns "accepted" or the failure message, so one expected string per variant covers both
// outcomes.
template <class Variant>
std::string HeaderReason(const Bytes& bytes) {
  Variant d(bytes.data(), bytes.size());
  if (d.ReadHeader()) return "accepted";
  return d.failure_message();
}

// Assembles program through the encoded form, as the applier does.
Bytes Assemble(AsmProgram* program) {
  // Encodes, writes the stream set, serializes it, parses it back and reads a new encoded program
  // before assembling, so the round trips cover serialization too; if reading fails the
  // expectation fails and the result is empty.
  std::unique_ptr<EncodedProgram> encoded = program->Encode();
  EXPECT_NE(encoded, nullptr);
  ByteSinkSet streams;
  EXPECT_TRUE(encoded->WriteTo(&streams));
  ByteSink serialized;
  EXPECT_TRUE(streams.Serialize(&serialized));
  ByteSourceSet sources;
  EXPECT_TRUE(sources.ParseSet(serialized.Data(), serialized.Length()));
  std::unique_ptr<EncodedProgram> read = EncodedProgram::ReadFrom(&sources);
  ByteSink out;
  EXPECT_TRUE(read != nullptr && read->Assemble(&out));
  return Bytes(out.Data(), out.Data() + out.Length());
}

// edit_file changes PeFile fields before Build and edit_bytes patches the built bytes; each case
// names the reason expected from the x86 and the x64 variant.
struct HeaderCase {
  const char* what;
  std::function<void(PeFile*)> edit_file;
  std::function<void(Bytes*)> edit_bytes;
  const char* x86_reason;
  const char* x64_reason;
};

TEST(PeHeaderTest, EachCheckHasItsReason) {
  constexpr const char* k64 = "64 bit executables are not supported by this disassembler";
  constexpr const char* k32 = "32 bit executables are not supported by this disassembler";
  constexpr const char* kMalformed = "malformed data directory";
  auto none = [](PeFile*) {};
  auto keep = [](Bytes*) {};
  // Each variant accepts only its own format, so a well-formed image of the other kind yields the
  // other variant's k32 or k64 refusal.
  const HeaderCase cases[] = {
      {"valid PE32", none, keep, "accepted", k32},
      {"valid PE32+", [](PeFile* f) { *f = PeFile::Plus(); }, keep, k64, "accepted"},
      {"63 bytes", none, [](Bytes* b) { b->resize(63); }, "Too small", "Too small"},
      {"no MZ", none, [](Bytes* b) { (*b)[1] = 'X'; }, "Not MZ", "Not MZ"},
      {"e_lfanew 0", none, [](Bytes* b) { std::memset(&(*b)[0x3C], 0, 4); },
       "Bad offset to PE header", "Bad offset to PE header"},
      {"e_lfanew past the end", none, [](Bytes* b) { (*b)[0x3D] = 0x10; },
       "Bad offset to PE header", "Bad offset to PE header"},
      {"COFF header cut off", none, [](Bytes* b) { b->resize(0x80 + 24); },
       "Bad offset to PE header", "Bad offset to PE header"},
      {"e_lfanew not a multiple of 8", none,
       [](Bytes* b) {
         (*b)[0x3C] = 0x84;
         // Moves the headers 4 bytes up so the signature really sits at the new offset 0x84, which
         // leaves misalignment as the only fault.
         std::memmove(&(*b)[0x84], &(*b)[0x80], 0x300);
       },
       "Misaligned PE header", "Misaligned PE header"},
      {"PE\\0\\1", none, [](Bytes* b) { (*b)[0x83] = 1; }, "no PE signature",
       "no PE signature"},
      {"optional header reaching the end", none,
       [](Bytes* b) {
         // 0xA00 - 0x98 = 0x968, so the optional header ends exactly at the file's end, and both
         // variants refuse it with this reason.
         const uint16_t size = static_cast<uint16_t>(b->size() - 0x98);
         std::memcpy(&(*b)[0x94], &size, 2);
       },
       "optional header past end of file", "optional header past end of file"},
      {"optional header of one byte", [](PeFile* f) { f->optional_header_size = 1; }, keep,
       "optional header no magic", "optional header no magic"},
      {"magic 0x107", none, [](Bytes* b) { (*b)[0x98] = 0x07; }, "unrecognized magic",
       "unrecognized magic"},
      {"PE32 optional header of 95 bytes",
       [](PeFile* f) {
         // One byte short of the 96-byte fixed PE32 part; rva_count 0 keeps the directory-count
         // check out of it.
         f->optional_header_size = 95;
         f->rva_count = 0;
       },
       keep, "optional header too short", "optional header too short"},
      {"PE32+ optional header of 111 bytes",
       [](PeFile* f) {
         *f = PeFile::Plus();
         // One byte short of the 112-byte fixed PE32+ part.
         f->optional_header_size = 111;
         f->rva_count = 0;
       },
       keep, "optional header too short", "optional header too short"},
      {"no data directories at all",
       [](PeFile* f) {
         // Exactly the fixed part with nothing announced: an image without a relocation directory
         // is still accepted.
         f->optional_header_size = 96;
         f->rva_count = 0;
       },
       keep, "accepted", k32},
      {"more directories announced than the header holds",
       [](PeFile* f) { f->optional_header_size = 96 + 8 * 5; }, keep, kMalformed, kMalformed},
      {"only directory 5 missing from the header, but it is not announced",
       [](PeFile* f) {
         // Same 5-directory header as the case above, but announcing only 5 makes it acceptable.
         f->optional_header_size = 96 + 8 * 5;
         f->rva_count = 5;
       },
       keep, "accepted", k32},
      {"directory size above SizeOfImage",
       [](PeFile* f) { f->directories[2] = {0x2000, 0x4001}; }, keep, kMalformed, kMalformed},
      {"directory size equal to SizeOfImage",
       [](PeFile* f) { f->directories[2] = {0x2000, 0x4000}; }, keep, "accepted", k32},
      {"unread directory with a huge size",
       [](PeFile* f) { f->directories[4] = {0x2000, 0xFFFFFFFF}; }, keep, "accepted", k32},
      {"section table cut off by the end",
       [](PeFile* f) {
         // The optional header ends at 0x98 + (0x2C0 - 0x98) = 0x2C0, where the one section header
         // would need 40 bytes while only 39 remain, so Build drops it and NumberOfSections still
         // says 1.
         f->sections = {{".text", 0x1000, 0x10, 0x180, 0x10}};
         f->optional_header_size = 0x2C0 - 0x98;
         f->rva_count = 0;
         f->body.resize(0x2C0 + 39);
       },
       keep, "section table past end of file", "section table past end of file"},
      {"section data past the end",
       [](PeFile* f) { f->sections[1].raw_size = 0x401; }, keep,
       "section data past end of file", "section data past end of file"},
      {"empty section pointing past the end",
       [](PeFile* f) { f->sections.push_back({".bss", 0x4000, 0x100, 0x10000, 0}); }, keep,
       "accepted", k32},
      {"no .text section", [](PeFile* f) { f->sections[0].name = ".code"; }, keep,
       "Resource-only executables are not yet supported", k32},
      {"only a longer name starting with .text",
       [](PeFile* f) { f->sections[0].name = ".textbss"; }, keep,
       "Resource-only executables are not yet supported", k32},
      {"PE32+ without .text",
       [](PeFile* f) {
         *f = PeFile::Plus();
         f->sections[0].name = ".text$mn";
       },
       keep, k64, "Resource-only executables are not yet supported"},
  };
  // Every case starts from a fresh default image, so edits never carry over.
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    PeFile file;
    c.edit_file(&file);
    Bytes bytes = file.Build();
    c.edit_bytes(&bytes);
    EXPECT_EQ(HeaderReason<DisassemblerWin32X86>(bytes), c.x86_reason);
    EXPECT_EQ(HeaderReason<DisassemblerWin32X64>(bytes), c.x64_reason);
  }
}

TEST(PeHeaderTest, DetectionTakesPe32AsX86AndPe32PlusAsX64AndDropsTrailingData) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    PeFile file = plus ? PeFile::Plus() : PeFile();
    // 0x123 bytes of 0xEE are appended after the last section's file bytes.
    file.body.resize(0xA00 + 0x123, 0xEE);  // e.g. a signature after the image
    const Bytes bytes = file.Build();
    ExecutableKind kind = EXE_UNKNOWN;
    uint64_t length = 0;
    ASSERT_EQ(DetectExecutableKind(bytes.data(), bytes.size(), &kind, &length), STATUS_OK);
    EXPECT_EQ(kind, plus ? EXE_WIN_32_X64 : EXE_WIN_32_X86);
    // The detected length is 0xA00, the end of .reloc's raw data at 0x800 + 0x200, so the trailing
    // bytes are left out.
    EXPECT_EQ(length, 0xA00u);
  }
}

TEST(PeHeaderTest, FieldsAndAddressConversion) {
  PeFile file = PeFile::Plus();
  file.image_base = 0x123456789000ull;
  // .data's memory now spans 0x2000 to 0x2800 while its file bytes stay 0x600 to 0x7FF.
  file.sections[1].virtual_size = 0x800;  // zero-filled beyond its 0x200 file bytes
  const Bytes bytes = file.Build();
  DisassemblerWin32X64 pe(bytes.data(), bytes.size());
  ASSERT_TRUE(pe.ReadHeader()) << pe.failure_message();
  EXPECT_EQ(pe.image().image_base(), 0x123456789000ull);
  EXPECT_EQ(pe.image().size_of_image(), 0x4000u);
  const struct {
    uint32_t rva;
    bool found;
    uint64_t offset;
  } cases[] = {
      {0x1000, true, 0x400}, {0x11FF, true, 0x5FF}, {0x2100, true, 0x700},
      {0x2200, false, 0},    // inside .data's memory, past its file bytes
      {0, true, 0},          {2, true, 2},
      {1, false, 0},         {0x5000, false, 0},
  };
  // An rva maps as file offset = raw_pointer + (rva - virtual_address), e.g. 0x2100 -> 0x600 +
  // 0x100 = 0x700; the offset is only compared when the lookup succeeds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rva);
    uint64_t offset = 0;
    EXPECT_EQ(pe.RVAToFileOffset(c.rva, &offset), c.found);
    if (c.found) {
      EXPECT_EQ(offset, c.offset);
    }
  }
}

// A null reason means BuildProgram and ParseDetectedExecutable both succeed and abs32 lists the
// expected absolute-address rvas.
struct RelocationCase {
  const char* what;
  bool pe32_plus;
  std::function<void(PeFile*)> edit;
  const char* reason;  // null: success
  std::vector<uint32_t> abs32;
};

TEST(PeRelocationTest, BlocksAndEntries) {
  // The type sits in an entry's top 4 bits and the page offset in its low 12: type 3 is HIGHLOW
  // and type 10 is DIR64.
  const uint16_t kHigh = 0x3000;
  const uint16_t kDir64 = 0xA000;
  const RelocationCase cases[] = {
      {"HIGHLOW entries sorted, padding skipped", false,
       [&](PeFile* f) {
         // Blocks and entries are out of order and the 0 entry is padding, yet the result is
         // sorted: 0x1020, 0x2008, 0x2010.
         f->SetRelocations({{0x2000, {kHigh | 0x10, kHigh | 0x8}}, {0x1000, {kHigh | 0x20, 0}}});
       },
       nullptr, {0x1020, 0x2008, 0x2010}},
      {"DIR64 entries in PE32+", true,
       [&](PeFile* f) { f->SetRelocations({{0x2000, {kDir64 | 0x8, kDir64 | 0x0}}}); }, nullptr,
       {0x2000, 0x2008}},
      {"no directory", false, [](PeFile*) {}, nullptr, {}},
      {"DIR64 in PE32", false, [&](PeFile* f) { f->SetRelocations({{0x2000, {kDir64 | 8, 0}}}); },
       "unknown type of reloc", {}},
      {"HIGHLOW in PE32+", true,
       [&](PeFile* f) { f->SetRelocations({{0x2000, {kHigh | 8, 0}}}); }, "unknown type of reloc",
       {}},
      {"HIGHADJ", false, [&](PeFile* f) { f->SetRelocations({{0x2000, {0x4008, 0}}}); },
       "unknown type of reloc", {}},
      {"block size not a multiple of 4", false,
       [&](PeFile* f) { f->SetRelocations({{0x2000, {kHigh | 8}}}); },
       "unreasonable relocs block", {}},
      {"block size below 8", false,
       [&](PeFile* f) {
         f->SetRelocations({{0x2000, {kHigh | 8, 0}}});
         // Overwrites the first block's size field, at .reloc's file offset 0x800 + 4, with 4,
         // below the 8-byte block header.
         f->Put32(0x804, 4);
       },
       "unreasonable relocs block", {}},
      {"block running past the directory but not past the file", false,
       [&](PeFile* f) {
         f->SetRelocations({{0x2000, {kHigh | 8, kHigh | 0xC}}});
         // 10 bytes end inside the 12-byte block, yet both entries are read because the block
         // stays inside the file.
         f->directories[5].size = 10;
       },
       nullptr, {0x2008, 0x200C}},
      {"block running past the file", false,
       [&](PeFile* f) {
         f->SetRelocations({{0x2000, {kHigh | 8, 0}}});
         // 0x800 + 0x204 goes past the file's end at 0xA00.
         f->Put32(0x804, 0x204);
       },
       ".relocs block outside image", {}},
      {"eight trailing bytes are not a block", false,
       [&](PeFile* f) {
         f->SetRelocations({{0x2000, {kHigh | 8, 0}}});
         f->Put32(0x80C, 0x1000);
         f->Put32(0x810, 1);  // would be an unreasonable block size
         // The directory grows from 12 to 20 bytes; the last 8 bytes are not taken as a block
         // header, so their size of 1 is never checked.
         f->directories[5].size += 8;
       },
       nullptr, {0x2008}},
      {"directory at an rva without file bytes", false,
       [&](PeFile* f) {
         f->SetRelocations({{0x2000, {kHigh | 8, 0}}});
         // With 0x1000 bytes of memory, rva 0x3400 lies inside .reloc but beyond its 0x200 file
         // bytes.
         f->sections[2].virtual_size = 0x1000;
         f->directories[5].rva = 0x3400;
       },
       ".relocs outside image", {}},
      {"directory at an rva in no section", false,
       [&](PeFile* f) {
         f->SetRelocations({{0x2000, {kHigh | 8, 0}}});
         f->directories[5].rva = 0x8000;
       },
       ".relocs outside image", {}},
      {"directory running past the file", false,
       [&](PeFile* f) {
         f->SetRelocations({{0x2000, {kHigh | 8, 0}}});
         // One byte past the 0x200 file bytes of .reloc.
         f->directories[5].size = 0x201;
       },
       ".relocs outside image", {}},
  };
  // The chosen variant and the detection path must agree on success or failure for each case.
  for (const RelocationCase& c : cases) {
    SCOPED_TRACE(c.what);
    PeFile file = c.pe32_plus ? PeFile::Plus() : PeFile();
    c.edit(&file);
    const Bytes bytes = file.Build();
    std::unique_ptr<Disassembler> d;
    if (c.pe32_plus) {
      d.reset(new DisassemblerWin32X64(bytes.data(), bytes.size()));
    } else {
      d.reset(new DisassemblerWin32X86(bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(d->ReadHeader()) << d->failure_message();
    AsmProgram program(d->Kind());
    EXPECT_EQ(d->BuildProgram(&program), c.reason == nullptr);
    std::unique_ptr<AsmProgram> detected;
    EXPECT_EQ(ParseDetectedExecutable(bytes.data(), bytes.size(), &detected),
              c.reason == nullptr ? STATUS_OK : STATUS_DISASSEMBLY_FAILED);
    if (c.reason != nullptr) {
      EXPECT_STREQ(d->failure_message(), c.reason);
      continue;
    }
    // abs32_locations is on the concrete classes, so the pointer is cast to the variant created
    // above.
    const std::vector<uint32_t>& abs32 =
        c.pe32_plus ? static_cast<DisassemblerWin32X64*>(d.get())->abs32_locations()
                    : static_cast<DisassemblerWin32X86*>(d.get())->abs32_locations();
    EXPECT_EQ(abs32, c.abs32);
  }
}

// Places code in .text (file 0x400, rva 0x1000) and returns the rel32 operand
// rvas the scan records.
template <class Variant>
std::vector<uint32_t> Rel32Of(PeFile file) {
  // Takes the file by value, so a case's edits never change the table entry.
  const Bytes bytes = file.Build();
  Variant pe(bytes.data(), bytes.size());
  EXPECT_TRUE(pe.ReadHeader()) << pe.failure_message();
  AsmProgram program(pe.Kind());
  EXPECT_TRUE(pe.BuildProgram(&program)) << pe.failure_message();
  return pe.rel32_locations();
}

struct ScanCase {
  const char* what;
  bool pe32_plus;
  std::function<void(PeFile*)> edit;
  std::vector<uint32_t> rel32;
};

TEST(PeScanTest, CandidatesAndTheirTargets) {
  const ScanCase cases[] = {
      {"call and jump inside .text", false,
       [](PeFile* f) {
         // Call at rva 0x1010, operand 0x1011, next instruction 0x1015; 0x1015 + 0xEB = 0x1100.
         // The jump gives 0x1025 - 0x25 = 0x1000.
         f->Put(0x410, {0xE8, 0xEB, 0x00, 0x00, 0x00});  // -> 0x1100
         f->Put(0x420, {0xE9, 0xDB, 0xFF, 0xFF, 0xFF});  // -> 0x1000
       },
       {0x1011, 0x1021}},
      {"targets at or past the end of the section's memory, and before it", false,
       [](PeFile* f) {
         // Only targets in [0x1000, 0x1200), .text's memory, count: 0x1200 and 0xFFF fall out and
         // 0x11FF, operand 0x1031, stays.
         f->Put(0x410, {0xE8, 0xEB, 0x01, 0x00, 0x00});  // -> 0x1200
         f->Put(0x420, {0xE8, 0xDA, 0xFF, 0xFF, 0xFF});  // -> 0xFFF
         f->Put(0x430, {0xE8, 0xCA, 0x01, 0x00, 0x00});  // -> 0x11FF
       },
       {0x1031}},
      {"conditional jumps, but never the parity ones", false,
       [](PeFile* f) {
         // Each 6-byte jump has a zero displacement; 0F 85 and 0F 80 are recorded at operands
         // 0x1012 and 0x1042, while 0F 8A and 0F 8B are skipped.
         f->Put(0x410, {0x0F, 0x85, 0x00, 0x00, 0x00, 0x00});
         f->Put(0x420, {0x0F, 0x8A, 0x00, 0x00, 0x00, 0x00});
         f->Put(0x430, {0x0F, 0x8B, 0x00, 0x00, 0x00, 0x00});
         f->Put(0x440, {0x0F, 0x80, 0x00, 0x00, 0x00, 0x00});
       },
       {0x1012, 0x1042}},
      {"a call in the last four bytes is no candidate", false,
       [](PeFile* f) {
         // Call at rva 0x11FA, next 0x11FF, displacement -0x100 gives target 0x10FF.
         f->Put(0x5FA, {0xE8, 0x00, 0xFF, 0xFF, 0xFF});  // operand 0x11FB, fits
         // The opcode at rva 0x11FF is .text's last byte, so its operand would lie in .data's file
         // bytes and it is not a candidate.
         f->Put(0x5FF, {0xE8});
         f->Put(0x600, {0x00, 0xFE, 0xFF, 0xFF});  // would aim it at 0x1004
       },
       {0x11FB}},
      {"a jump into .data is not recorded in PE32", false,
       [](PeFile* f) { f->Put(0x410, {0xE9, 0xEB, 0x0F, 0x00, 0x00}); },  // -> 0x2000
       {}},
      {"a jump into .data is not recorded in PE32+ either", true,
       [](PeFile* f) { f->Put(0x410, {0xE9, 0xEB, 0x0F, 0x00, 0x00}); }, {}},
      {"RIP-relative loads and calls may reach any rva below SizeOfImage", true,
       [](PeFile* f) {
         // RIP-relative targets are counted from the end of the instruction: operand 0x1012, next
         // 0x1016, 0x1016 + 0xFEA = 0x2000, so a target in .data counts here.
         f->Put(0x410, {0xFF, 0x15, 0xEA, 0x0F, 0x00, 0x00});        // -> 0x2000
         // Operand 0x1023, next 0x1027, 0x1027 + 0x2FD9 = 0x4000: SizeOfImage itself is out of
         // range, so only [0, SizeOfImage) counts.
         f->Put(0x420, {0x48, 0x8B, 0x05, 0xD9, 0x2F, 0x00, 0x00});  // -> 0x4000 = SizeOfImage
         f->Put(0x430, {0x49, 0x8D, 0x0D, 0xC8, 0x2F, 0x00, 0x00});  // -> 0x3FFF
         // Operand 0x1042, next 0x1046, displacement -0x1046 gives rva 0, the lowest valid target.
         f->Put(0x440, {0xFF, 0x25, 0xBA, 0xEF, 0xFF, 0xFF});        // -> 0x0
       },
       {0x1012, 0x1033, 0x1042}},
      {"the RIP-relative forms are not x86 code", false,
       [](PeFile* f) { f->Put(0x410, {0xFF, 0x15, 0x00, 0x00, 0x00, 0x00}); }, {}},
      {"sections named like .text but longer are not scanned", false,
       [](PeFile* f) {
         // The extra section's call lies in file bytes 0xA00 onward, so the body is grown to 0xB00
         // to hold them.
         f->sections.push_back({".text$x", 0x3200, 0x100, 0xA00, 0x100});
         f->body.resize(0xB00);
         f->Put(0xA10, {0xE8, 0x00, 0x00, 0x00, 0x00});
         f->Put(0x410, {0xE8, 0x00, 0x00, 0x00, 0x00});
       },
       {0x1011}},
      {"every .text section is scanned, in file order", false,
       [](PeFile* f) {
         // Renaming .data makes a second section named exactly .text; its call at rva 0x2010 gives
         // operand 0x2011 and target 0x2015 inside that section.
         f->sections[1].name = ".text";
         f->Put(0x610, {0xE8, 0x00, 0x00, 0x00, 0x00});
         f->Put(0x410, {0xE8, 0x00, 0x00, 0x00, 0x00});
       },
       {0x1011, 0x2011}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    PeFile file = c.pe32_plus ? PeFile::Plus() : PeFile();
    c.edit(&file);
    if (c.pe32_plus) {
      EXPECT_EQ(Rel32Of<DisassemblerWin32X64>(file), c.rel32);
    } else {
      EXPECT_EQ(Rel32Of<DisassemblerWin32X86>(file), c.rel32);
    }
  }
}

TEST(PeScanTest, OperandOverlappingAnAbsoluteAddressResumesAfterIt) {
  PeFile file;
  // A call at 0x1010 whose operand (0x1011..0x1014) overlaps the absolute
  // address at 0x1014; a call at 0x1017 would be found by resuming one byte
  // further, but the scan goes on at 0x1018; the call at 0x101C is found.
  file.Put(0x410, {0xE8, 0x00, 0x00, 0x00, 0x00});
  // The relocation entry 0x3014 below, HIGHLOW at page 0x1000 offset 0x14, marks rva 0x1014, so
  // these four bytes are the absolute address.
  file.Put32(0x414, 0x401100);
  file.Put(0x417, {0xE8, 0x00, 0x00, 0x00, 0x00});
  file.Put(0x41C, {0xE8, 0x00, 0x00, 0x00, 0x00});
  // The relocation entry marks rva 0x1014.
  file.SetRelocations({{0x1000, {0x3014, 0}}});
  EXPECT_EQ(Rel32Of<DisassemblerWin32X86>(file), (std::vector<uint32_t>{0x101D}));

  // An absolute address ending just before the operand does not overlap it.
  PeFile apart;
  apart.Put(0x414, {0xE8, 0x00, 0x00, 0x00, 0x00});
  // Entry 0x3011 marks 0x1011..0x1014, ending just before the call's operand at 0x1015..0x1018.
  apart.SetRelocations({{0x1000, {0x3011, 0}}});
  EXPECT_EQ(Rel32Of<DisassemblerWin32X86>(apart), (std::vector<uint32_t>{0x1015}));
}

TEST(PeScanTest, RelocationTableInsideCodeIsNeitherScannedNorCopied) {
  PeFile file;
  // Without .reloc the file ends after .data at 0x800, and the table lives inside .text.
  file.sections.pop_back();
  file.body.resize(0x800);
  // The table at rva 0x1100 (file 0x500): one block and four further bytes
  // that would be a call if they were code.
  file.Put32(0x500, 0x1000);
  // 12 bytes: the header plus entry 0x3020 (rva 0x1020) and a padding entry; the directory's 16
  // bytes also cover the E8 and three bytes after it.
  file.Put32(0x504, 12);
  file.Put(0x508, {0x20, 0x30, 0x00, 0x00, 0xE8, 0x00, 0x00, 0x00, 0x00});
  file.directories[5] = {0x1100, 16};
  // File 0x420 is rva 0x1020; minus base 0x400000 the label is rva 0x1000.
  file.Put32(0x420, 0x401000);
  // Call at rva 0x1130, operand 0x1131, target 0x1135.
  file.Put(0x530, {0xE8, 0x00, 0x00, 0x00, 0x00});
  const Bytes bytes = file.Build();
  DisassemblerWin32X86 pe(bytes.data(), bytes.size());
  ASSERT_TRUE(pe.ReadHeader());
  AsmProgram program(EXE_WIN_32_X86);
  ASSERT_TRUE(pe.BuildProgram(&program));
  // The E8 inside the table at rva 0x110C is not scanned, so only the call after it is recorded.
  EXPECT_EQ(pe.rel32_locations(), (std::vector<uint32_t>{0x1131}));
  // 0x1024..0x10FF gives 220 bytes, the 16-byte table becomes the relocs marker, and
  // 0x1110..0x1130 gives 33 bytes before the operand.
  EXPECT_EQ(Describe(program),
            (std::vector<std::string>{"bytes 1024", "origin 1000", "bytes 32", "abs32 1000",
                                      "bytes 220", "relocs", "bytes 33", "rel32 1135",
                                      "bytes 203", "origin 2000", "bytes 512"}));
}

TEST(PeWalkTest, Pe32ProgramAndRoundTrip) {
  PeFile file;
  // .data's file bytes start at 0x680, leaving 0x600..0x67F in no section; .reloc moves to 0x880
  // and the body grows by 0x80 to match.
  file.sections[1].raw_pointer = 0x680;  // a gap of plain bytes before .data
  file.body.resize(0xA80);
  file.sections[2].raw_pointer = 0x880;
  // Non-zero gap bytes make a lost or shifted gap show in the round trip.
  for (size_t i = 0x600; i < 0x680; ++i) file.body[i] = static_cast<uint8_t>(i);
  // At rva 0x1020; 0x402004 - 0x400000 = 0x2004.
  file.Put32(0x420, 0x402004);                       // absolute -> .data + 4
  // Call at rva 0x1030, next 0x1035, 0x1035 + 0xCB = 0x1100.
  file.Put(0x430, {0xE8, 0xCB, 0x00, 0x00, 0x00});  // call 0x1100
  file.Put32(0x688, 0x401000);                       // .data: pointer to .text
  // At rva 0x200C; its label rva is 0x12345678 - 0x400000 = 0x11F45678, outside the image yet
  // still an abs32.
  file.Put32(0x68C, 0x12345678);                     // below the image base
  const uint16_t high = 0x3000;
  file.SetRelocations({{0x1000, {high | 0x20, 0}}, {0x2000, {high | 0x8, high | 0xC}}});
  const Bytes bytes = file.Build();

  DisassemblerWin32X86 pe(bytes.data(), bytes.size());
  ASSERT_TRUE(pe.ReadHeader()) << pe.failure_message();
  AsmProgram program(EXE_WIN_32_X86);
  ASSERT_TRUE(pe.BuildProgram(&program)) << pe.failure_message();
  EXPECT_EQ(program.image_base(), 0x400000u);
  // The gap between .text and .data is plain bytes without an origin.
  EXPECT_EQ(Describe(program),
            (std::vector<std::string>{"bytes 1024", "origin 1000", "bytes 32", "abs32 2004",
                                      "bytes 13", "rel32 1100", "bytes 587", "origin 2000",
                                      "bytes 8", "abs32 1000", "abs32 11f45678", "bytes 496",
                                      "origin 3000", "relocs", "bytes 488"}));
  program.AssignDefaultIndexes();
  // Assembling gives back every byte, including the gap and the regenerated table.
  EXPECT_EQ(Assemble(&program), bytes);
}

TEST(PeWalkTest, Pe32PlusLabelsTheLowHalfOfEachPointer) {
  PeFile file = PeFile::Plus();
  // Pointers at rvas 0x2008 and 0x2010, both marked DIR64 below.
  file.Put64(0x608, 0x140001010ull);
  file.Put64(0x610, 0x140002000ull);
  // Operand 0x1013, next 0x1017, 0x1017 + 0xFE9 = 0x2000.
  file.Put(0x410, {0x48, 0x8D, 0x05, 0xE9, 0x0F, 0x00, 0x00});  // lea rax, [rip -> 0x2000]
  file.SetRelocations({{0x2000, {0xA008, 0xA010}}});
  const Bytes bytes = file.Build();

  DisassemblerWin32X64 pe(bytes.data(), bytes.size());
  ASSERT_TRUE(pe.ReadHeader()) << pe.failure_message();
  AsmProgram program(EXE_WIN_32_X64);
  ASSERT_TRUE(pe.BuildProgram(&program)) << pe.failure_message();
  EXPECT_EQ(program.image_base(), 0x140000000ull);
  // Each 8-byte pointer becomes an abs32 label on its low 4 bytes followed by its high 4 bytes as
  // plain bytes, hence "bytes 4" between the labels.
  EXPECT_EQ(Describe(program),
            (std::vector<std::string>{"bytes 1024", "origin 1000", "bytes 19", "rel32 2000",
                                      "bytes 489", "origin 2000", "bytes 8", "abs32 1010",
                                      "bytes 4", "abs32 2000", "bytes 492", "origin 3000",
                                      "relocs", "bytes 500"}));
  program.AssignDefaultIndexes();
  // The regenerated table must hold DIR64 entries to give the file back.
  EXPECT_EQ(Assemble(&program), bytes);
}

TEST(PeWalkTest, AbsoluteLocationsWithoutFourBytesLeftStayPlainBytes) {
  PeFile file;
  file.Put32(0x608, 0x401000);
  // 0x31FD and 0x31FE lie in the file's last three bytes; the walk must step
  // over them as plain bytes and still end the run at the file's end.
  file.SetRelocations({{0x2000, {0x3008, 0}}, {0x3000, {0x31FD, 0x31FE}}});
  const Bytes bytes = file.Build();
  DisassemblerWin32X86 pe(bytes.data(), bytes.size());
  ASSERT_TRUE(pe.ReadHeader()) << pe.failure_message();
  AsmProgram program(EXE_WIN_32_X86);
  ASSERT_TRUE(pe.BuildProgram(&program)) << pe.failure_message();
  // Both late locations stay inside the final "bytes 488", the 0x200 bytes of .reloc less its
  // 24-byte table.
  EXPECT_EQ(Describe(program),
            (std::vector<std::string>{"bytes 1024", "origin 1000", "bytes 512", "origin 2000",
                                      "bytes 8", "abs32 1000", "bytes 500", "origin 3000",
                                      "relocs", "bytes 488"}));
}

TEST(PeWalkTest, WithoutRelocationTableThereAreNoAbsoluteAddresses) {
  PeFile file;
  // Without directory 5 this pointer at rva 0x1020 is left as plain bytes; only the call is
  // labelled.
  file.Put32(0x420, 0x402004);
  file.Put(0x430, {0xE8, 0xCB, 0x00, 0x00, 0x00});
  const Bytes bytes = file.Build();
  std::unique_ptr<AsmProgram> program;
  ASSERT_EQ(ParseDetectedExecutable(bytes.data(), bytes.size(), &program), STATUS_OK);
  // "bytes 49" runs from 0x1000 through the call's opcode at 0x1030, and .reloc's 512 bytes stay
  // plain because no table is announced.
  EXPECT_EQ(Describe(*program),
            (std::vector<std::string>{"bytes 1024", "origin 1000", "bytes 49", "rel32 1100",
                                      "bytes 459", "origin 2000", "bytes 512", "origin 3000",
                                      "bytes 512"}));
  // The detected program is assembled as returned, without an AssignDefaultIndexes call here.
  EXPECT_EQ(Assemble(program.get()), bytes);
}

}  // namespace
}  // namespace qcpatch
