// LZMA2 file container: the reference containers, every failure of the
// unpacker with its log text, hand-made dis_and_diff containers, the producer
// (plain, preprocessed, fallback, universal files) and damaged containers.
#include <qcpatch/lzma_container.h>

#include "containers/container_elements.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/binary_diff.h>
#include <qcpatch/streams.h>

#include "capture_sink.h"
#include "lzma2/lzma2_blob.h"
#include "memory_budget.h"
#include "programs/encoded_program.h"
#include "streams/checksum.h"
#include "test_data.h"
#include "test_files.h"

namespace qcpatch {
namespace {

using qc3test::RandomData;
using qc3test::TextData;

using Bytes = std::vector<uint8_t>;

using qc3test::CaptureSink;

// A temporary directory named for this suite. Its Entries listing lets each test check that a
// failed or finished call left no partial or temporary file behind.
class TempDir : public qc3test::TempDir {
 public:
  TempDir() : qc3test::TempDir("lzma_container_test") {}
  // Runs ls -A over the directory and returns one name per output line. The -A flag includes
  // hidden entries, so a dot-named temporary file would be counted too. Names come back in the
  // order ls sorts them, which expected lists such as {"in", "out"} depend on.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    FILE* p = popen(("ls -A '" + path() + "'").c_str(), "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
      std::string name = buffer;
      // Drops the newline that fgets keeps at the end of each line, so a name must fit the
      // 512-byte buffer to come back whole.
      name.pop_back();
      names.push_back(name);
    }
    pclose(p);
    return names;
  }
};

using qc3test::ReadBytes;

// Truncates any earlier content, so a test can rewrite the same input path between calls without
// leftover bytes.
void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Copies whatever the sink holds at the moment of the call, from Data() for Length() bytes.
Bytes ToBytes(const ByteSink& sink) { return Bytes(sink.Data(), sink.Data() + sink.Length()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Encodes one value with the library's own varint writer, so hand-built containers and sets use
// exactly the encoding the unpacker reads.
Bytes Uv(uint32_t v) {
  ByteSink sink;
  sink.WriteUVarint(v);
  return ToBytes(sink);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Compresses content into one LZMA2 blob. A failure is reported through EXPECT_TRUE, but whatever
// the sink holds is still returned, so the test carries on.
Bytes Blob(const Bytes& content) {
  ByteSink sink;
  EXPECT_TRUE(WriteLzma2Blob(content.data(), content.size(), &sink));
  return ToBytes(sink);
}

// Builds a container by hand: magic, crc and directive as varints, then the compressed body. Crc
// and directive are taken as given and never computed, so tests can build mismatching or unknown
// headers on purpose.
Bytes Container(uint32_t crc, uint32_t directive, const Bytes& body) {
  return Cat({Uv(kLzmaContainerMagic), Uv(crc), Uv(directive), Blob(body)});
}

// The same checksum the container header stores. For an empty input it is 0xFFFFFFFF, as the plain
// empty cases below rely on.
uint32_t Crc(const Bytes& b) { return Checksum(b.data(), b.size()); }

// A serialised stream set holding the given streams.
Bytes SetOf(const std::vector<Bytes>& streams) {
  // Writes the magic and the stream count, then every stream length, then every stream's bytes in
  // the same order. SetOf({}) is therefore just the magic followed by a zero count.
  Bytes out = Cat({Uv(kSetMagic), Uv(static_cast<uint32_t>(streams.size()))});
  for (const Bytes& s : streams) out = Cat({out, Uv(static_cast<uint32_t>(s.size()))});
  for (const Bytes& s : streams) out = Cat({out, s});
  return out;
}

// The serialised ten-stream set of a program that assembles to raw bytes.
Bytes ProgramOf(const Bytes& raw) {
  // The program holds a single copy op of the raw bytes, so assembling it gives back exactly raw,
  // and an empty raw gives an element of zero bytes.
  EncodedProgram program;
  EXPECT_TRUE(program.AddCopy(raw.data(), raw.size()));
  ByteSinkSet streams;
  EXPECT_TRUE(program.WriteTo(&streams));
  ByteSink out;
  EXPECT_TRUE(streams.Serialize(&out));
  return ToBytes(out);
}

// Headerless difference (method 0) from old to new.
Bytes DiffOf(const Bytes& old_bytes, const Bytes& new_bytes) {
  ByteSink out;
  EXPECT_TRUE(GenerateBinaryDiff(old_bytes.data(), old_bytes.size(), new_bytes.data(),
                                 new_bytes.size(), &out, false, 0));
  return ToBytes(out);
}

// Directive, crc and the decompressed body of a container.
struct Opened {
  uint32_t magic = 0;
  uint32_t crc = 0;
  uint32_t directive = 0;
  Bytes body;
};

// Reads the three header varints and decompresses the blob, but does not check the magic or the
// crc. Tests can then compare those fields against what they expect.
Opened Open(const Bytes& container) {
  Opened o;
  ByteSource source(container.data(), container.size());
  EXPECT_TRUE(source.ReadUVarint(&o.magic) && source.ReadUVarint(&o.crc) &&
              source.ReadUVarint(&o.directive));
  ByteSink body;
  EXPECT_TRUE(ReadLzma2Blob(&source, &body));
  o.body = ToBytes(body);
  return o;
}

// --- Small executables ------------------------------------------------------

template <class Ehdr, class Shdr, class Phdr, class Rel>
Bytes MakeElf(uint16_t machine, uint8_t seed, bool unconsumed_address) {
  // Builds a 0x400-byte image with the ELF header and one program header at the start, .text at
  // 0x100, .data at 0x200 and a one-entry REL table at 0x300. Four section headers are appended
  // after the image, and section 0 stays all zero.
  Bytes body(0x400, 0);
  // .text: a few calls and jumps between its own bytes, so there are labels.
  for (size_t i = 0x100; i < 0x140; ++i) body[i] = static_cast<uint8_t>(0x90 + (i * seed) % 7);
  // Writes four 5-byte call or jump sites inside .text; only the one at 0x120 gets the E9 byte.
  for (size_t at : {0x104u, 0x110u, 0x120u, 0x130u}) {
    body[at] = at == 0x120 ? 0xE9 : 0xE8;
    // Each displacement is counted from the end of its 5-byte instruction and aims at 0x100 +
    // seed. For seed 1 at 0x104 this gives 0x101 - 0x109 = -8. Different seeds therefore give
    // different targets, and so different executables.
    const int32_t displacement = static_cast<int32_t>(0x100 + seed) - static_cast<int32_t>(at + 5);
    std::memcpy(&body[at + 1], &displacement, 4);
  }
  // .data: an absolute address of .text, listed in the REL section.
  const uint32_t address = 0x108;
  // Stored in host byte order at 0x204, inside .data (0x200 to 0x21F). The value points into
  // .text.
  std::memcpy(&body[0x204], &address, 4);
  std::vector<Shdr> sections(4);
  // Sets sh_addr equal to sh_offset, so every address in the image is also its file offset. That
  // is why 0x108 and 0x204 can name places in body directly.
  auto section = [](Shdr* s, uint32_t type, uint64_t offset, uint64_t size, uint64_t entsize) {
    s->sh_type = type;
    s->sh_addr = offset;
    s->sh_offset = offset;
    s->sh_size = size;
    s->sh_entsize = entsize;
  };
  section(&sections[1], SHT_PROGBITS, 0x100, 0x40, 0);
  section(&sections[2], SHT_PROGBITS, 0x200, 0x20, 0);
  section(&sections[3], SHT_REL, 0x300, sizeof(Rel), sizeof(Rel));
  Rel rel{};
  // An address inside the REL section itself is never labelled, so the program
  // cannot be built.
  rel.r_offset = unconsumed_address ? 0x304 : 0x204;
  rel.r_info = 8;
  std::memcpy(&body[0x300], &rel, sizeof rel);
  Phdr load{};
  // p_filesz covers the whole 0x400-byte image; p_memsz is set larger than that.
  load.p_type = PT_LOAD;
  load.p_filesz = 0x400;
  load.p_memsz = 0x10000;
  std::memcpy(&body[sizeof(Ehdr)], &load, sizeof load);

  Bytes out = body;
  // The section headers start right after the image, so e_shoff is 0x400 for both ELF classes.
  const size_t shoff = out.size();
  out.resize(shoff + sections.size() * sizeof(Shdr));
  std::memcpy(&out[shoff], sections.data(), sections.size() * sizeof(Shdr));
  Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  // The class is picked from the header type, so one template serves both the 32-bit and the
  // 64-bit layouts.
  h.e_ident[EI_CLASS] = sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? ELFCLASS64 : ELFCLASS32;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = machine;
  h.e_version = EV_CURRENT;
  h.e_phoff = sizeof(Ehdr);
  h.e_shoff = shoff;
  h.e_ehsize = sizeof(Ehdr);
  h.e_phentsize = sizeof(Phdr);
  h.e_phnum = 1;
  h.e_shentsize = sizeof(Shdr);
  h.e_shnum = static_cast<uint16_t>(sections.size());
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

// seed changes the jump targets, so two calls with different seeds give different files;
// unconsumed_address picks the REL entry that cannot be built.
Bytes ElfX86(uint8_t seed = 1, bool unconsumed_address = false) {
  return MakeElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr, Elf32_Rel>(EM_386, seed,
                                                                unconsumed_address);
}
Bytes ElfX64(uint8_t seed = 1) {
  return MakeElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr, Elf64_Rel>(EM_X86_64, seed, false);
}

// Writes big-endian, most significant byte first: 0xCAFEBABE becomes CA FE BA BE.
void PutBe32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct Slice {
  uint32_t offset;
  uint32_t size;
};

// A universal file: CA FE BA BE, the record count, 20-byte records (offset and
// size at +8 and +12), then whatever the caller puts at the offsets.
Bytes Universal(const std::vector<Slice>& records, size_t size) {
  // Zero-filled, so the record fields not set here and any gap between slices stay zero.
  Bytes b(size, 0);
  PutBe32(&b, 0, 0xCAFEBABE);
  PutBe32(&b, 4, static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    // Record i starts at 8 + 20 * i. Record 1, for example, has its offset at byte 36 and its size
    // at byte 40.
    PutBe32(&b, 8 + 20 * i + 8, records[i].offset);
    PutBe32(&b, 8 + 20 * i + 12, records[i].size);
  }
  return b;
}

// Overwrites bytes in place and never grows the buffer, so at + part.size() must fit inside b.
void Put(Bytes* b, size_t at, const Bytes& part) {
  std::copy(part.begin(), part.end(), b->begin() + static_cast<std::ptrdiff_t>(at));
}

// --- Reference containers ---------------------------------------------------

std::string GoldenPath(const std::string& name) {
  return std::string(QC3_TEST_DATA_DIR) + "/golden/files/" + name;
}

// Columns used: f[0] row kind, f[1] case name, f[4] input file, f[6] "ok" or anything else, f[7]
// the expected output file or the expected last error text. Rows with fewer than eight fields, or
// of another kind, are skipped.
TEST(LzmaContainerGoldenTest, EveryContainerRowOfTheManifest) {
  std::ifstream manifest(std::string(QC3_TEST_DATA_DIR) + "/golden/manifest.tsv");
  ASSERT_TRUE(manifest.good());
  std::string row;
  std::getline(manifest, row);  // column names
  int rows = 0;
  while (std::getline(manifest, row)) {
    std::vector<std::string> f;
    std::stringstream fields(row);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() < 8 || (f[0] != "container" && f[0] != "container-bad")) continue;
    SCOPED_TRACE(f[1]);
    ++rows;
    TempDir dir;
    const std::string out = dir.Path("out");
    CaptureSink log;
    const bool ok = UnpackLzmaFile(GoldenPath(f[4]).c_str(), out.c_str());
    if (f[6] == "ok") {
      ASSERT_TRUE(ok) << log.LastError();
      EXPECT_EQ(ReadBytes(out), ReadBytes(GoldenPath(f[7])));
      EXPECT_TRUE(log.At(qclog::LOG_ERROR).empty());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(log.LastError(), f[7]);
      EXPECT_FALSE(Exists(out));
    }
    // On success only "out" may remain, and on failure nothing at all, because the directory held
    // no input to begin with.
    EXPECT_EQ(dir.Entries().size(), ok ? 1u : 0u) << "a temporary file was left behind";
  }
  // Stops a manifest with no container rows from passing without checking anything.
  EXPECT_GT(rows, 0);
}

// --- Unpacking --------------------------------------------------------------

// Two elements "abc" and "defg": the difference sees them back to back.
const Bytes kElements = ToBytes("abcdefg");
// The file wraps the two elements in new bytes at both ends, so the difference has to add a
// leading "x" and a trailing tail around "abcdefg".
const Bytes kUnpacked = ToBytes("xabcdefg, then more");

// Two program elements, then the difference from their assembled bytes placed back to back to
// kUnpacked.
Bytes TwoElementBody() {
  return SetOf({ProgramOf(ToBytes("abc")), ProgramOf(ToBytes("defg")),
                DiffOf(kElements, kUnpacked)});
}

// A ten-stream program set whose only op (9) is outside the op table.
Bytes UnassemblableProgram() {
  // Stream 1 holds a count of one and the op 9; streams 2 to 7 hold zero counts, and streams 8 and
  // 9 are empty. Reading the program therefore succeeds and only assembly fails, which keeps this
  // case apart from "element set too short".
  std::vector<Bytes> streams(10);
  streams[0] = Cat({Uv(0), Uv(0)});
  streams[1] = Cat({Uv(1), Uv(9)});
  for (int i : {2, 3, 4, 5, 6, 7}) streams[i] = Uv(0);
  return SetOf(streams);
}

// Each container is written to disk and unpacked. The full list of ERROR lines must match in
// order, and only "in" may remain afterwards.
TEST(LzmaContainerUnpackTest, FailuresNameTheirCause) {
  const Bytes program = ProgramOf(ToBytes("abc"));
  const Bytes diff = DiffOf(ToBytes("abc"), ToBytes("abcd"));
  const uint32_t crc = Crc(ToBytes("abcd"));
  struct Case {
    const char* what;
    Bytes container;
    std::vector<std::string> errors;  // every ERROR line, in order
  };
  // The cases follow the unpacker's steps in order: file, header, magic, directive, blob, outer
  // set, elements, difference, crc. The last two flip a crc bit on an otherwise valid container,
  // so the crc check runs only after a full rebuild.
  const Case cases[] = {
      {"empty file", {}, {"could not open lzma file"}},
      {"one byte E9", {0xE9}, {"could not read lzma header"}},
      {"header without directive", Cat({Uv(kLzmaContainerMagic), Uv(0)}),
       {"could not read lzma header"}},
      {"other magic", Cat({Uv(kLzmaContainerMagic + 1), Uv(0), Uv(1), Blob({})}),
       {"not lzma file"}},
      {"directive 0", Container(crc, 0, ToBytes("abcd")), {"Unknown preprocessing dirrective"}},
      {"directive 3", Container(crc, 3, ToBytes("abcd")), {"Unknown preprocessing dirrective"}},
      {"no blob", Cat({Uv(kLzmaContainerMagic), Uv(crc), Uv(2)}),
       {"Error read LZMA2 properties", "could not decompress file"}},
      {"blob declares one byte more",
       [] {
         Bytes c = Container(0, 1, ToBytes("abcd"));
         // With crc 0 and directive 1 each taking one varint byte, offset magic + 0 is the crc, +1
         // the directive, +2 the property byte and +3 the first byte of the declared size. Adding
         // one there makes the blob claim one byte more than it holds.
         c[Uv(kLzmaContainerMagic).size() + 3] += 1;  // property byte, then the size
         return c;
       }(),
       {"Error uncompressing data 0", "could not decompress file"}},
      {"outer set malformed", Container(crc, 2, ToBytes("abcd")),
       {"could not init dif_and_dis set"}},
      {"no outer stream", Container(crc, 2, SetOf({})), {"dis_and_diff too small"}},
      {"one outer stream", Container(crc, 2, SetOf({program})), {"dis_and_diff too small"}},
      {"element not a set", Container(crc, 2, SetOf({ToBytes("abc"), diff})),
       {"could not init program_source set"}},
      {"element set too short", Container(crc, 2, SetOf({SetOf({Uv(0)}), diff})),
       {"could not read encoded program"}},
      {"element does not assemble", Container(crc, 2, SetOf({UnassemblableProgram(), diff})),
       {"could not assemble program"}},
      {"difference method 3", Container(crc, 2, SetOf({program, Bytes{3, 4}})),
       {"Invalid compression method", "could not apply diff"}},
      {"difference cut short", Container(crc, 2, SetOf({program, Bytes(diff.begin(), diff.end() - 1)})),
       {"could not apply diff"}},
      {"plain, wrong crc", Container(crc + 1, 1, ToBytes("abcd")), {"crc mismatch"}},
      {"dis_and_diff, wrong crc", Container(crc ^ 0x80000000u, 2, SetOf({program, diff})),
       {"crc mismatch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.Path("in"), c.container);
    CaptureSink log;
    EXPECT_FALSE(UnpackLzmaFile(dir.Path("in").c_str(), dir.Path("out").c_str()));
    EXPECT_EQ(log.At(qclog::LOG_ERROR), c.errors);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in"});
  }
}

// Containers written by an attacker: what they declare is never set aside,
// and the caller's limit (the file's signed size) bounds the file, the
// assembled programs and the compressed body.
TEST(LzmaContainerUnpackTest, HostileSizesFailWithinASmallBudget) {
  // Each case runs under a 64 MiB budget, so a container that declares gigabytes fails without the
  // unpacker reserving that space.
  const Bytes abcd = ToBytes("abcd");
  const uint32_t crc = Crc(abcd);
  const Bytes program = ProgramOf(ToBytes("abc"));
  const Bytes diff = DiffOf(ToBytes("abc"), abcd);
  const Bytes long_program = ProgramOf(TextData(5000));
  const Bytes long_diff = DiffOf(TextData(5000), abcd);
  // Header, the property byte 40, the declared size, then a single zero byte: a blob that claims
  // size but holds almost nothing.
  const auto claiming = [&](uint32_t directive, uint32_t size) {
    return Cat({Uv(kLzmaContainerMagic), Uv(crc), Uv(directive), {40}, Uv(size), {0x00}});
  };
  // 16 MiB of zeros compresses to a few KiB, so only the declared unpack size, checked against the
  // limit, stops it.
  const Bytes zeros(16u << 20, 0);
  struct Case {
    const char* what;
    Bytes container;
    uint64_t limit;
    std::vector<std::string> errors;
  };
  // The limits show up in the messages: 3 bytes against the 4-byte "abcd", 1 MiB against 16777216.
  // The programs case fails at 5000 assembled bytes against the 4-byte limit before any difference
  // is applied.
  const Case cases[] = {
      {"plain, blob claims 4 GiB - 1", claiming(1, 0xFFFFFFFFu), kNoOutputLimit,
       {"Error uncompressing data 0", "could not decompress file"}},
      {"dis_and_diff, blob claims 4 GiB - 1", claiming(2, 0xFFFFFFFFu), kNoOutputLimit,
       {"Error uncompressing data 0", "could not decompress file"}},
      {"plain, one byte above the limit", Container(crc, 1, abcd), 3,
       {"LZMA2 unpack size of 4 bytes exceeds the limit of 3 bytes", "could not decompress file"}},
      {"plain, 16 MiB of zeros in a few KiB", Container(Crc(zeros), 1, zeros), 1u << 20,
       {"LZMA2 unpack size of 16777216 bytes exceeds the limit of 1048576 bytes",
        "could not decompress file"}},
      {"dis_and_diff, one byte above the limit", Container(crc, 2, SetOf({program, diff})), 3,
       {"Patch new size of 4 bytes exceeds the limit of 3 bytes", "could not apply diff"}},
      {"dis_and_diff, programs longer than the file may be",
       Container(crc, 2, SetOf({long_program, long_diff})), 4,
       {"assembled programs of 5000 bytes exceed the limit of 4 bytes"}},
      {"dis_and_diff, body beyond what the limit allows", claiming(2, 0xF0000000u), 4,
       {"LZMA2 unpack size of 4026531840 bytes exceeds the limit of 16777248 bytes",
        "could not decompress file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.Path("in"), c.container);
    const auto attempt = [&] {
      CaptureSink log;
      const bool unpacked = UnpackLzmaFile(dir.Path("in").c_str(), dir.Path("out").c_str(), c.limit);
      return !unpacked && log.At(qclog::LOG_ERROR) == c.errors ? 1 : 0;
    };
    // attempt returns 1 only when unpacking failed with exactly the expected ERROR lines; the
    // check expects 1 to come back from the budgeted run.
    EXPECT_EQ(qc3test::RunWithMemoryBudget(64u << 20, attempt), 1);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in"});
  }
  // A limit of exactly the file's size is no obstacle.
  for (const Bytes& container : {Container(crc, 1, abcd), Container(crc, 2, SetOf({program, diff}))}) {
    ByteSink out;
    EXPECT_TRUE(UnpackLzmaBuffer(container.data(), container.size(), &out, abcd.size()));
    EXPECT_EQ(ToBytes(out), abcd);
  }
}

TEST(LzmaContainerUnpackTest, ValidContainersGiveTheirFile) {
  struct Case {
    const char* what;
    Bytes container;
    Bytes expected;
  };
  const Bytes two = TwoElementBody();
  // The cases cover an empty plain body, whose crc is that of empty input, trailing bytes after
  // the blob (ignored) and an element of zero bytes. Each one is also run through the in-memory
  // unpacker, so the file and buffer paths must agree.
  const Case cases[] = {
      {"plain, nothing in it", Container(0xFFFFFFFFu, 1, {}), {}},
      {"plain text", Container(Crc(TextData(5000)), 1, TextData(5000)), TextData(5000)},
      {"two elements and a difference", Container(Crc(kUnpacked), 2, two), kUnpacked},
      {"bytes after the blob", Cat({Container(Crc(kUnpacked), 2, two), ToBytes("junk")}),
       kUnpacked},
      {"element that assembles to nothing",
       Container(Crc(ToBytes("new")), 2, SetOf({ProgramOf({}), DiffOf({}, ToBytes("new"))})),
       ToBytes("new")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.Path("in"), c.container);
    CaptureSink log;
    ASSERT_TRUE(UnpackLzmaFile(dir.Path("in").c_str(), dir.Path("out").c_str()))
        << log.LastError();
    EXPECT_EQ(ReadBytes(dir.Path("out")), c.expected);
    EXPECT_TRUE(log.At(qclog::LOG_ERROR).empty());

    ByteSink out;
    ASSERT_TRUE(UnpackLzmaBuffer(c.container.data(), c.container.size(), &out));
    EXPECT_EQ(ToBytes(out), c.expected);
  }
}

TEST(LzmaContainerUnpackTest, TargetIsReplacedOnlyByAVerifiedFile) {
  TempDir dir;
  const std::string in = dir.Path("in");
  const std::string out = dir.Path("out");
  WriteFile(out, ToBytes("previous"));
  ASSERT_EQ(chmod(out.c_str(), 0750), 0);

  // The crc is off by one, so the rebuilt bytes are rejected and the old target must survive
  // untouched.
  WriteFile(in, Container(Crc(kUnpacked) + 1, 2, TwoElementBody()));
  EXPECT_FALSE(UnpackLzmaFile(in.c_str(), out.c_str()));
  EXPECT_EQ(ReadBytes(out), ToBytes("previous"));

  WriteFile(in, Container(Crc(kUnpacked), 2, TwoElementBody()));
  EXPECT_TRUE(UnpackLzmaFile(in.c_str(), out.c_str()));
  EXPECT_EQ(ReadBytes(out), kUnpacked);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // Replacing an existing file keeps its mode bits, and the Entries check confirms no temporary
  // file is left next to it.
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "a replaced file keeps its permissions";
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in", "out"}));

  // A symbolic link keeps pointing at the file, which gets the new bytes.
  ASSERT_EQ(symlink("out", dir.Path("link").c_str()), 0);
  WriteFile(in, Container(Crc(ToBytes("via link")), 1, ToBytes("via link")));
  // Unpacking through the link writes into "out", and lstat then confirms that "link" is still a
  // symbolic link.
  EXPECT_TRUE(UnpackLzmaFile(in.c_str(), dir.Path("link").c_str()));
  EXPECT_EQ(ReadBytes(out), ToBytes("via link"));
  struct stat link_st;
  ASSERT_EQ(lstat(dir.Path("link").c_str(), &link_st), 0);
  EXPECT_TRUE(S_ISLNK(link_st.st_mode));

  // A new file gets the usual mode for new files.
  const mode_t mask = umask(022);
  EXPECT_TRUE(UnpackLzmaFile(in.c_str(), dir.Path("new").c_str()));
  umask(mask);
  ASSERT_EQ(stat(dir.Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LzmaContainerUnpackTest, UnwritableTargetFails) {
  TempDir dir;
  mkdir(dir.Path("subdir").c_str(), 0755);
  // An empty output and a non-empty one, into a missing directory and onto an existing directory.
  // Even an empty result must reach the write and fail there, without creating anything.
  for (const Bytes& content : {Bytes{}, kUnpacked}) {
    WriteFile(dir.Path("in"), Container(Crc(content), 1, content));
    for (const std::string& target : {dir.Path("missing/out"), dir.Path("subdir")}) {
      SCOPED_TRACE(target + ", " + std::to_string(content.size()) + " bytes");
      CaptureSink log;
      EXPECT_FALSE(UnpackLzmaFile(dir.Path("in").c_str(), target.c_str()));
      EXPECT_EQ(log.At(qclog::LOG_ERROR), std::vector<std::string>{"could not write output file"});
    }
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in", "subdir"}));
}

TEST(LzmaContainerUnpackTest, MissingInputFails) {
  TempDir dir;
  CaptureSink log;
  EXPECT_FALSE(UnpackLzmaFile(dir.Path("none").c_str(), dir.Path("out").c_str()));
  EXPECT_EQ(log.LastError(), "could not open lzma file");
}

// --- Packing ----------------------------------------------------------------

TEST(LzmaContainerPackTest, RoundTripsAndDirectives) {
  struct Case {
    const char* what;
    Bytes input;
    bool preprocess;
    uint32_t directive;
    std::string detected;  // the DEBUG "detected " line, or empty for none
  };
  const Case cases[] = {
      {"text", TextData(20000), false, 1, ""},
      {"text, preprocessed", TextData(20000), true, 1, ""},
      {"random bytes, preprocessed", RandomData(70000, 3), true, 1, ""},
      {"x86 executable", ElfX86(), false, 1, ""},
      {"x86 executable, preprocessed", ElfX86(), true, 2, "detected EXE_ELF_32_X86"},
      {"x86-64 executable, preprocessed", ElfX64(), true, 2, "detected ELF_64_X64"},
      {"executable followed by other data, preprocessed", Cat({ElfX64(), TextData(3000)}), true, 2,
       "detected ELF_64_X64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.Path("in"), c.input);
    CaptureSink log;
    ASSERT_TRUE(PackLzmaFile(dir.Path("in").c_str(), dir.Path("c").c_str(), c.preprocess))
        << log.LastError();
    EXPECT_TRUE(log.At(qclog::LOG_ERROR).empty());
    EXPECT_TRUE(log.At(qclog::LOG_WARNING).empty());
    // A detected executable is stored preprocessed only when that is smaller
    // than the plain container; the second DEBUG line tells which won.
    const std::vector<std::string> debug = log.At(qclog::LOG_DEBUG);
    // Starts from the expected directive; for a detected executable it is replaced below by
    // whichever of the two containers came out smaller.
    uint32_t directive = c.directive;
    if (c.detected.empty()) {
      EXPECT_EQ(debug, std::vector<std::string>{});
    } else {
      ASSERT_EQ(debug.size(), 2u);
      EXPECT_EQ(debug[0], c.detected);
      ByteSink preprocessed;
      ByteSink plain;
      // Packs the same input both ways in memory, to learn which form PackLzmaFile should have
      // kept.
      ASSERT_TRUE(PackLzmaBufferPreprocessed(c.input.data(), c.input.size(), &preprocessed));
      ASSERT_TRUE(PackLzmaBuffer(c.input.data(), c.input.size(), false, &plain));
      const bool smaller = preprocessed.Length() < plain.Length();
      EXPECT_EQ(debug[1].rfind(smaller ? "preprocessed container is smaller ("
                                       : "plain container is smaller (",
                               0),
                0u)
          << debug[1];
      directive = smaller ? 2 : 1;
      // The written file must be exactly as long as the smaller of the two containers.
      EXPECT_EQ(ReadBytes(dir.Path("c")).size(), std::min(preprocessed.Length(), plain.Length()));
    }

    const Bytes container = ReadBytes(dir.Path("c"));
    ASSERT_GE(container.size(), 4u);
    // Every container starts with the same four leading bytes.
    EXPECT_EQ(Bytes(container.begin(), container.begin() + 4), (Bytes{0xE9, 0xAE, 0xA8, 0x3F}));
    const Opened o = Open(container);
    EXPECT_EQ(o.crc, Crc(c.input));
    EXPECT_EQ(o.directive, directive);
    // Only a plain container stores the input itself as its body; a preprocessed one stores the
    // set.
    if (directive == 1) {
      EXPECT_EQ(o.body, c.input);
    }

    ASSERT_TRUE(UnpackLzmaFile(dir.Path("c").c_str(), dir.Path("out").c_str()))
        << log.LastError();
    EXPECT_EQ(ReadBytes(dir.Path("out")), c.input);
  }
}

// The layout an independent unpacker relies on: outer set of elements + 1
// streams, each element a ten-stream program set, the last stream a headerless
// method-0 difference from the assembled elements to the file.
TEST(LzmaContainerPackTest, PreprocessedLayout) {
  // The ELF image followed by text, so the difference also has to restore data that lies outside
  // the element.
  const Bytes input = Cat({ElfX86(5), TextData(500)});
  ByteSink container;
  ASSERT_TRUE(PackLzmaBufferPreprocessed(input.data(), input.size(), &container));
  const Opened o = Open(ToBytes(container));
  ASSERT_EQ(o.directive, 2u);
  ByteSourceSet outer;
  ASSERT_TRUE(outer.ParseSet(o.body.data(), o.body.size()));
  ASSERT_EQ(outer.Count(), 2u);
  ByteSourceSet program_set;
  ASSERT_TRUE(program_set.ParseSet(outer.Stream(0)->Start(), outer.Stream(0)->Remaining()));
  EXPECT_EQ(program_set.Count(), 10u);
  std::unique_ptr<EncodedProgram> program = EncodedProgram::ReadFrom(&program_set);
  ASSERT_NE(program, nullptr);
  // The relative calls and the REL-listed absolute address from MakeElf both show up as address
  // lists in the encoded program.
  EXPECT_FALSE(program->rel32_rvas().empty());
  EXPECT_FALSE(program->abs32_rvas().empty());
  ByteSink assembled;
  ASSERT_TRUE(program->Assemble(&assembled));
  const Bytes elf = ElfX86(5);
  // The element assembles back to the whole ElfX86(5) output, including its appended section
  // headers.
  EXPECT_EQ(ToBytes(assembled), elf);

  ASSERT_GE(outer.Stream(1)->Remaining(), 1u);
  EXPECT_EQ(*outer.Stream(1)->Current(), 0) << "difference method";
  ByteSink rebuilt;
  // Applying the headerless difference to the assembled element rebuilds the full input, trailing
  // text included.
  ASSERT_TRUE(ApplyBinaryDiff(assembled.Data(), assembled.Length(), outer.Stream(1), &rebuilt,
                              false));
  EXPECT_EQ(ToBytes(rebuilt), input);
}

TEST(LzmaContainerPackTest, ElementThatCannotBeEncodedFallsBackToPlain) {
  // The REL entry points inside its own table, so the executable is detected but cannot be
  // encoded.
  const Bytes input = ElfX86(1, true);
  TempDir dir;
  WriteFile(dir.Path("in"), input);
  CaptureSink log;
  ASSERT_TRUE(PackLzmaFile(dir.Path("in").c_str(), dir.Path("c").c_str(), true));
  EXPECT_EQ(log.At(qclog::LOG_WARNING),
            (std::vector<std::string>{"could not parse file", "falling back to default compression"}));
  EXPECT_TRUE(log.Has(qclog::LOG_DEBUG, "detected EXE_ELF_32_X86"));
  EXPECT_EQ(Open(ReadBytes(dir.Path("c"))).directive, 1u);
  ASSERT_TRUE(UnpackLzmaFile(dir.Path("c").c_str(), dir.Path("out").c_str()));
  EXPECT_EQ(ReadBytes(dir.Path("out")), input);

  // What the caller already had in the sink survives the abandoned attempt.
  ByteSink sink;
  ASSERT_TRUE(sink.Write("kept", 4));
  ASSERT_TRUE(PackLzmaBuffer(input.data(), input.size(), true, &sink));
  const Bytes packed = ToBytes(sink);
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), ToBytes("kept"));
  ByteSink out;
  ASSERT_TRUE(UnpackLzmaBuffer(packed.data() + 4, packed.size() - 4, &out));
  EXPECT_EQ(ToBytes(out), input);
}

TEST(LzmaContainerPackTest, PackFailures) {
  TempDir dir;
  WriteFile(dir.Path("empty"), {});
  WriteFile(dir.Path("in"), TextData(100));
  struct Case {
    std::string input, output, error;
  };
  // An empty input file fails with the same message as a missing one, yet in memory (below) empty
  // input packs fine. The missing output directory must leave nothing behind.
  const Case cases[] = {
      {dir.Path("empty"), dir.Path("c"), "could not open file"},
      {dir.Path("none"), dir.Path("c"), "could not open file"},
      {dir.Path("in"), dir.Path("missing/c"), "could not write output file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    CaptureSink log;
    EXPECT_FALSE(PackLzmaFile(c.input.c_str(), c.output.c_str(), true));
    EXPECT_EQ(log.At(qclog::LOG_ERROR), std::vector<std::string>{c.error});
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"empty", "in"}));

  // In memory an empty input is a plain container of nothing.
  ByteSink container;
  ASSERT_TRUE(PackLzmaBuffer(nullptr, 0, true, &container));
  const Opened o = Open(ToBytes(container));
  // The crc of zero bytes, matching the "plain, nothing in it" unpack case.
  EXPECT_EQ(o.crc, 0xFFFFFFFFu);
  EXPECT_EQ(o.directive, 1u);
  EXPECT_TRUE(o.body.empty());
}

TEST(LzmaContainerPackTest, UniversalFileSlices) {
  const Bytes a = ElfX64(1);
  const Bytes b = ElfX64(2);
  // ElfX64 output is 0x400 bytes plus four 64-byte section headers, so size is 0x500. The overlap
  // and short-slice cases below are measured against that.
  const uint32_t size = static_cast<uint32_t>(a.size());
  struct Case {
    const char* what;
    std::vector<Slice> records;
    size_t file_size;
    std::vector<std::pair<uint32_t, const Bytes*>> placed;  // executables in the file
    std::vector<uint64_t> offsets;                          // of the elements found
  };
  // Elements come out in record order (0x2000 before 0x1000), and a zero-filled slice is skipped.
  // One bad record, such as 0x2F00 + 0x200 running past 0x3000, makes the whole file yield none.
  // So do an overlap, a slice shorter than its executable, nine records or a 4095-byte file.
  const Case cases[] = {
      {"two slices, in record order", {{0x2000, size}, {0x1000, size}}, 0x3000,
       {{0x1000, &a}, {0x2000, &b}}, {0x2000, 0x1000}},
      {"unknown slice passed over", {{0x1800, 0x100}, {0x1000, size}}, 0x3000, {{0x1000, &a}},
       {0x1000}},
      {"slice beyond the end", {{0x1000, size}, {0x2F00, 0x200}}, 0x3000, {{0x1000, &a}}, {}},
      {"overlapping slices", {{0x1000, size}, {0x1100, size}}, 0x3000, {{0x1000, &a}}, {}},
      {"slice cutting its executable short", {{0x1000, 0x200}}, 0x3000, {{0x1000, &a}}, {}},
      {"nine records", std::vector<Slice>(9, {0x1000, size}), 0x3000, {{0x1000, &a}}, {}},
      {"file of 4095 bytes", {{0x400, size}}, 4095, {{0x400, &a}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = Universal(c.records, c.file_size);
    for (const auto& p : c.placed) Put(&file, p.first, *p.second);
    const std::vector<ContainerElement> elements = FindContainerElements(file.data(), file.size());
    std::vector<uint64_t> offsets;
    for (const ContainerElement& e : elements) {
      offsets.push_back(e.offset);
      EXPECT_EQ(e.kind, EXE_ELF_64_X64);
      EXPECT_EQ(e.size, size);
    }
    EXPECT_EQ(offsets, c.offsets);

    ByteSink container;
    CaptureSink log;
    ASSERT_TRUE(PackLzmaBufferPreprocessed(file.data(), file.size(), &container));
    // PackLzmaBufferPreprocessed logs one DEBUG line per element found and no smaller-container
    // line, so the count equals the number of elements.
    EXPECT_EQ(log.At(qclog::LOG_DEBUG).size(), c.offsets.size());
    const Opened o = Open(ToBytes(container));
    // With no element found, the preprocessed packer writes a plain container.
    EXPECT_EQ(o.directive, c.offsets.empty() ? 1u : 2u);
    if (!c.offsets.empty()) {
      ByteSourceSet outer;
      ASSERT_TRUE(outer.ParseSet(o.body.data(), o.body.size()));
      EXPECT_EQ(outer.Count(), c.offsets.size() + 1);
    }
    ByteSink out;
    ASSERT_TRUE(UnpackLzmaBuffer(container.Data(), container.Length(), &out));
    // Whatever was or was not found, the container must unpack to the exact universal file.
    EXPECT_EQ(ToBytes(out), file);
  }
}

TEST(LzmaContainerPackTest, WholeFileElementHasTheDetectedLength) {
  // Data after the image is not part of the element; the difference keeps it.
  const Bytes file = Cat({ElfX86(3), Bytes(5000, 0xCA)});
  // The 5000 bytes of 0xCA after the executable are not taken as part of the element.
  const std::vector<ContainerElement> elements = FindContainerElements(file.data(), file.size());
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].offset, 0u);
  EXPECT_EQ(elements[0].size, ElfX86(3).size()) << "the detected length, not the file's";
  EXPECT_EQ(elements[0].kind, EXE_ELF_32_X86);
}

// --- Damaged containers -----------------------------------------------------

Bytes SmallPreprocessedContainer() {
  // An executable with a short text tail, and its directive is checked to be 2. The damage tests
  // below therefore go through the set, the program and the difference path.
  const Bytes input = Cat({ElfX86(7), TextData(200)});
  ByteSink container;
  EXPECT_TRUE(PackLzmaBufferPreprocessed(input.data(), input.size(), &container));
  const Bytes c = ToBytes(container);
  EXPECT_EQ(Open(c).directive, 2u);
  return c;
}

TEST(LzmaContainerDamageTest, EveryPrefixFailsWithAnError) {
  const Bytes container = SmallPreprocessedContainer();
  // Every strict prefix, from zero bytes up to one short of the whole container, must fail and
  // leave a non-empty last error.
  for (size_t n = 0; n < container.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes prefix(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(n));
    CaptureSink log;
    ByteSink out;
    EXPECT_FALSE(UnpackLzmaBuffer(prefix.data(), prefix.size(), &out));
    EXPECT_FALSE(log.LastError().empty());
  }
}

TEST(LzmaContainerDamageTest, ChangedBytesNeverGiveAnotherFile) {
  const Bytes container = SmallPreprocessedContainer();
  ByteSink original;
  ASSERT_TRUE(UnpackLzmaBuffer(container.data(), container.size(), &original));
  for (size_t i = 0; i < container.size(); ++i) {
    // Flips the lowest bit, the highest bit, or all bits of each byte in turn. Every damaged copy
    // must either fail with an error or unpack to exactly the original bytes.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = container;
      damaged[i] ^= mask;
      CaptureSink log;
      ByteSink out;
      if (UnpackLzmaBuffer(damaged.data(), damaged.size(), &out)) {
        EXPECT_EQ(ToBytes(out), ToBytes(original)) << "byte " << i << " ^ " << int(mask);
      } else {
        EXPECT_FALSE(log.LastError().empty()) << "byte " << i << " ^ " << int(mask);
      }
    }
  }
}

}  // namespace
}  // namespace qcpatch
