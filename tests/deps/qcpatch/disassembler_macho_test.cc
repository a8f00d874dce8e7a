// The Mach-O disassembler on small hand-built images: header checks and their
// reasons, the rebase to the lowest recorded segment, which sections count as
// code, the scan's target rule and the file walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_macho.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCode = 0x80000400;  // regular, pure and some instructions
constexpr uint32_t kData = 0;

struct Sect {
  uint64_t addr;
  uint64_t size;
  uint32_t offset;
  uint32_t flags;
};

struct Segment {
  uint64_t vmaddr;
  uint64_t vmsize;
  uint64_t fileoff;
  uint64_t filesize;
  std::vector<Sect> sections;
  int cmd = -1;      // -1: the image's own segment command
  int cmdsize = -1;  // -1: exactly the command and its sections
};

// A Mach-O image: a zero page without sections, __TEXT (vm 0x1000, file 0,
// 0x2000 bytes) with __text (0x1400, file 0x400, 0x200 bytes) and a __const
// data section (0x1800, file 0x800), and __DATA (vm 0x3000, file 0x2000, 0x800
// bytes) with one data section. The file has 0x100 bytes after the image.
struct MachoFile {
  bool is64 = true;
  uint32_t magic = 0;  // 0: the one of the word size
  uint32_t cputype = 0;
  uint32_t filetype = 2;
  int ncmds = -1;  // -1: the commands below
  std::vector<Segment> segments = {
      {0, 0x1000, 0, 0, {}},
      {0x1000, 0x2000, 0, 0x2000, {{0x1400, 0x200, 0x400, kCode}, {0x1800, 0x100, 0x800, kData}}},
      {0x3000, 0x1000, 0x2000, 0x800, {{0x3000, 0x100, 0x2000, kData}}},
  };
  std::vector<Bytes> other_commands;  // written after the segments
  Bytes body = Bytes(0x2900, 0x90);

  static MachoFile Thin32() {
    MachoFile f;
    f.is64 = false;
    return f;
  }

  void Put(size_t at, const Bytes& bytes) { std::memcpy(&body[at], bytes.data(), bytes.size()); }

  Bytes Build() const {
    // Room for the commands even when the file is cut shorter.
    Bytes out = body;
    out.resize(std::max<size_t>(out.size(), 0x1000));
    auto put32 = [&](size_t at, uint64_t v) {
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put64 = [&](size_t at, uint64_t v) {
      put32(at, v);
      put32(at + 4, v >> 32);
    };
    auto put_word = [&](size_t at, uint64_t v) { is64 ? put64(at, v) : put32(at, v); };
    put32(0, magic != 0 ? magic : is64 ? 0xFEEDFACF : 0xFEEDFACE);
    put32(4, cputype != 0 ? cputype : is64 ? 0x01000007 : 7);
    put32(8, 3);
    put32(12, filetype);
    put32(16, ncmds >= 0 ? ncmds : segments.size() + other_commands.size());
    size_t at = is64 ? 32 : 28;
    const size_t fields = is64 ? 8 : 4;  // size of vmaddr and the like
    const size_t command_size = is64 ? 72 : 56;
    const size_t section_size = is64 ? 80 : 68;
    for (const Segment& s : segments) {
      std::memset(&out[at], 0, command_size + section_size * s.sections.size());
      put32(at, s.cmd >= 0 ? s.cmd : is64 ? 0x19 : 0x1);
      put32(at + 4, s.cmdsize >= 0 ? s.cmdsize : command_size + section_size * s.sections.size());
      put_word(at + 24, s.vmaddr);
      put_word(at + 24 + fields, s.vmsize);
      put_word(at + 24 + 2 * fields, s.fileoff);
      put_word(at + 24 + 3 * fields, s.filesize);
      put32(at + 24 + 4 * fields + 8, s.sections.size());
      size_t section = at + command_size;
      for (const Sect& c : s.sections) {
        put_word(section + 32, c.addr);
        put_word(section + 32 + fields, c.size);
        put32(section + 32 + 2 * fields, c.offset);
        put32(section + 32 + 2 * fields + 16, c.flags);
        section += section_size;
      }
      at += s.cmdsize >= 0 && s.sections.empty() ? s.cmdsize
                                                  : command_size + section_size * s.sections.size();
    }
    for (const Bytes& c : other_commands) {
      std::memcpy(&out[at], c.data(), c.size());
      at += c.size();
    }
    out.resize(body.size());
    return out;
  }
};

std::string ReadHeaderReason(const Bytes& image) {
  DisassemblerMacho d(image.data(), image.size());
  if (d.ReadHeader()) return "";
  return d.failure_message();
}

TEST(MachoDisassemblerTest, HeaderChecksFailWithTheirReasons) {
  struct Case {
    const char* name;
    std::function<void(MachoFile*)> change;
    const char* reason;  // "" for success
  };
  const Case cases[] = {
      {"as built", [](MachoFile*) {}, ""},
      {"31 bytes", [](MachoFile* f) { f->body.resize(31); }, "Too small"},
      {"big-endian magic", [](MachoFile* f) { f->magic = 0xCEFAEDFE; }, "Unknown magic type"},
      {"universal magic", [](MachoFile* f) { f->magic = 0xBEBAFECA; }, "Unknown magic type"},
      {"64-bit header with the x86 cpu", [](MachoFile* f) { f->cputype = 7; },
       "unsupported cpu type"},
      {"arm64", [](MachoFile* f) { f->cputype = 0x0100000C; }, "unsupported cpu type"},
      {"object file", [](MachoFile* f) { f->filetype = 1; }, "Unsupported filetype in header"},
      {"core file", [](MachoFile* f) { f->filetype = 4; }, "Unsupported filetype in header"},
      {"dynamic linker", [](MachoFile* f) { f->filetype = 5; }, ""},
      {"library", [](MachoFile* f) { f->filetype = 6; }, ""},
      {"bundle", [](MachoFile* f) { f->filetype = 8; }, ""},
      {"more commands than written", [](MachoFile* f) { f->ncmds = 4; },
       "file to small in load commands"},
      {"an ignored command of size 0, repeated",
       [](MachoFile* f) {
         f->other_commands.push_back(Bytes(8, 0));
         f->ncmds = 0x7FFFFFFF;
       },
       ""},
      {"command reaching past the end",
       [](MachoFile* f) {
         Bytes c(16, 0);
         c[0] = 0x2;                                 // LC_SYMTAB
         c[4] = 0x00, c[5] = 0x30;                   // cmdsize 0x3000
         f->other_commands.push_back(c);
       },
       "file to small in load commands"},
      {"32-bit segment in a 64-bit image", [](MachoFile* f) { f->segments[0].cmd = 0x1; },
       "LC_SEGMENT not supported"},
      {"short 64-bit segment", [](MachoFile* f) { f->segments[0].cmdsize = 64; },
       "bad LC_SEGMENT_64"},
      {"zero page of 2^32 bytes", [](MachoFile* f) { f->segments[0].vmsize = 0x100000000; }, ""},
      {"vmsize above 32 bits", [](MachoFile* f) { f->segments[2].vmsize = 0x100000000; },
       "overflow"},
      {"fileoff above 32 bits", [](MachoFile* f) { f->segments[2].fileoff = 0x100000000; },
       "overflow"},
      {"usual executable base 2^32",
       [](MachoFile* f) {
         f->segments[0].vmsize = 0x100000000;
         for (size_t i = 1; i < 3; ++i) {
           f->segments[i].vmaddr += 0x100000000;
           for (Sect& c : f->segments[i].sections) c.addr += 0x100000000;
         }
       },
       "overflow"},
      {"data segment far above the code",
       [](MachoFile* f) {
         f->segments[2].vmaddr = 0x100000000;
         f->segments[2].sections[0].addr = 0x100000000;
       },
       "overflow"},
      {"segment past the file", [](MachoFile* f) { f->segments[2].filesize = 0x901; },
       "segment too large"},
      {"segment up to the end of the file", [](MachoFile* f) { f->segments[2].filesize = 0x900; },
       ""},
      {"command too short for its sections",
       [](MachoFile* f) { f->segments[1].cmdsize = 72 + 80 + 79; }, "sections too small"},
      {"code below its segment", [](MachoFile* f) { f->segments[1].sections[0].addr = 0xFFF; },
       "section larger than segment"},
      {"code beyond its segment", [](MachoFile* f) { f->segments[1].sections[0].size = 0x1C01; },
       "section larger than segment"},
      {"code reaching the segment's end", [](MachoFile* f) { f->segments[1].sections[0].size = 0x1C00; },
       ""},
      {"data beyond its segment is not checked",
       [](MachoFile* f) { f->segments[1].sections[1].addr = 0x10; }, ""},
      {"code bytes past the file", [](MachoFile* f) { f->segments[1].sections[0].offset = 0x2800; },
       "section outside file"},
      {"code size above 32 bits", [](MachoFile* f) { f->segments[1].sections[0].size = 0x100000000; },
       "overflow"},
      {"only data sections", [](MachoFile* f) { f->segments[1].sections[0].flags = kData; },
       "Resource-only executables are not yet supported"},
      {"pure instructions of zero-fill type",
       [](MachoFile* f) { f->segments[1].sections[0].flags = 0x80000001; },
       "Resource-only executables are not yet supported"},
      {"regular without the pure-instructions bit",
       [](MachoFile* f) { f->segments[1].sections[0].flags = 0x00000400; },
       "Resource-only executables are not yet supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachoFile f;
    c.change(&f);
    EXPECT_EQ(ReadHeaderReason(f.Build()), c.reason);
  }
}

TEST(MachoDisassemblerTest, ThirtyTwoBitHeaderChecks) {
  struct Case {
    const char* name;
    std::function<void(MachoFile*)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"as built", [](MachoFile*) {}, ""},
      {"32-bit header with the x86-64 cpu", [](MachoFile* f) { f->cputype = 0x01000007; },
       "unsupported cpu type"},
      {"64-bit segment in a 32-bit image", [](MachoFile* f) { f->segments[1].cmd = 0x19; },
       "LC_SEGMENT_64 not supported"},
      {"short segment", [](MachoFile* f) { f->segments[0].cmdsize = 52; }, "bad LC_SEGMENT"},
      // A 32-bit segment is checked against the file even without sections.
      {"zero page with file bytes past the end",
       [](MachoFile* f) { f->segments[0].filesize = 0x2901; }, "segment too large"},
      {"command too short for its sections",
       [](MachoFile* f) { f->segments[2].cmdsize = 56 + 67; }, "sections too small"},
      {"code beyond its segment", [](MachoFile* f) { f->segments[1].sections[0].size = 0x1C01; },
       "section larger than segment"},
      {"segment reaching past 2^32 after the rebase",
       [](MachoFile* f) {
         f->segments[2].vmaddr = 0xFFFFF800;
         f->segments[2].sections[0].addr = 0xFFFFF800;
       },
       "overflow"},
      {"only data sections", [](MachoFile* f) { f->segments[1].sections[0].flags = kData; },
       "Resource-only executables are not yet supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachoFile f = MachoFile::Thin32();
    c.change(&f);
    EXPECT_EQ(ReadHeaderReason(f.Build()), c.reason);
  }
}

// The 64-bit zero page has no sections and so no part in the rebase; the
// 32-bit one is recorded and keeps the addresses where they are.
TEST(MachoDisassemblerTest, RebaseToTheLowestRecordedSegment) {
  for (bool is64 : {true, false}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    MachoFile f = is64 ? MachoFile() : MachoFile::Thin32();
    const Bytes image = f.Build();
    DisassemblerMacho d(image.data(), image.size());
    ASSERT_TRUE(d.ReadHeader()) << d.failure_message();
    EXPECT_EQ(d.failure_message(), nullptr);
    EXPECT_EQ(d.Kind(), is64 ? EXE_MACHO_X64 : EXE_MACHO_X86);
    EXPECT_EQ(d.length(), 0x2800u);  // the trailing 0x100 bytes are not part of it
    const uint64_t shift = is64 ? 0x1000 : 0;
    ASSERT_EQ(d.segments().size(), is64 ? 2u : 3u);
    EXPECT_EQ(d.segments().back().vmaddr, 0x3000 - shift);
    ASSERT_EQ(d.code_sections().size(), 1u);
    EXPECT_EQ(d.code_sections()[0].addr, 0x1400 - shift);
    EXPECT_EQ(d.FileOffsetToRva(0x400), 0x1400 - shift);
    EXPECT_EQ(d.FileOffsetToRva(0x2010), 0x3010 - shift);
    EXPECT_EQ(d.FileOffsetToRva(0x2800), 0u);  // in no segment

    ExecutableKind kind = EXE_UNKNOWN;
    uint64_t length = 0;
    EXPECT_EQ(DetectExecutableKind(image.data(), image.size(), &kind, &length), STATUS_OK);
    EXPECT_EQ(kind, d.Kind());
    EXPECT_EQ(length, 0x2800u);
  }
}

struct Built {
  std::vector<uint32_t> rel32;
  std::vector<uint32_t> origins;        // rvas of the ORIGIN instructions
  std::vector<uint32_t> rel32_targets;  // of the REL32 instructions
  Bytes assembled;
};

Built Disassemble(const Bytes& image) {
  Built out;
  DisassemblerMacho d(image.data(), image.size());
  EXPECT_TRUE(d.ReadHeader()) << d.failure_message();
  AsmProgram program(d.Kind());
  EXPECT_TRUE(d.BuildProgram(&program));
  out.rel32 = d.rel32_locations();
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    if (program.instruction(i).op == ASM_ORIGIN) out.origins.push_back(program.instruction(i).rva);
    if (program.instruction(i).op == ASM_REL32)
      out.rel32_targets.push_back(program.instruction(i).label->rva);
  }
  std::unique_ptr<EncodedProgram> encoded = program.Encode();
  EXPECT_NE(encoded, nullptr);
  ByteSink sink;
  if (encoded != nullptr) {
    EXPECT_TRUE(encoded->Assemble(&sink));
  }
  out.assembled.assign(sink.Data(), sink.Data() + sink.Length());
  return out;
}

Bytes Call(uint8_t opcode, int32_t displacement) {
  Bytes b = {opcode};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(displacement >> (8 * i)));
  return b;
}

// Second code section: __stubs-like code in __DATA at 0x3400 (file 0x2400).
MachoFile WithSecondCodeSection(bool is64) {
  MachoFile f = is64 ? MachoFile() : MachoFile::Thin32();
  f.segments[2].sections.push_back({0x3400, 0x40, 0x2400, kCode});
  return f;
}

TEST(MachoDisassemblerTest, ScanAcceptsTargetsInsideAnyCodeSection) {
  for (bool is64 : {true, false}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    MachoFile f = WithSecondCodeSection(is64);
    const uint32_t text = is64 ? 0x400 : 0x1400;  // rva of __text
    const uint32_t stubs = is64 ? 0x2400 : 0x3400;
    // file 0x400: call __text+0x100 (own section)
    f.Put(0x400, Call(0xE8, 0x100 - 5));
    // file 0x405: jmp into the second code section
    f.Put(0x405, Call(0xE9, static_cast<int32_t>(stubs - (text + 0x405 - 0x400 + 5))));
    // file 0x40A: call into __const (data): not an operand, so the next bytes
    // are scanned from 0x40B on (its 90 90 filler holds nothing).
    f.Put(0x40A, Call(0xE8, static_cast<int32_t>(text + 0x400 - (text + 0x0A + 5))));
    // file 0x410: je to the last byte of the second code section
    f.Put(0x410, {0x0F, 0x84});
    f.Put(0x411, Call(0x84, static_cast<int32_t>(stubs + 0x3F - (text + 0x16))));
    // file 0x420: jp and jnp are never operands, even with a good target.
    f.Put(0x420, {0x0F, 0x8A, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x8B, 0x00, 0x00, 0x00, 0x00});
    // file 0x430: call [rip+disp] into __text; only x86-64 knows the form.
    f.Put(0x430, {0xFF, 0x15, 0x00, 0x00, 0x00, 0x00});
    // file 0x440: lea rax, [rip+0] lands in __text; mov rcx, [rip-0x40] too.
    f.Put(0x440, {0x48, 0x8D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x49, 0x8B, 0x0D, 0xC0, 0xFF, 0xFF, 0xFF});
    // file 0x450: call one byte past the end of __text.
    f.Put(0x450, Call(0xE8, static_cast<int32_t>(text + 0x200 - (text + 0x55))));
    // file 0x5FC: E8 with only three bytes left in __text is no candidate,
    // although the next byte would complete a target inside it.
    f.Put(0x5FC, {0xE8, 0x00, 0xFF, 0xFF});
    f.body[0x600] = 0xFF;
    // Second section: a call back into __text.
    f.Put(0x2400, Call(0xE8, static_cast<int32_t>(text - (stubs + 5))));

    const Bytes image = f.Build();
    const Built built = Disassemble(image);
    std::vector<uint32_t> expected = {text + 0x01, text + 0x06, text + 0x12};
    if (is64) {
      expected.insert(expected.end(), {text + 0x32, text + 0x43, text + 0x4A});
    }
    expected.push_back(stubs + 1);
    EXPECT_EQ(built.rel32, expected);
    EXPECT_EQ(built.origins, (std::vector<uint32_t>{text, stubs}));
    EXPECT_EQ(built.assembled, Bytes(image.begin(), image.begin() + 0x2800));
  }
}

// Sections sorted by address need not be sorted in the file: the walk takes
// the first in address order at or after its position, so a code section that
// lies earlier in the file but higher in memory becomes plain bytes.
TEST(MachoDisassemblerTest, WalkFollowsAddressOrder) {
  MachoFile f;
  // A second code section in __TEXT: higher address, lower file offset.
  f.segments[1].sections.push_back({0x1A00, 0x80, 0x300, kCode});
  f.Put(0x400, Call(0xE8, 0x10));                  // in __text: to __text
  f.Put(0x300, Call(0xE8, 0x400 - 0x305 + 0x20));  // in the other: to __text
  f.segments[1].sections.push_back({0x1500, 0, 0x380, kCode});  // empty, never a region
  const Bytes image = f.Build();
  const Built built = Disassemble(image);
  EXPECT_EQ(built.assembled, Bytes(image.begin(), image.begin() + 0x2800));

  // Only __text is a region; the other section's call stays bytes although
  // the scan found it.
  EXPECT_EQ(built.origins, (std::vector<uint32_t>{0x400}));
  EXPECT_EQ(built.rel32_targets, (std::vector<uint32_t>{0x415}));
  EXPECT_EQ(built.rel32, (std::vector<uint32_t>{0x301, 0x401}));
}

// Operand rvas count from the segment that holds the section's first byte,
// not from the section's own address.
TEST(MachoDisassemblerTest, OperandRvasComeFromTheSegmentMap) {
  MachoFile f;
  f.segments[1].sections[0].addr = 0x1300;  // the file bytes map to 0x1400
  f.Put(0x400, Call(0xE8, 0));               // target rva 0x405 (rebased)
  const Built built = Disassemble(f.Build());
  EXPECT_EQ(built.rel32, (std::vector<uint32_t>{0x401}));
}

TEST(MachoDisassemblerTest, DetectionTakesMachoLastAndParses) {
  MachoFile f = WithSecondCodeSection(false);
  f.Put(0x400, Call(0xE8, 0x10));
  const Bytes image = f.Build();
  std::unique_ptr<AsmProgram> program;
  ASSERT_EQ(ParseDetectedExecutable(image.data(), image.size(), &program), STATUS_OK);
  EXPECT_EQ(program->kind(), EXE_MACHO_X86);
  EXPECT_EQ(program->image_base(), 0u);
  EXPECT_TRUE(program->abs32_labels().empty());
  ASSERT_EQ(program->rel32_labels().size(), 1u);
  EXPECT_EQ(program->rel32_labels().begin()->second->index, 0);

  DisassemblerMacho unread(image.data(), image.size());
  AsmProgram empty(EXE_MACHO_X86);
  EXPECT_FALSE(unread.BuildProgram(&empty));
  EXPECT_STREQ(unread.failure_message(), "uninitialized");
}

}  // namespace
}  // namespace qcpatch
