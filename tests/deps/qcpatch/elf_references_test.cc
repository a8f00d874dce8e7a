// The second model's ELF disassembler on small hand-built x86-64 and AArch64
// files: which places become references of which kind, and that moving a
// function (which changes every displacement, pointer and relocation that
// reaches across it) costs the second format's element difference only the
// bytes that were inserted, where the first format pays for every changed
// reference.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>
#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

struct Section {
  uint32_t type;
  uint64_t flags;
  uint64_t addr;  // also the file offset
  Bytes bytes;
  uint64_t entsize = 0;
};

// An ELF64 file whose sections sit at file offset == address, one loadable
// segment over all of them, the section header table at the end.
Bytes BuildElf64(uint16_t machine, const std::vector<Section>& sections) {
  uint64_t end = 0x1000;
  for (const Section& s : sections) end = std::max<uint64_t>(end, s.addr + s.bytes.size());
  Bytes out(end, 0);
  for (const Section& s : sections) std::memcpy(&out[s.addr], s.bytes.data(), s.bytes.size());
  const uint64_t shoff = out.size();
  std::vector<Elf64_Shdr> headers(1);  // the null section
  for (const Section& s : sections) {
    Elf64_Shdr h{};
    h.sh_type = s.type;
    h.sh_flags = s.flags;
    h.sh_addr = s.addr;
    h.sh_offset = s.addr;
    h.sh_size = s.bytes.size();
    h.sh_entsize = s.entsize;
    headers.push_back(h);
  }
  out.resize(shoff + headers.size() * sizeof(Elf64_Shdr));
  std::memcpy(&out[shoff], headers.data(), headers.size() * sizeof(Elf64_Shdr));

  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_filesz = end;
  load.p_memsz = end;
  std::memcpy(&out[sizeof(Elf64_Ehdr)], &load, sizeof load);
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = machine;
  h.e_version = EV_CURRENT;
  h.e_phoff = sizeof(Elf64_Ehdr);
  h.e_shoff = shoff;
  h.e_ehsize = sizeof(Elf64_Ehdr);
  h.e_phentsize = sizeof(Elf64_Phdr);
  h.e_phnum = 1;
  h.e_shentsize = sizeof(Elf64_Shdr);
  h.e_shnum = static_cast<uint16_t>(headers.size());
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

void Put(Bytes* out, std::initializer_list<uint8_t> bytes) { out->insert(out->end(), bytes); }

void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Put64(Bytes* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// x86: an opcode whose rel32/disp32 follows, to target, with imm bytes after it.
void PutRelative(Bytes* code, uint64_t base, std::initializer_list<uint8_t> opcode,
                 uint64_t target, std::initializer_list<uint8_t> imm = {}) {
  Put(code, opcode);
  const uint64_t end = base + code->size() + 4 + imm.size();
  Put32(code, static_cast<uint32_t>(target - end));
  Put(code, imm);
}

// The pointers of .data.rel.ro and the RELA entries that relocate them: slots
// 0 and 8 hold their address, slot 16 holds zero (the address is only in the
// entry), slot 24 belongs to a symbol (not a relative entry).
void PutPointers(uint64_t data, uint64_t f0, uint64_t f1, uint32_t relative_type,
                 Bytes* pointers, Bytes* rela) {
  Put64(pointers, f0);
  Put64(pointers, f1);
  Put64(pointers, 0);
  Put64(pointers, 0);
  const uint64_t entries[][3] = {{data, relative_type, f0},
                                 {data + 8, relative_type, f1},
                                 {data + 16, relative_type, f1 + 4},
                                 {data + 24, (uint64_t{1} << 32) | 6, 0}};
  for (const auto& e : entries) {
    Put64(rela, e[0]);
    Put64(rela, e[1]);
    Put64(rela, e[2]);
  }
}

constexpr uint64_t kText = 0x1000;
constexpr uint64_t kF1 = 0x9000;  // before the shift
constexpr uint64_t kData = 0xB000;
constexpr uint64_t kRela = 0xC000;

// Where the moved code starts: f1, then 64 small functions (16 bytes each),
// of which the last 32 move by another `extra` bytes in a new version.
struct Layout {
  uint64_t shift;
  uint64_t extra;

  uint64_t f1() const { return kF1 + shift; }
  uint64_t data() const { return kData + shift; }
  uint64_t rela() const { return kRela + shift; }
  uint64_t Function(int k) const { return f1() + 0x40 + 16 * k + (k >= 32 ? extra : 0); }
  // The first copy of the calling code calls f1; the others a function each,
  // in an order that no simple pattern predicts.
  uint64_t Callee(int copy) const { return copy == 0 ? f1() : Function((copy * 37) % 64); }
};

// Pads code to the moved functions and appends them: each returns at once.
void PutFunctions(const Layout& layout, uint64_t base, const Bytes& body, size_t align,
                  Bytes* code) {
  code->insert(code->end(), body.begin(), body.end());
  for (int k = 0; k < 64; ++k) {
    while (base + code->size() < layout.Function(k)) {
      const size_t at = code->size();
      code->resize(at + align, 0);  // a distinct filler: not code
    }
    const size_t at = code->size();
    code->insert(code->end(), body.end() - align, body.end());  // the body's return
    code->resize(at + 16, 0);
  }
}

// f0 at kText refers to the moved functions and to the pointers, `copies`
// times over; `shift` bytes inserted before f1 move f1, the functions after
// it, the pointers and the relocation table.
Bytes X64File(const Layout& layout, int copies = 1) {
  const uint64_t f1 = layout.f1();
  const uint64_t data = layout.data();
  Bytes code;
  for (int i = 0; i < copies; ++i) {
  PutRelative(&code, kText, {0xE8}, layout.Callee(i));              // call
  PutRelative(&code, kText, {0x48, 0x8B, 0x05}, data + 8);          // mov rax, [rip+]
  PutRelative(&code, kText, {0x4C, 0x8D, 0x0D}, f1);                // lea r9, [rip+]
  PutRelative(&code, kText, {0x80, 0x3D}, data, {0x01});            // cmp byte [rip+], 1
  PutRelative(&code, kText, {0x66, 0x81, 0x3D}, data, {0x34, 0x12});  // cmp word [rip+], imm16
  PutRelative(&code, kText, {0xC7, 0x05}, data + 16, {1, 2, 3, 4});  // mov dword [rip+], imm32
  Put(&code, {0xB8, 0xE8, 0x11, 0x22, 0x33});  // mov eax, imm32: no call inside it
  PutRelative(&code, kText, {0xE9}, f1);       // jmp f1
  }
  code.resize(f1 - kText, 0x90);
  Bytes body;
  PutRelative(&body, f1, {0xE8}, kText);                           // call f0
  PutRelative(&body, f1, {0xF2, 0x0F, 0x10, 0x05}, data + 24);     // movsd xmm0, [rip+]
  PutRelative(&body, f1, {0xC5, 0xF9, 0x6F, 0x05}, data);          // vmovdqa xmm0, [rip+]
  Put(&body, {0xC3});
  PutFunctions(layout, kText, body, 1, &code);
  Bytes pointers;
  Bytes rela;
  PutPointers(data, kText, f1, R_X86_64_RELATIVE, &pointers, &rela);
  return BuildElf64(EM_X86_64, {{SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kText, code},
                                {SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, data, pointers},
                                {SHT_RELA, SHF_ALLOC, layout.rela(), rela, 24}});
}

uint32_t Field(uint64_t value, unsigned bits, unsigned at) {
  return static_cast<uint32_t>(value & ((uint64_t{1} << bits) - 1)) << at;
}

// AArch64: each instruction built from its encoding and the distance to its
// target.
Bytes Aarch64File(const Layout& layout, int copies = 1) {
  const uint64_t f1 = layout.f1();
  const uint64_t data = layout.data();
  Bytes code;
  auto pc = [&] { return kText + code.size(); };
  auto words = [&](uint64_t target) { return (target - pc()) >> 2; };
  auto page = [](uint64_t a) { return a >> 12; };
  uint64_t pages = 0;
  for (int i = 0; i < copies; ++i) {
  Put32(&code, 0x94000000 | Field(words(layout.Callee(i)), 26, 0));  // bl
  Put32(&code, 0x54000001 | Field(words(f1), 19, 5));              // b.ne f1
  Put32(&code, 0xB4000000 | Field(words(f1), 19, 5));              // cbz x0, f1
  Put32(&code, 0x37280003 | Field(words(f1), 14, 5));              // tbnz w3, #5, f1
  const uint64_t adr = data - pc();
  Put32(&code, 0x10000001 | Field(adr, 2, 29) | Field(adr >> 2, 19, 5));  // adr x1, data
  pages = page(data + 8) - page(pc());
  Put32(&code, 0x90000010 | Field(pages, 2, 29) | Field(pages >> 2, 19, 5));  // adrp x16
  Put32(&code, 0xF9400211 | Field(((data + 8) & 0xFFF) >> 3, 12, 10));     // ldr x17, [x16, lo12]
  pages = page(f1) - page(pc());
  Put32(&code, 0x90000002 | Field(pages, 2, 29) | Field(pages >> 2, 19, 5));  // adrp x2
  Put32(&code, 0x91000042 | Field(f1 & 0xFFF, 12, 10));                   // add x2, x2, lo12
  Put32(&code, 0x58000003 | Field(words(data + 16), 19, 5));              // ldr x3, literal
  Put32(&code, 0xD65F03C0);                                               // ret
  }
  while (pc() < f1) Put32(&code, 0xD503201F);                             // nop
  Bytes body;
  Put32(&body, 0x94000000 | Field((kText - f1) >> 2, 26, 0));             // bl f0
  pages = page(data) - page(f1 + 4);
  Put32(&body, 0x90000000 | Field(pages, 2, 29) | Field(pages >> 2, 19, 5));  // adrp x0
  Put32(&body, 0x91000000 | Field(data & 0xFFF, 12, 10));                 // add x0, x0, lo12
  Put32(&body, 0xD65F03C0);
  PutFunctions(layout, kText, body, 4, &code);
  Bytes pointers;
  Bytes rela;
  PutPointers(data, kText, f1, R_AARCH64_RELATIVE, &pointers, &rela);
  // Linkers for AArch64 usually leave the places zero: the address is only in
  // the entry.
  std::fill(pointers.begin(), pointers.begin() + 16, 0);
  return BuildElf64(EM_AARCH64, {{SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kText, code},
                                 {SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, data, pointers},
                                 {SHT_RELA, SHF_ALLOC, layout.rela(), rela, 24}});
}

std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// The references of the program in order: "rel T", "rel+N T" (N bytes of
// immediate after the operand), "abs64 T", "a64.K T" (reference type K), with
// the label's rva T.
std::string References(const AsmProgram& program) {
  std::string text;
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    const AsmInstruction& in = program.instruction(i);
    switch (in.op) {
      case ASM_REL32: text += " rel " + Hex(in.label->rva); break;
      case ASM_REL32_TAIL: text += " rel+" + Hex(in.c_op) + " " + Hex(in.label->rva); break;
      case ASM_ABS64: text += " abs64 " + Hex(in.label->rva); break;
      case ASM_AARCH64: text += " a64." + Hex(in.c_op) + " " + Hex(in.label->rva); break;
      case ASM_ABS32:
      case ASM_REL32ARM: text += " ?"; break;
      default: break;
    }
  }
  return text.empty() ? text : text.substr(1);
}

struct ModelCase {
  const char* name;
  Bytes file;
  ExecutableKind kind;
  std::string references;
};

TEST(ElfReferencesTest, EveryDecodedReferenceOfTheSecondModel) {
  const ModelCase cases[] = {
      {"x86-64", X64File(Layout{0, 0}), EXE_ELF_64_X64,
       // Code: call, mov, lea, the three immediates after a RIP operand, jmp
       // (the E8 inside mov eax's immediate is no call), then f1's call and
       // its SSE and VEX loads. Pointers: the two places that hold their
       // address. Table: the three relative entries, place and address each,
       // and the symbol's entry, whose place alone is an address.
       "rel 9000 rel b008 rel 9000 rel+1 b000 rel+2 b000 rel+4 b010 rel 9000 rel 1000 "
       "rel b018 rel b000 abs64 1000 abs64 9000 abs64 b000 abs64 1000 abs64 b008 abs64 9000 "
       "abs64 b010 abs64 9004 abs64 b018"},
      {"AArch64", Aarch64File(Layout{0, 0}), EXE_ELF_64_AARCH64,
       // bl, b.ne, cbz, tbnz, adr; adrp+ldr and adrp+add name the full
       // address; the literal load; then f1's bl and adrp+add. The places
       // hold zero, so only the table's entries are addresses.
       "a64.0 9000 a64.1 9000 a64.1 9000 a64.2 9000 a64.3 b000 a64.4 b008 a64.6 b008 "
       "a64.4 9000 a64.5 9000 a64.1 b010 a64.0 1000 a64.4 b000 a64.5 b000 abs64 b000 "
       "abs64 1000 abs64 b008 abs64 9000 abs64 b010 abs64 9004 abs64 b018"},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AsmProgram> program;
    ASSERT_EQ(ParseDetectedExecutable(c.file.data(), c.file.size(), &program,
                                      ProgramModel::kSecond),
              STATUS_OK);
    EXPECT_EQ(program->kind(), c.kind);
    EXPECT_EQ(References(*program), c.references);
    // The program assembles back to the file byte for byte.
    std::unique_ptr<EncodedProgram> encoded = program->Encode();
    ASSERT_NE(encoded, nullptr);
    ByteSink out;
    ASSERT_TRUE(encoded->Assemble(&out));
    EXPECT_TRUE(Bytes(out.Data(), out.Data() + out.Length()) == c.file);
  }
  // The first model knows no AArch64.
  const Bytes aarch64 = Aarch64File(Layout{0, 0});
  std::unique_ptr<AsmProgram> program;
  EXPECT_EQ(ParseDetectedExecutable(aarch64.data(), aarch64.size(), &program),
            STATUS_UNSUPPORTED_EXECUTABLE);
}

struct Made {
  Bytes patch;
  EnsemblePatchStats stats;
};

Made MakePatch(const Bytes& old_file, const Bytes& new_file, EnsemblePatchFormat format) {
  Made made;
  ByteSink sink;
  EXPECT_TRUE(GenerateEnsemblePatch(old_file.data(), old_file.size(), new_file.data(),
                                    new_file.size(), &sink, &made.stats, nullptr, format));
  made.patch.assign(sink.Data(), sink.Data() + sink.Length());
  ByteSink rebuilt;
  EXPECT_EQ(ApplyEnsemblePatch(old_file.data(), old_file.size(), made.patch.data(),
                               made.patch.size(), &rebuilt),
            STATUS_OK);
  EXPECT_TRUE(Bytes(rebuilt.Data(), rebuilt.Data() + rebuilt.Length()) == new_file);
  return made;
}

TEST(ElfReferencesTest, MovingFunctionsCostsTheSecondFormatNothingPerReference) {
  // 0x230 bytes move f1 across the low 12 bits and a page boundary of what
  // it refers to; another 0x40 bytes move half the functions after it again.
  const Layout before{0, 0};
  const Layout after{0x230, 0x40};
  struct Case {
    const char* name;
    Bytes (*file)(const Layout& layout, int copies);
  };
  const Case cases[] = {{"x86-64", &X64File}, {"AArch64", &Aarch64File}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
      // Four times the calling code: four times the references that change.
    const Made second = MakePatch(c.file(before, 150), c.file(after, 150), kEnsemblePatchFormat2);
    const Made second4 = MakePatch(c.file(before, 600), c.file(after, 600), kEnsemblePatchFormat2);
    const Made first = MakePatch(c.file(before, 150), c.file(after, 150), kEnsemblePatchFormat1);
    const Made first4 = MakePatch(c.file(before, 600), c.file(after, 600), kEnsemblePatchFormat1);
    ASSERT_EQ(second4.stats.pairs.size(), 1u);
    EXPECT_TRUE(second4.stats.pairs[0].transformed);
    // The second format's difference holds the inserted bytes and the moved
    // labels; the first format's holds every reference it cannot model, so
    // it grows with their number.
    EXPECT_LT(second.patch.size(), first.patch.size());
    EXPECT_LT(second4.patch.size(), first4.patch.size());
    EXPECT_LT(second4.patch.size() - second.patch.size(), first4.patch.size() - first.patch.size());
  }
}

}  // namespace
}  // namespace qcpatch
