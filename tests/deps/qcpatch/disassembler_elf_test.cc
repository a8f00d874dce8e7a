// The ELF disassemblers on small hand-built files: header checks and their
// reasons, and the rules of the section walk that decide which bytes become
// labels, relocation-table markers or plain bytes.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_elf32_arm.h"
#include "disassemblers/disassembler_elf32_x86.h"
#include "disassemblers/disassembler_elf64_x64.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a little-endian ELF image in memory: body holds the bytes before the section header
// table, while sections and segments stay as structs until Build serializes them, so tests can
// edit headers by index and rebuild.
template <class Ehdr, class Shdr, class Phdr, class Rel>
struct ElfFile {
  uint16_t machine = 0;
  // 0x400 bytes, and Put, Put32 and AddRel write into it with memcpy and no bounds check, so every
  // offset and entry written must stay below 0x400.
  Bytes body = Bytes(0x400, 0);  // everything before the section header table
  std::vector<Shdr> sections;
  std::vector<Phdr> segments;

  Shdr& Section(size_t i) { return sections[i]; }

  void Put(size_t at, const Bytes& bytes) { std::memcpy(&body[at], bytes.data(), bytes.size()); }
  // Copies the host representation of v, which matches the ELFDATA2LSB header written by Build
  // only on a little-endian host.
  void Put32(size_t at, uint32_t v) { std::memcpy(&body[at], &v, 4); }

  // Appends an entry to the REL section with index rel_section.
  void AddRel(size_t rel_section, uint64_t r_offset, uint64_t r_info) {
    // Entries land back to back in the order added, which the walk tests depend on: with
    // Standard's empty REL section at 0x300 and 8-byte Elf32_Rel entries, the first entry occupies
    // [0x300,0x308) and the second [0x308,0x310).
    Shdr& s = sections[rel_section];
    Rel rel{};
    rel.r_offset = r_offset;
    rel.r_info = r_info;
    // The entry goes at the current end of the section, then sh_size grows by one entry, so a
    // later Build sees every entry added so far.
    std::memcpy(&body[s.sh_offset + s.sh_size], &rel, sizeof rel);
    s.sh_size += sizeof rel;
  }

  // File header, program headers right after it, the body, then the section
  // header table.
  Bytes Build() const {
    Bytes out = body;
    // The program headers overwrite body from sizeof(Ehdr), 52 bytes for ELF32 and 64 for ELF64,
    // so content put there by Put is lost.
    std::memcpy(&out[sizeof(Ehdr)], segments.data(), segments.size() * sizeof(Phdr));
    // The section header table follows the body, at 0x400 for any Standard file, and ends the
    // file: four 40-byte Elf32_Shdr give a length of 0x4a0, four 64-byte Elf64_Shdr give 0x500,
    // where the last run of each expected program ends.
    const size_t shoff = out.size();
    out.resize(shoff + sections.size() * sizeof(Shdr));
    std::memcpy(&out[shoff], sections.data(), sections.size() * sizeof(Shdr));
    Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    // The class follows the header struct, so one template serves both widths.
    h.e_ident[EI_CLASS] = sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_EXEC;
    h.e_machine = machine;
    h.e_version = EV_CURRENT;
    h.e_phoff = sizeof(Ehdr);
    h.e_shoff = shoff;
    h.e_ehsize = sizeof(Ehdr);
    h.e_phentsize = sizeof(Phdr);
    h.e_phnum = static_cast<uint16_t>(segments.size());
    h.e_shentsize = sizeof(Shdr);
    h.e_shnum = static_cast<uint16_t>(sections.size());
    // The header is copied last, over the first sizeof(Ehdr) bytes of out.
    std::memcpy(out.data(), &h, sizeof h);
    return out;
  }
};

using Elf32File = ElfFile<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr, Elf32_Rel>;
using Elf64File = ElfFile<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr, Elf64_Rel>;

// Indices into Standard's section table, where index 0 is the SHT_NULL entry; the header tests
// find a section header at 0x400 plus the index times the header size.
enum { kText = 1, kData = 2, kRel = 3 };

// rva == file offset: .text at 0x100 (0x40 bytes), .data at 0x200 (0x20
// bytes), an empty REL section at 0x300; one loadable segment whose memory
// reaches far beyond the file. The section header table starts at 0x400.
template <class File>
File Standard(uint16_t machine) {
  File f;
  f.machine = machine;
  using Shdr = typename decltype(f.sections)::value_type;
  using Phdr = typename decltype(f.segments)::value_type;
  // The address equals the file offset, so Describe's file offsets and the label rvas in expected
  // strings can be compared directly.
  auto section = [](uint32_t type, uint64_t offset, uint64_t size, uint64_t entsize) {
    Shdr s{};
    s.sh_type = type;
    s.sh_addr = offset;
    s.sh_offset = offset;
    s.sh_size = size;
    s.sh_entsize = entsize;
    return s;
  };
  // The REL section starts with no entries and an sh_entsize of one relocation entry, 8 bytes for
  // ELF32 and 16 for ELF64.
  f.sections = {section(SHT_NULL, 0, 0, 0), section(SHT_PROGBITS, 0x100, 0x40, 0),
                section(SHT_PROGBITS, 0x200, 0x20, 0),
                section(SHT_REL, 0x300, 0,
                        sizeof(Shdr) == sizeof(Elf64_Shdr) ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel))};
  // p_offset and p_vaddr stay zero, so the segment maps the file from offset 0 at address 0.
  Phdr load{};
  load.p_type = PT_LOAD;
  // The file size covers the body but not the section header table; the memory size of 0x10000 is
  // what puts a call target such as 0x7FFFFFFF outside the segment.
  load.p_filesz = 0x400;
  load.p_memsz = 0x10000;
  f.segments = {load};
  return f;
}

// EM_386 and EM_ARM share the ELF32 layout; only e_machine differs.
Elf32File StandardX86() { return Standard<Elf32File>(EM_386); }
Elf32File StandardArm() { return Standard<Elf32File>(EM_ARM); }
Elf64File StandardX64() { return Standard<Elf64File>(EM_X86_64); }

// Lowercase hex without prefix or padding, the form used in every expected program string.
std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// The program as text: "[a,b)" for raw bytes of the image (adjacent runs
// merged), "org X", "abs X" / "rel X" with the label's rva, "arm<c_op> X",
// "elfrel" and "armrel" for the table markers.
std::string Describe(const AsmProgram& program, const uint8_t* image) {
  // run_start and run_end hold the pending byte run as file offsets; flush emits it and runs
  // before any other instruction and at the end.
  std::string text;
  uint64_t run_start = 0;
  uint64_t run_end = 0;
  bool in_run = false;
  auto flush = [&] {
    if (in_run) text += " [" + Hex(run_start) + "," + Hex(run_end) + ")";
    in_run = false;
  };
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    const AsmInstruction& in = program.instruction(i);
    if (in.op == ASM_BYTES || in.op == ASM_BYTE) {
      // A BYTE instruction is shared, so it carries no position; none are
      // expected from the ELF disassemblers.
      EXPECT_EQ(in.op, ASM_BYTES);
      // The offset comes from pointer subtraction, so it is meaningful only when the byte
      // instructions point into image, the buffer that was parsed.
      const uint64_t start = static_cast<uint64_t>(in.data - image);
      // A run grows only when the next bytes start exactly where it ended: [100,101) and [101,105)
      // print as [100,105), while a gap or a label in between starts a new run.
      if (!in_run || start != run_end) {
        flush();
        run_start = start;
        in_run = true;
      }
      run_end = start + in.length;
      continue;
    }
    flush();
    // Label instructions print the rva of their target label, not their own position; any other op
    // prints "?" so an unexpected instruction fails the string comparison.
    switch (in.op) {
      case ASM_ORIGIN: text += " org " + Hex(in.rva); break;
      case ASM_ABS32: text += " abs " + Hex(in.label->rva); break;
      case ASM_REL32: text += " rel " + Hex(in.label->rva); break;
      case ASM_REL32ARM: text += " arm" + Hex(in.c_op) + " " + Hex(in.label->rva); break;
      case ASM_MAKE_ELF_RELOCATION_TABLE: text += " elfrel"; break;
      case ASM_MAKE_ELF_ARM_RELOCATION_TABLE: text += " armrel"; break;
      default: text += " ?"; break;
    }
  }
  flush();
  // Drops the leading space every item adds; an empty program yields an empty string.
  return text.empty() ? text : text.substr(1);
}

// status holds what ParseDetectedExecutable returned; text and assembled stay empty when it fails,
// and assembled also stays empty when Encode returns null or Assemble fails.
struct Disassembled {
  int status = 0;
  std::string text;
  Bytes assembled;
};

// Detects and disassembles file, and assembles the program again.
Disassembled DisassembleFile(const Bytes& file, ProgramModel model = ProgramModel::kFirst) {
  Disassembled d;
  std::unique_ptr<AsmProgram> program;
  // Detects the kind from the bytes and builds the program under the given model; kFirst is used
  // by every test but SecondModelDecodesX86CodeAndLeavesDataAlone.
  d.status = ParseDetectedExecutable(file.data(), file.size(), &program, model);
  if (d.status != STATUS_OK) return d;
  d.text = Describe(*program, file.data());
  // Comparing the assembled bytes with the input shows whether the program reproduces the file
  // byte for byte.
  std::unique_ptr<EncodedProgram> encoded = program->Encode();
  ByteSink out;
  if (encoded != nullptr && encoded->Assemble(&out))
    d.assembled.assign(out.Data(), out.Data() + out.Length());
  return d;
}

TEST(ElfDetectionTest, KindsAndNames) {
  struct Case {
    Bytes file;
    ExecutableKind kind;
    const char* name;
  } cases[] = {
      {StandardX86().Build(), EXE_ELF_32_X86, "EXE_ELF_32_X86"},
      {StandardArm().Build(), EXE_ELF_32_ARM, "ELF_32_ARM"},
      {StandardX64().Build(), EXE_ELF_64_X64, "ELF_64_X64"},
  };
  for (const Case& c : cases) {
    ExecutableKind kind = EXE_UNKNOWN;
    uint64_t length = 0;
    // The detected length equals the file size because Build puts the section header table at the
    // very end.
    EXPECT_EQ(DetectExecutableKind(c.file.data(), c.file.size(), &kind, &length), STATUS_OK);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(length, c.file.size());
    EXPECT_STREQ(KindName(kind), c.name);
  }
  // These fix the names of the other kinds by their numeric values, with 9 giving "UNKNOWN".
  EXPECT_STREQ(KindName(1), "WIN_32_X86");
  EXPECT_STREQ(KindName(4), "WIN_32_X64");
  EXPECT_STREQ(KindName(6), "MACHO_X86");
  EXPECT_STREQ(KindName(7), "MACHO_X64");
  EXPECT_STREQ(KindName(8), "ELF_64_AARCH64");
  EXPECT_STREQ(KindName(9), "UNKNOWN");
}

TEST(ElfDetectionTest, TrailingDataIsNotPartOfTheImage) {
  const Bytes file = StandardX86().Build();
  Bytes padded = file;
  // The 100 bytes of 0xCC are not counted, and the assembled program equals the unpadded file, so
  // the program ends at the detected length.
  padded.resize(file.size() + 100, 0xCC);
  ExecutableKind kind = EXE_UNKNOWN;
  uint64_t length = 0;
  ASSERT_EQ(DetectExecutableKind(padded.data(), padded.size(), &kind, &length), STATUS_OK);
  EXPECT_EQ(length, file.size());
  EXPECT_EQ(DisassembleFile(padded).assembled, file);
}

TEST(ElfDetectionTest, BuildProgramNeedsAGoodHeader) {
  const Bytes file = StandardX86().Build();
  DisassemblerElf32X86 d(file.data(), file.size());
  // Before ReadHeader the message is "uninitialized" and BuildProgram refuses; a successful
  // ReadHeader clears the message to null and lets BuildProgram succeed on the same object.
  EXPECT_STREQ(d.failure_message(), "uninitialized");
  AsmProgram program(EXE_ELF_32_X86);
  EXPECT_FALSE(d.BuildProgram(&program));
  ASSERT_TRUE(d.ReadHeader());
  EXPECT_EQ(d.failure_message(), nullptr);
  EXPECT_TRUE(d.BuildProgram(&program));
}

struct HeaderCase {
  const char* what;
  // Edits the copy of the good file in place before it is read.
  std::function<void(Bytes*)> damage;
  const char* reason;  // null: accepted
};

// Runs ReadHeader of D over an exactly sized copy, so that any read past the
// end is caught by the address sanitizer.
template <class D>
void ExpectReasons(const Bytes& good, const std::vector<HeaderCase>& cases) {
  for (const HeaderCase& c : cases) {
    Bytes file = good;
    c.damage(&file);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[file.size() + 1]);
    std::memcpy(exact.get(), file.data(), file.size());
    D d(exact.get(), file.size());
    const bool ok = d.ReadHeader();
    EXPECT_EQ(ok, c.reason == nullptr) << c.what;
    // The message is compared only when the disassembler reports one; a rejection with a null
    // message still passes as long as ReadHeader returned false.
    if (c.reason != nullptr && d.failure_message() != nullptr) {
      EXPECT_STREQ(d.failure_message(), c.reason) << c.what;
    }
    // BuildProgram must agree with ReadHeader: a rejected header blocks building, an accepted one
    // must build.
    AsmProgram program(d.Kind());
    EXPECT_EQ(d.BuildProgram(&program), ok) << c.what;
  }
}

template <class T>
T* At(Bytes* file, size_t offset) {
  return reinterpret_cast<T*>(file->data() + offset);
}

TEST(ElfHeaderTest, Elf32ChecksAndReasons) {
  const size_t shoff = 0x400;
  auto ehdr = [](Bytes* f) { return At<Elf32_Ehdr>(f, 0); };
  // 40 is sizeof(Elf32_Shdr) and shoff is where Build placed the table, so shdr(f, kData) points
  // at the .data header inside the built file.
  auto shdr = [&](Bytes* f, size_t i) { return At<Elf32_Shdr>(f, shoff + i * 40); };
  auto phdr = [](Bytes* f) { return At<Elf32_Phdr>(f, sizeof(Elf32_Ehdr)); };
  // 51 bytes is one short of the 52-byte Elf32_Ehdr; five sections need 200 bytes from 0x400, up
  // to 0x4c8, past the 0x4a0 end; ET_DYN is accepted like ET_EXEC, and EM_ARM is refused by the
  // x86 class.
  const std::vector<HeaderCase> cases = {
      {"intact", [](Bytes*) {}, nullptr},
      {"shared object", [&](Bytes* f) { ehdr(f)->e_type = ET_DYN; }, nullptr},
      {"51 bytes", [](Bytes* f) { f->resize(51); }, "Too small"},
      {"magic", [](Bytes* f) { (*f)[1] = 'e'; }, "No Magic Number"},
      {"relocatable object", [&](Bytes* f) { ehdr(f)->e_type = ET_REL; },
       "Not an executable file or shared library"},
      {"ARM machine", [&](Bytes* f) { ehdr(f)->e_machine = EM_ARM; },
       "Not a supported architecture"},
      {"version", [&](Bytes* f) { ehdr(f)->e_version = 2; }, "Unknown file version"},
      {"section header size", [&](Bytes* f) { ehdr(f)->e_shentsize = 64; },
       "Unexpected section header size"},
      {"section table offset", [&](Bytes* f) { ehdr(f)->e_shoff = f->size(); },
       "Out of bounds section header table offset"},
      {"section count", [&](Bytes* f) { ehdr(f)->e_shnum = 5; },
       "Out of bounds section header table"},
      {"program table offset", [&](Bytes* f) { ehdr(f)->e_phoff = f->size(); },
       "Out of bounds program header table offset"},
      {"program header count", [&](Bytes* f) { ehdr(f)->e_phnum = 0xFFFF; },
       "Out of bounds program header table"},
      {"section past the end", [&](Bytes* f) { shdr(f, kData)->sh_size = 0x1000; },
       "Out of bounds section"},
      {"section end wraps in 32 bits",
       [&](Bytes* f) {
         // 0xFFFFFFF0 + 0x20 is 0x100000010, which truncated to 32 bits is 0x10, inside the file;
         // the rejection shows the end is not checked as a 32-bit sum.
         shdr(f, kData)->sh_offset = 0xFFFFFFF0;
         shdr(f, kData)->sh_size = 0x20;
       },
       "Out of bounds section"},
      {"empty NOBITS section with a large size",
       [&](Bytes* f) {
         // A NOBITS section has no file bytes, so its size is not checked against the file, but
         // its offset still is, as the next case shows with 0x10000 past the 0x4a0 end.
         shdr(f, kData)->sh_type = SHT_NOBITS;
         shdr(f, kData)->sh_size = 0xFFFFFFFF;
       },
       nullptr},
      {"NOBITS section starting past the end",
       [&](Bytes* f) {
         shdr(f, kData)->sh_type = SHT_NOBITS;
         shdr(f, kData)->sh_offset = 0x10000;
       },
       "Out of bounds section"},
      {"REL entries past the end",
       [&](Bytes* f) {
         // With sh_entsize 1 this counts 0x100 entries, which as 8-byte Elf32_Rel from 0x300 reach
         // 0xB00, past the file; the next case, 0x10 / 4 = 4 entries or 32 bytes up to 0x320, is
         // accepted though it runs past the section's own 0x10 bytes, so the bound is the file.
         shdr(f, kRel)->sh_size = 0x100;
         shdr(f, kRel)->sh_entsize = 1;
       },
       "Out of bounds relocation table"},
      {"REL entries past the section but inside the file",
       [&](Bytes* f) {
         shdr(f, kRel)->sh_size = 0x10;
         shdr(f, kRel)->sh_entsize = 4;
       },
       nullptr},
      {"segment past the end", [&](Bytes* f) { phdr(f)->p_filesz = 0x10000; },
       "Out of bounds segment"},
      {"segment end wraps in 32 bits",
       [&](Bytes* f) {
         // 0xFFFFFF00 + 0x200 truncates to 0x100 in 32 bits; the segment is still rejected.
         phdr(f)->p_offset = 0xFFFFFF00;
         phdr(f)->p_filesz = 0x200;
       },
       "Out of bounds segment"},
  };
  ExpectReasons<DisassemblerElf32X86>(StandardX86().Build(), cases);
}

TEST(ElfHeaderTest, Elf64ChecksAndReasons) {
  const size_t shoff = 0x400;
  // 64 is sizeof(Elf64_Shdr).
  auto shdr = [&](Bytes* f, size_t i) { return At<Elf64_Shdr>(f, shoff + i * 64); };
  auto phdr = [](Bytes* f) { return At<Elf64_Phdr>(f, sizeof(Elf64_Ehdr)); };
  // 63 bytes is one short of the 64-byte Elf64_Ehdr, and 40, the ELF32 section header size, is
  // refused by the 64-bit class.
  const std::vector<HeaderCase> cases = {
      {"intact", [](Bytes*) {}, nullptr},
      {"63 bytes", [](Bytes* f) { f->resize(63); }, "Too small"},
      {"x86 machine", [](Bytes* f) { At<Elf64_Ehdr>(f, 0)->e_machine = EM_386; },
       "Not a supported architecture"},
      {"32-bit section header size", [](Bytes* f) { At<Elf64_Ehdr>(f, 0)->e_shentsize = 40; },
       "Unexpected section header size"},
      {"section end wraps in 64 bits",
       [&](Bytes* f) {
         // ~0 - 0xF plus 0x20 wraps to 0x10 in 64 bits.
         shdr(f, kData)->sh_offset = ~uint64_t{0} - 0xF;
         shdr(f, kData)->sh_size = 0x20;
       },
       "Out of bounds section"},
      {"segment end wraps in 64 bits",
       [&](Bytes* f) {
         // 0x10 + ~0 wraps to 0xF.
         phdr(f)->p_offset = 0x10;
         phdr(f)->p_filesz = ~uint64_t{0};
       },
       "Out of bounds segment"},
      {"REL entry count overflows",
       [&](Bytes* f) {
         // 0x40 bytes at entsize 1 count 64 entries of 16-byte Elf64_Rel, 0x400 bytes from 0x300
         // up to 0x700, past the 0x500 end.
         shdr(f, kRel)->sh_size = 0x40;
         shdr(f, kRel)->sh_entsize = 1;
       },
       "Out of bounds relocation table"},
  };
  ExpectReasons<DisassemblerElf64X64>(StandardX64().Build(), cases);
}

// A 64-bit x86-64 file is refused by both 32-bit classes with the architecture message rather than
// any other reason.
TEST(ElfHeaderTest, ThirtyTwoBitClassesRejectX64ByMachine) {
  const Bytes file = StandardX64().Build();
  DisassemblerElf32X86 x86(file.data(), file.size());
  EXPECT_FALSE(x86.ReadHeader());
  EXPECT_STREQ(x86.failure_message(), "Not a supported architecture");
  DisassemblerElf32ARM arm(file.data(), file.size());
  EXPECT_FALSE(arm.ReadHeader());
  EXPECT_STREQ(arm.failure_message(), "Not a supported architecture");
}

// program is the expected Describe text; reproduced tells whether the assembled program equals the
// built file byte for byte.
struct RelocationCase {
  const char* what;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // r_offset, r_info
  const char* program;
  bool reproduced;
};

// .data holds two addresses, 0x110 at 0x204 and 0x120 at 0x208.
void CheckRelocationCases(Elf32File base, const std::vector<RelocationCase>& cases) {
  // base is taken by value and copied again for each case, so every case starts with the same
  // empty REL section.
  base.Put32(0x204, 0x110);
  base.Put32(0x208, 0x120);
  for (const RelocationCase& c : cases) {
    Elf32File f = base;
    for (const auto& e : c.entries) f.AddRel(kRel, e.first, e.second);
    const Bytes file = f.Build();
    const Disassembled d = DisassembleFile(file);
    ASSERT_EQ(d.status, STATUS_OK) << c.what;
    EXPECT_EQ(d.text, c.program) << c.what;
    EXPECT_EQ(d.assembled == file, c.reproduced) << c.what;
  }
}

TEST(ElfWalkTest, X86RelocationSections) {
  // r_info 8 is R_386_RELATIVE with symbol 0, the kind that makes an address here.
  const uint32_t other = 0x107;  // R_386_JUMP_SLOT, symbol 1
  // In the first case the two RELATIVE entries at [300,310) become the marker and the JUMP_SLOT
  // entry at [310,318) stays bytes; otherwise the REL section stays bytes, merged into the last
  // run, while each RELATIVE entry at a PROGBITS address still becomes an abs label; 0x150 lies in
  // no section and yields nothing.
  CheckRelocationCases(
      StandardX86(),
      {{"leading entries equal to the addresses become a table",
        {{0x204, 8}, {0x208, 8}, {0x20C, other}},
        "[0,100) org 100 [100,200) org 200 [200,204) abs 110 abs 120 [20c,300) elfrel "
        "[310,4a0)",
        true},
       {"one extra leading entry keeps the section as bytes",
        {{0x20C, other}, {0x204, 8}, {0x208, 8}},
        "[0,100) org 100 [100,200) org 200 [200,204) abs 110 abs 120 [20c,4a0)", true},
       {"entries out of address order keep the section as bytes",
        {{0x208, 8}, {0x204, 8}},
        "[0,100) org 100 [100,200) org 200 [200,204) abs 110 abs 120 [20c,4a0)", true},
       {"a relative entry with a symbol is no address",
        {{0x204, 0x108}},
        "[0,100) org 100 [100,200) org 200 [200,4a0)", true},
       {"entries pointing outside PROGBITS and REL sections are ignored",
        {{0x150, 8}, {0x204, 8}},
        "[0,100) org 100 [100,200) org 200 [200,204) abs 110 [208,4a0)", true}});
}

TEST(ElfWalkTest, ArmRelocationSections) {
  // 23 is R_ARM_RELATIVE.
  const uint32_t other = 0x116;  // R_ARM_JUMP_SLOT, symbol 1
  // In the second case the JUMP_SLOT entry at [300,308) stays bytes and the marker starts at
  // 0x308; in the third, [300,310) appears in neither a run nor a marker, so the assembled output
  // lacks those 16 bytes.
  CheckRelocationCases(
      StandardArm(),
      {{"entries equal to the addresses become a table",
        {{0x204, 23}, {0x208, 23}, {0x20C, other}},
        "[0,100) org 100 [100,200) org 200 [200,204) abs 110 abs 120 [20c,300) armrel "
        "[310,4a0)",
        true},
       {"leading entries of other kinds stay bytes before the table",
        {{0x20C, other}, {0x204, 23}, {0x208, 23}},
        "[0,100) org 100 [100,200) org 200 [200,204) abs 110 abs 120 [20c,308) armrel "
        "[318,4a0)",
        true},
       {"a mismatch drops the entries compared so far",
        {{0x204, 23}, {0x20C, other}, {0x208, 23}},
        "[0,100) org 100 [100,200) org 200 [200,204) abs 110 abs 120 [20c,300) [310,4a0)",
        false}});
}

TEST(ElfWalkTest, X86CallsAndJumps) {
  Elf32File f = StandardX86();
  // Target 0x105 + 0x0B = 0x110; the operand covers [101,105), leaving the opcode as a one-byte
  // run.
  f.Put(0x100, {0xE8, 0x0B, 0, 0, 0});              // call 0x110
  // 0x115 + 0x7FFFFFFF lies past the segment's memory, so this call stays bytes.
  f.Put(0x110, {0xE8, 0xFF, 0xFF, 0xFF, 0x7F});     // target outside every segment
  f.Put(0x120, {0x0F, 0x8A, 0x10, 0, 0, 0});        // jp: never an operand
  // Displacement -0x10 from the next instruction at 0x12E gives 0x11E; the operand covers
  // [12a,12e).
  f.Put(0x128, {0x0F, 0x84, 0xF0, 0xFF, 0xFF, 0xFF});  // jz 0x11e
  // Only three bytes follow the E8 before .text ends at 0x140, too few for a 32-bit operand.
  f.Put(0x13C, {0xE8, 0, 0, 0});                    // in the last four bytes
  const Bytes file = f.Build();
  const Disassembled d = DisassembleFile(file);
  ASSERT_EQ(d.status, STATUS_OK);
  EXPECT_EQ(d.text, "[0,100) org 100 [100,101) rel 110 [105,12a) rel 11e [12e,200) org 200 [200,4a0)");
  EXPECT_EQ(d.assembled, file);
}

TEST(ElfWalkTest, SecondModelDecodesX86CodeAndLeavesDataAlone) {
  Elf32File f = StandardX86();
  // Marks .text executable; under kSecond only .text yields operands.
  f.Section(kText).sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  // kFirst reads 0B 00 00 00 after the E8 at 0x101 as an operand, 0x106 + 0xB = 0x111; kSecond
  // decodes the whole mov and finds no call.
  f.Put(0x100, {0xB8, 0xE8, 0x0B, 0, 0});       // mov eax, imm32: an E8 inside the immediate
  f.Put(0x105, {0x00, 0xC0, 0x40});              // add al, al; inc eax (a REX byte in 64-bit code)
  // Target 0x10D + 3 = 0x110 under both models.
  f.Put(0x108, {0xE8, 0x03, 0, 0, 0});           // call 0x110
  // Only kSecond sees this: -0x10 from the end at 0x113 gives 0x103, operand [10f,113).
  f.Put(0x10D, {0xC7, 0xF8, 0xF0, 0xFF, 0xFF, 0xFF});  // xbegin 0x103
  // Under kFirst, 0x209 - 0x109 = 0x100 gives rel 100 in .data; kSecond leaves data as bytes.
  f.Put(0x204, {0xE8, 0xF7, 0xFE, 0xFF, 0xFF});   // an E8 in data, never an operand
  const Bytes file = f.Build();
  struct Case {
    ProgramModel model;
    const char* program;
  } cases[] = {
      {ProgramModel::kFirst,
       "[0,100) org 100 [100,102) rel 111 [106,109) rel 110 [10d,200) org 200 [200,205) rel 100 "
       "[209,4a0)"},
      {ProgramModel::kSecond,
       "[0,100) org 100 [100,109) rel 110 [10d,10f) rel 103 [113,200) org 200 [200,4a0)"},
  };
  for (const Case& c : cases) {
    const Disassembled d = DisassembleFile(file, c.model);
    ASSERT_EQ(d.status, STATUS_OK);
    EXPECT_EQ(d.text, c.program) << static_cast<int>(c.model);
    EXPECT_EQ(d.assembled, file) << static_cast<int>(c.model);
  }
}

TEST(ElfWalkTest, AddressesWinOverOperands) {
  Elf32File f = StandardX86();
  // A call whose operand is exactly the address at 0x208 ...
  f.Put(0x207, {0xE8});
  // The E8 at 0x207 would take [208,20c), exactly the relocated address, as its operand; the abs
  // label is kept and the E8 stays a byte.
  f.Put32(0x208, 0x110);
  // ... and one whose operand would run into the address at 0x210.
  f.Put(0x20D, {0xE8, 0x10, 0});
  f.Put32(0x210, 0x20000);
  f.AddRel(kRel, 0x208, 8);
  f.AddRel(kRel, 0x210, 8);
  const Bytes file = f.Build();
  const Disassembled d = DisassembleFile(file);
  ASSERT_EQ(d.status, STATUS_OK);
  EXPECT_EQ(d.text,
            "[0,100) org 100 [100,200) org 200 [200,208) abs 110 [20c,210) abs 20000 [214,300) "
            "elfrel [310,4a0)");
  EXPECT_EQ(d.assembled, file);
}

TEST(ElfWalkTest, AddressesInSectionsWithoutLabels) {
  // A section of the given type covers .data and comes before it in the table
  // (five sections: the file ends at 0x4c8).
  const char* passed_over = "[0,100) org 100 [100,200) org 200 [200,300) elfrel [308,4c8)";
  // Inserting the copy at index kData puts it before .data, giving five sections whose table ends
  // at 0x400 + 5 * 40 = 0x4c8; the REL entry was added first, so the marker covers [300,308).
  struct Case {
    uint32_t type;
    const char* program;
    bool reproduced;
  } cases[] = {
      // The address is passed over, so .data is walked as plain bytes and the
      // regenerated table misses its entry.
      {SHT_NOBITS, passed_over, false},
      {SHT_INIT_ARRAY, passed_over, false},
      {SHT_FINI_ARRAY, passed_over, false},
      // Any other type leaves the address for the PROGBITS walk.
      {SHT_DYNAMIC, "[0,100) org 100 [100,200) org 200 [200,204) abs 110 [208,300) elfrel [308,4c8)",
       true},
  };
  for (const Case& c : cases) {
    Elf32File f = StandardX86();
    f.Put32(0x204, 0x110);
    f.AddRel(kRel, 0x204, 8);
    Elf32_Shdr overlay = f.Section(kData);
    overlay.sh_type = c.type;
    f.sections.insert(f.sections.begin() + kData, overlay);
    const Bytes file = f.Build();
    // A passed-over address does not fail the build, unlike the one in
    // UnconsumedAddressFailsTheBuild.
    const Disassembled d = DisassembleFile(file);
    ASSERT_EQ(d.status, STATUS_OK) << c.type;
    EXPECT_EQ(d.text, c.program) << c.type;
    EXPECT_EQ(d.assembled == file, c.reproduced) << c.type;
  }
}

TEST(ElfWalkTest, UnconsumedAddressFailsTheBuild) {
  // The address lies in the REL section itself, which the walk never labels.
  Elf32File f = StandardX86();
  // 0x304 lies inside the REL section at [300,308), so no label takes the address and
  // ParseDetectedExecutable returns STATUS_DISASSEMBLY_FAILED instead of a program.
  f.AddRel(kRel, 0x304, 8);
  EXPECT_EQ(DisassembleFile(f.Build()).status, STATUS_DISASSEMBLY_FAILED);
}

TEST(ElfWalkTest, NoProgbitsMeansNoOrigin) {
  // Without a PROGBITS section nothing gets an origin, the call at 0x100 gets no label, and the
  // SHT_DYNAMIC section makes no table: the program is one run over the whole file.
  Elf32File f = StandardX86();
  f.Section(kText).sh_type = SHT_NOTE;
  f.Section(kData).sh_type = SHT_NOBITS;
  f.Section(kRel).sh_type = SHT_DYNAMIC;
  f.Put(0x100, {0xE8, 0x0B, 0, 0, 0});
  const Bytes file = f.Build();
  const Disassembled d = DisassembleFile(file);
  ASSERT_EQ(d.status, STATUS_OK);
  EXPECT_EQ(d.text, "[0,4a0)");
  EXPECT_EQ(d.assembled, file);
}

TEST(ElfWalkTest, X64HasOperandsButNoAddresses) {
  Elf64File f = StandardX64();
  // Target 0x106 + 0xA = 0x110; the operand covers [102,106).
  f.Put(0x100, {0xFF, 0x15, 0x0A, 0, 0, 0});        // call [rip + 0xa] -> 0x110
  // Target 0x117 + 0xE9 = 0x200; the operand covers [113,117).
  f.Put(0x110, {0x48, 0x8D, 0x05, 0xE9, 0, 0, 0});  // lea rax, [rip + 0xe9] -> 0x200
  f.Put(0x120, {0x0F, 0x8B, 0, 0, 0, 0});           // jnp: never an operand
  f.Put32(0x204, 0x110);
  // In ELF64, r_info 8 is R_X86_64_RELATIVE with symbol 0, yet .data and the REL section stay
  // bytes: this disassembler makes no abs labels and no table marker.
  f.AddRel(kRel, 0x204, 8);
  const Bytes file = f.Build();
  const Disassembled d = DisassembleFile(file);
  ASSERT_EQ(d.status, STATUS_OK);
  EXPECT_EQ(d.text, "[0,100) org 100 [100,102) rel 110 [106,113) rel 200 [117,200) org 200 [200,500)");
  EXPECT_EQ(d.assembled, file);
}

TEST(ElfWalkTest, ArmAndThumbBranches) {
  Elf32File f = StandardArm();
  // The two-byte Thumb branch at 0x100 targets itself, hence label 100; the scan then moves to
  // 0x102 and steps by four: 0x102, 0x106, 0x10A, 0x10E.
  f.Put(0x100, {0xFE, 0xE7});              // b . (Thumb); the scan is aligned after it
  // 0x104 is off that grid, so this word stays inside the run [102,10e).
  f.Put(0x104, {0xFE, 0xFF, 0xFF, 0xEA});  // b . (ARM), off the scan's 4-byte grid
  // On the grid, so it becomes a label to itself, 0x10E, covering [10e,112).
  f.Put(0x10E, {0xFE, 0xFF, 0xFF, 0xEA});  // b . (ARM), on it
  // Target 0x120 + 4 = 0x124; the whole four-byte instruction [120,124) is the operand.
  f.Put(0x120, {0x00, 0xF0, 0x00, 0xF8});  // bl .+4 (Thumb-2)
  const Bytes file = f.Build();
  const Disassembled d = DisassembleFile(file);
  ASSERT_EQ(d.status, STATUS_OK);
  EXPECT_EQ(d.text,
            "[0,100) org 100 arm201c 100 [102,10e) arm30ea 10e [112,120) arm44f7 124 [124,200) "
            "org 200 [200,4a0)");
  EXPECT_EQ(d.assembled, file);
}

}  // namespace
}  // namespace qcpatch
