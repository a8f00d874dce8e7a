// Ensemble patches: the producer's patches rebuild the new file, and every
// refusal of the applier comes with its status and leaves no new file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <qcpatch/binary_diff.h>
#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>
#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/streams.h>

#include "capture_sink.h"
#include "disassemblers/disassembler.h"
#include "ensemble/patcher.h"
#include "lzma2/lzma2_blob.h"
#include "memory_budget.h"
#include "programs/encoded_program.h"
#include "streams/checksum.h"

namespace qcpatch {
namespace {

using Bytes = std::string;

// Small real executables of three kinds, kept with the disassembler's seeds.
const std::string kElfDir = std::string(QC3_TEST_DATA_DIR) + "/../fuzz/corpus/elf_disassembler_fuzzer/";

// Reads a whole file as bytes; a missing file gives an empty string, which callers check.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Loads one of the sample executables and records a test failure when it is missing or empty.
Bytes Elf(const char* name) {
  Bytes data = ReadFile(kElfDir + name);
  EXPECT_FALSE(data.empty()) << "missing " << kElfDir << name;
  return data;
}

const uint8_t* U8(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }
Bytes FromSink(const ByteSink& sink) {
  return Bytes(reinterpret_cast<const char*>(sink.Data()), sink.Length());
}

// A new version of an executable: some code bytes changed, the layout kept.
Bytes Edited(Bytes data) {
  // XORs ten bytes, one every 7 bytes, across a 64-byte window starting a third of the way in. The
  // length and everything outside the window stay unchanged. The file needs at least 96 bytes for
  // the window to fit.
  for (size_t i = data.size() / 3; i < data.size() / 3 + 64; i += 7) data[i] ^= 0x5A;
  return data;
}

// Builds n bytes of numbered lines whose numbers start at seed and wrap at 131. Two seeds
// therefore give texts that share most lines in shifted order.
Bytes Text(int seed, size_t n) {
  Bytes s;
  while (s.size() < n) s += "line " + std::to_string(seed++ % 131) + " of some text\n";
  return s.substr(0, n);
}

// Produces a patch without statistics. Tests compare it with the patch made with statistics to
// check that both paths pick the same output.
Bytes Generate(const Bytes& old_file, const Bytes& new_file,
               EnsemblePatchFormat format = kEnsemblePatchFormat2) {
  ByteSink patch;
  EXPECT_TRUE(GenerateEnsemblePatch(U8(old_file), old_file.size(), U8(new_file), new_file.size(),
                                    &patch, nullptr, nullptr, format));
  return FromSink(patch);
}

struct Decoded {
  uint32_t magic = 0, version = 0, source = 0, target = 0, prediction = 0;
  std::vector<uint32_t> stream0;  // every varint of the transformation stream
};

// Reads the five header varints and inflates the LZMA2 body. It then parses the body as a stream
// set that must hold four streams, and keeps each varint of stream 0 until the stream runs out.
Decoded Decode(const Bytes& patch) {
  Decoded d;
  ByteSource in(U8(patch), patch.size());
  EXPECT_TRUE(in.ReadUVarint(&d.magic) && in.ReadUVarint(&d.version) &&
              in.ReadUVarint(&d.source) && in.ReadUVarint(&d.target) &&
              in.ReadUVarint(&d.prediction));
  ByteSink body;
  EXPECT_TRUE(in.ReadLzma2Blob(&body));
  ByteSourceSet set;
  EXPECT_TRUE(set.ParseSet(body.Data(), body.Length()));
  EXPECT_EQ(set.Count(), 4u);
  if (set.Count() < 1) return d;
  uint32_t v = 0;
  while (set.Stream(0)->ReadUVarint(&v)) d.stream0.push_back(v);
  return d;
}

// ---------------------------------------------------------------------------
// The producer.

TEST(EnsemblePatchRoundTrip, RebuildsNewFileWithTheExpectedTransformations) {
  const Bytes x64 = Elf("x86_64-tempfile");
  const Bytes x86 = Elf("i386-afalg.so");
  const Bytes arm = Elf("armhf-afalg.so");
  const Bytes arm2 = Elf("armhf-padlock.so");
  const Bytes text = Text(0, 30000);
  struct Case {
    const char* name;
    Bytes old_file, new_file;
    std::vector<uint32_t> kinds;  // pairs the producer weighs, in order
  };
  // Covers executable pairs of one kind, pairs that must not form an element, and plain data.
  // kinds lists the element pairs the producer is expected to weigh.
  const Case cases[] = {
      {"text to text: plain difference", text, Text(5, 31000), {}},
      {"x86-64 edited", x64, Edited(x64), {EXE_ELF_64_X64}},
      {"x86 edited", x86, Edited(x86), {EXE_ELF_32_X86}},
      {"ARM to another ARM library", arm, arm2, {EXE_ELF_32_ARM}},
      {"identical executables", x86, x86, {EXE_ELF_32_X86}},
      {"kinds differ: no pair", x86, x64, {}},
      {"executable to text", x64, text, {}},
      {"text to executable", text, x64, {}},
      {"executable to nothing", x64, Bytes(), {}},
      {"executable after a prefix is not an element", "prefix" + x64, Edited(x64), {}},
  };
  // Each format's header: the magic, then its own version.
  const std::pair<EnsemblePatchFormat, Bytes> formats[] = {
      {kEnsemblePatchFormat1, Bytes("\xC3\xDE\xD5\x03\x88\xB7\xCB\x09")},
      {kEnsemblePatchFormat2, Bytes("\xC3\xDE\xD5\x03\xDD\xD2\xD4\x09")},
  };
  // Every case runs under both formats, so each format's header and round trip are checked on the
  // same inputs.
  for (const auto& format : formats)
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(format.first));
    EnsemblePatchStats stats;
    ByteSink sink;
    ASSERT_TRUE(GenerateEnsemblePatch(U8(c.old_file), c.old_file.size(), U8(c.new_file),
                                      c.new_file.size(), &sink, &stats, nullptr, format.first));
    const Bytes patch = FromSink(sink);
    const Decoded d = Decode(patch);
    // The producer keeps the transformations only when they pay: the patch is
    // never larger than the one without, and holds all pairs or none here.
    EXPECT_LE(patch.size(), stats.plain_patch_bytes);
    EXPECT_EQ(stats.patch_bytes, patch.size());
    // Without statistics the producer skips candidates that a quick estimate
    // shows losing; the patch chosen must not change.
    EXPECT_TRUE(Generate(c.old_file, c.new_file, format.first) == patch);
    std::vector<uint32_t> weighed;
    bool transformed = false;
    // Every weighed pair must have been encoded; transformed records whether at least one pair was
    // kept.
    for (const EnsemblePatchStats::Pair& pair : stats.pairs) {
      weighed.push_back(pair.kind);
      EXPECT_TRUE(pair.encoded);
      transformed = transformed || pair.transformed;
    }
    EXPECT_EQ(weighed, c.kinds);
    // Without transformations, stream 0 holds only a zero count and the prediction field is zero.
    if (!transformed) {
      EXPECT_EQ(d.stream0, std::vector<uint32_t>{0});
      EXPECT_EQ(d.prediction, 0u);
    }
    // The first eight bytes are the format's header and must match the table exactly.
    EXPECT_EQ(patch.substr(0, 8), format.second);
    // The source and target checksums cover the whole old and new files.
    EXPECT_EQ(d.source, Checksum(c.old_file.data(), c.old_file.size()));
    EXPECT_EQ(d.target, Checksum(c.new_file.data(), c.new_file.size()));

    // Stream 0: count, kinds, then offset and length of each old element; the
    // elements are whole files here and assemble back to the new element.
    std::vector<uint32_t> expected = {static_cast<uint32_t>(c.kinds.size())};
    expected.insert(expected.end(), c.kinds.begin(), c.kinds.end());
    uint64_t new_element_length = 0;
    // For each kept pair, the element starts at offset 0 and spans the length DetectExecutableKind
    // reports for the old file. The prediction must equal the length it reports for the new file.
    for (size_t i = 0; transformed && i < c.kinds.size(); ++i) {
      ExecutableKind kind;
      uint64_t old_length = 0;
      ASSERT_EQ(DetectExecutableKind(c.old_file.data(), c.old_file.size(), &kind, &old_length),
                STATUS_OK);
      ASSERT_EQ(DetectExecutableKind(c.new_file.data(), c.new_file.size(), &kind,
                                     &new_element_length),
                STATUS_OK);
      expected.push_back(0);
      expected.push_back(static_cast<uint32_t>(old_length));
    }
    if (transformed) {
      EXPECT_EQ(d.stream0, expected);
      EXPECT_EQ(d.prediction, new_element_length);
    }

    // Whatever the producer chose, applying the patch to the old file must give the new file byte
    // for byte.
    ByteSink rebuilt;
    ASSERT_EQ(ApplyEnsemblePatch(U8(c.old_file), c.old_file.size(), U8(patch), patch.size(),
                                 &rebuilt),
              STATUS_OK);
    EXPECT_TRUE(FromSink(rebuilt) == c.new_file);
  }
}

// Patches of the second format as its first producer wrote them: every later
// applier must still rebuild their new files byte for byte.
TEST(EnsemblePatchRoundTrip, KeptSecondFormatPatchesStillApply) {
  // Each directory holds an old file, a new file and a stored patch between them.
  for (const char* dir : {"x86_64", "aarch64"}) {
    SCOPED_TRACE(dir);
    const std::string base = std::string(QC3_TEST_DATA_DIR) + "/second-format/" + dir + "/";
    const Bytes old_file = ReadFile(base + "old");
    const Bytes new_file = ReadFile(base + "new");
    const Bytes patch = ReadFile(base + "patch");
    ASSERT_FALSE(old_file.empty() || new_file.empty() || patch.empty());
    // Bytes 4 to 7 hold the second format's version, the same as in the format table of the test
    // above.
    EXPECT_EQ(patch.substr(4, 4), Bytes("\xDD\xD2\xD4\x09"));
    ByteSink rebuilt;
    ASSERT_EQ(ApplyEnsemblePatch(U8(old_file), old_file.size(), U8(patch), patch.size(), &rebuilt),
              STATUS_OK);
    EXPECT_TRUE(FromSink(rebuilt) == new_file);
  }
}

// ---------------------------------------------------------------------------
// Crafted patches for each status of the applier.

Bytes Varints(std::initializer_list<uint32_t> values) {
  ByteSink s;
  for (uint32_t v : values) s.WriteUVarint(v);
  return FromSink(s);
}

// A raw-method binary difference from one byte string to another; the recipes build each body
// stream from one of these.
Bytes Diff(const Bytes& from, const Bytes& to) {
  ByteSink s;
  EXPECT_TRUE(GenerateBinaryDiff(U8(from), from.size(), U8(to), to.size(), &s, false,
                                 kDiffMethodRaw));
  return FromSink(s);
}

Bytes Serialized(ByteSinkSet* set) {
  ByteSink s;
  EXPECT_TRUE(set->Serialize(&s));
  return FromSink(s);
}

// The serialised set of n nested sets, nested set i holding streams[i].
Bytes NestedSets(const std::vector<std::vector<Bytes>>& nested) {
  ByteSinkSet outer;
  for (const auto& streams : nested) {
    ByteSinkSet inner;
    for (size_t k = 0; k < streams.size(); ++k) inner.Stream(k)->Write(streams[k].data(), streams[k].size());
    EXPECT_TRUE(outer.AppendNested(&inner));
  }
  return Serialized(&outer);
}

// The predicted parameters of n transformations: n empty nested sets.
Bytes PredictedParams(size_t n) { return NestedSets(std::vector<std::vector<Bytes>>(n)); }

// The ten streams of an element's predicted program, as the applier makes them.
std::vector<Bytes> PredictedElement(const Bytes& old_file, uint32_t offset, uint32_t length) {
  // Runs the applier's element patcher on the old file, with offset and length as its parameters
  // and no transformation parameters. The streams it returns are therefore the prediction the
  // applier itself makes for that element.
  ElementPatcher patcher(U8(old_file), old_file.size(), ProgramModel::kFirst);
  const Bytes params = Varints({offset, length});
  ByteSource in(U8(params), params.size());
  EXPECT_EQ(patcher.ReadParameters(&in), STATUS_OK);
  ByteSourceSet no_params;
  ByteSinkSet out;
  EXPECT_EQ(patcher.TransformElement(&no_params, &out), STATUS_OK);
  std::vector<Bytes> streams;
  for (size_t k = 0; k < kStreamsInSet; ++k) streams.push_back(FromSink(*out.Stream(k)));
  return streams;
}

Bytes Blob(const Bytes& content) {
  ByteSink s;
  EXPECT_TRUE(WriteLzma2Blob(U8(content), content.size(), &s));
  return FromSink(s);
}

// The set gets exactly as many streams as given, so a body with fewer than four streams can be
// built.
Bytes BodyOf(const std::vector<Bytes>& streams) {
  ByteSinkSet set;
  EXPECT_TRUE(set.SetCount(streams.size()));
  for (size_t i = 0; i < streams.size(); ++i) set.Stream(i)->Write(streams[i].data(), streams[i].size());
  return Blob(Serialized(&set));
}

// A patch with every part made right for old_file -> new_file; each case of the
// table below spoils one part.
struct Recipe {
  // The defaults give the current magic and version. Checksums and prediction start at zero and
  // are filled in by Plain or OneElement.
  uint32_t magic = kEnsemblePatchMagic;
  uint32_t version = kEnsemblePatchVersion;
  uint32_t source = 0, target = 0, prediction = 0;
  std::vector<Bytes> streams;  // body streams; empty = no body at all
  Bytes raw_body;              // used instead of streams when set
  // Writing fewer than five header fields produces a truncated header.
  size_t header_fields = 5;

  // A non-empty raw_body replaces the streams; with neither, the patch ends right after the
  // header.
  Bytes Build() const {
    const uint32_t fields[] = {magic, version, source, target, prediction};
    ByteSink s;
    for (size_t i = 0; i < header_fields; ++i) s.WriteUVarint(fields[i]);
    Bytes patch = FromSink(s);
    if (!raw_body.empty()) return patch + raw_body;
    if (!streams.empty()) patch += BodyOf(streams);
    return patch;
  }
};

// A patch without transformations: stream 3 alone turns old into new.
Recipe Plain(const Bytes& old_file, const Bytes& new_file) {
  Recipe r;
  r.source = Checksum(old_file.data(), old_file.size());
  r.target = Checksum(new_file.data(), new_file.size());
  const Bytes no_params = PredictedParams(0);
  const Bytes no_elements = NestedSets({});
  r.streams = {Varints({0}), Diff(no_params, no_params), Diff(no_elements, no_elements),
               Diff(old_file, new_file)};
  return r;
}

// One transformation of kind `kind` over (offset, length) whose element comes
// back unchanged; corrected_elements replaces the corrected-elements set.
Recipe OneElement(const Bytes& old_file, const Bytes& new_file, uint32_t kind, uint32_t offset,
                  uint32_t length, const Bytes* corrected_elements = nullptr,
                  const Bytes* corrected_params = nullptr) {
  Recipe r;
  r.source = Checksum(old_file.data(), old_file.size());
  r.target = Checksum(new_file.data(), new_file.size());
  const Bytes params = PredictedParams(1);
  const Bytes predicted = NestedSets({PredictedElement(old_file, offset, length)});
  const Bytes corrected = corrected_elements ? *corrected_elements : predicted;
  // The element's bytes assemble back exactly, so the patcher input is the old
  // file followed by the element once more.
  const Bytes input = old_file + old_file.substr(offset, length);
  // The prediction field carries the element's length, which is exactly how much the patcher input
  // exceeds the old file.
  r.prediction = length;
  r.streams = {Varints({1, kind, offset, length}),
               Diff(params, corrected_params ? *corrected_params : params),
               Diff(predicted, corrected), Diff(input, new_file)};
  return r;
}

// Ten streams of an encoded program whose ops hold one value; the other
// arrays are empty.
std::vector<Bytes> ProgramWithOps(std::initializer_list<uint32_t> ops) {
  // Every stream starts as a zero count. Stream 0 then gets image base 0 with no origins, stream 1
  // gets the given ops, and streams 8 and 9 are emptied.
  std::vector<Bytes> streams(kStreamsInSet, Varints({0}));
  streams[0] = Varints({0, 0});  // image base, no origins
  ByteSink s;
  s.WriteSize(ops.size());
  for (uint32_t op : ops) s.WriteUVarint(op);
  streams[1] = FromSink(s);
  streams[8] = streams[9] = Bytes();
  return streams;
}

class EnsemblePatchFiles : public ::testing::Test {
 protected:
  // Each test gets its own fresh directory under /tmp, which is removed with its contents
  // afterwards.
  void SetUp() override {
    char pattern[] = "/tmp/ensemble_patch_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const Bytes& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  bool Exists(const std::string& name) const { return access(Path(name).c_str(), F_OK) == 0; }

  // Removing any earlier new file first lets Exists report only what this call wrote.
  int Apply(const Bytes& old_file, const Bytes& patch, uint64_t limit = kNoOutputLimit) {
    Write("old", old_file);
    Write("patch", patch);
    unlink(Path("new").c_str());
    return ApplyEnsemblePatchFiles(Path("old").c_str(), Path("patch").c_str(), Path("new").c_str(),
                                   limit);
  }

  // Apply in a child that may grow by 64 MiB only: the status, or 200 when the
  // last ERROR line is not `error` ("" for none), or -1 when the child died.
  int ApplyWithinBudget(const Bytes& old_file, const Bytes& patch, uint64_t limit,
                        const std::string& error) {
    Write("old", old_file);
    Write("patch", patch);
    unlink(Path("new").c_str());
    // The status comes back as the child's result. If the last ERROR line differs from the
    // expected one, the result becomes 200, so a wrong message fails the comparison just as a
    // wrong status would.
    return qc3test::RunWithMemoryBudget(64u << 20, [&] {
      qc3test::CaptureSink log;
      const int status = ApplyEnsemblePatchFiles(Path("old").c_str(), Path("patch").c_str(),
                                                 Path("new").c_str(), limit);
      return log.LastError() == error ? status : 200;
    });
  }

  std::string dir_;
};

TEST_F(EnsemblePatchFiles, EachRefusalHasItsStatusAndWritesNothing) {
  const Bytes text = Text(1, 5000);
  const Bytes new_text = Text(2, 5200);
  const Bytes elf = Elf("i386-afalg.so");
  const Bytes elf_new = Edited(elf);
  const uint32_t elf_length = static_cast<uint32_t>(elf.size());

  // A program whose single op is 99; it reads but cannot be assembled.
  const Bytes junk_program = NestedSets({ProgramWithOps({99})});
  std::vector<Bytes> leftover = ProgramWithOps({});
  // A byte left in stream 8 makes the program unreadable, as in the encoded program read cases.
  leftover[8] = Varints({7});
  const Bytes unreadable_program = NestedSets({leftover});
  // Two predicted elements where the patch names only one.
  const Bytes extra_element =
      NestedSets({PredictedElement(elf, 0, elf_length), PredictedElement(elf, 0, elf_length)});
  // One parameter set whose second stream holds a byte, for a transformation that takes no
  // parameters.
  const Bytes params_with_a_byte = NestedSets({{Bytes(), Bytes("x")}});
  // Two parameter sets where the patch names one transformation.
  const Bytes params_left_over = PredictedParams(2);

  struct Case {
    const char* name;
    Bytes old_file;
    std::function<Recipe()> recipe;
    int status;
  };
  // Each case changes one part of a valid recipe. The last three are unchanged references that
  // must succeed, and one of them lists kind 7 in place of 2. Kinds 0 and 8 are refused as a bad
  // header.
  const Case cases[] = {
      {"wrong magic", text, [&] { Recipe r = Plain(text, new_text); r.magic = 0x756F44; return r; },
       STATUS_BAD_MAGIC},
      {"magic alone", text, [&] { Recipe r = Plain(text, new_text); r.header_fields = 1; return r; },
       STATUS_BAD_VERSION},
      {"previous version", text,
       [&] { Recipe r = Plain(text, new_text); r.version = 20110215; return r; },
       STATUS_BAD_VERSION},
      {"header without prediction", text,
       [&] {
         Recipe r = Plain(text, new_text);
         r.header_fields = 4;
         r.streams.clear();
         return r;
       },
       STATUS_BAD_HEADER},
      {"header and nothing else", text,
       [&] { Recipe r = Plain(text, new_text); r.streams.clear(); return r; }, STATUS_STREAM_ERROR},
      {"made for another old file", text,
       [&] { Recipe r = Plain(text, new_text); r.source ^= 1; return r; }, STATUS_BAD_CHECKSUM},
      {"body not a stream set", text,
       [&] { Recipe r = Plain(text, new_text); r.raw_body = Blob("not a set"); return r; },
       STATUS_BAD_HEADER},
      {"three streams", text,
       [&] { Recipe r = Plain(text, new_text); r.streams.pop_back(); return r; }, STATUS_BAD_HEADER},
      {"kind 8", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[0] = Varints({1, 8, 0, 10}); return r; },
       STATUS_BAD_HEADER},
      {"kind 0", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[0] = Varints({1, 0, 0, 10}); return r; },
       STATUS_BAD_HEADER},
      {"count without kinds", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[0] = Varints({2, 5}); return r; },
       STATUS_BAD_HEADER},
      {"transformation stream too long", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[0] = Varints({0, 0}); return r; },
       STATUS_BAD_HEADER},
      {"element without length", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[0] = Varints({1, 2, 0}); return r; },
       STATUS_BAD_ELEMENT},
      {"element starts after the old file", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[0] = Varints({1, 2, 5001, 0}); return r; },
       STATUS_BAD_ELEMENT},
      {"element ends after the old file", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[0] = Varints({1, 2, 4000, 1001}); return r; },
       STATUS_BAD_ELEMENT},
      {"element is text", text,
       [&] {
         Recipe r = Plain(text, new_text);
         const Bytes params = PredictedParams(1);
         r.streams[0] = Varints({1, 2, 0, 5000});
         r.streams[1] = Diff(params, params);
         return r;
       },
       STATUS_UNSUPPORTED_EXECUTABLE},
      {"parameter difference unreadable", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[1] = "\x03"; return r; },
       STATUS_GENERAL_ERROR},
      {"transformation given a parameter", elf,
       [&] { return OneElement(elf, elf_new, 2, 0, elf_length, nullptr, &params_with_a_byte); },
       STATUS_GENERAL_ERROR},
      {"parameters left over", elf,
       [&] { return OneElement(elf, elf_new, 2, 0, elf_length, nullptr, &params_left_over); },
       STATUS_STREAM_NOT_CONSUMED},
      {"corrected program unreadable", elf,
       [&] { return OneElement(elf, elf_new, 2, 0, elf_length, &unreadable_program); },
       STATUS_BAD_ENCODED_PROGRAM},
      {"corrected program does not assemble", elf,
       [&] { return OneElement(elf, elf_new, 2, 0, elf_length, &junk_program); },
       STATUS_ASSEMBLY_FAILED},
      {"an element left over", elf,
       [&] { return OneElement(elf, elf_new, 2, 0, elf_length, &extra_element); },
       STATUS_STREAM_NOT_CONSUMED},
      {"final difference unreadable", text,
       [&] { Recipe r = Plain(text, new_text); r.streams[3] = Bytes("\x00\x05", 2); return r; },
       STATUS_GENERAL_ERROR},
      {"result differs from the target", text,
       [&] { Recipe r = Plain(text, new_text); r.target ^= 1; return r; }, STATUS_BAD_CHECKSUM},
      {"reference: plain patch", text, [&] { return Plain(text, new_text); }, STATUS_OK},
      {"reference: one element", elf, [&] { return OneElement(elf, elf_new, 2, 0, elf_length); },
       STATUS_OK},
      {"any executable kind selects the patcher", elf,
       [&] { return OneElement(elf, elf_new, 7, 0, elf_length); }, STATUS_OK},
  };
  // A refused patch must also leave no new file; only STATUS_OK may create one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c.old_file, c.recipe().Build()), c.status);
    EXPECT_EQ(Exists("new"), c.status == STATUS_OK);
  }
  // The reference patches really rebuild the new file.
  ASSERT_EQ(Apply(elf, OneElement(elf, elf_new, 2, 0, elf_length).Build()), STATUS_OK);
  EXPECT_TRUE(ReadFile(Path("new")) == elf_new);
}

TEST_F(EnsemblePatchFiles, FileProblems) {
  const Bytes text = Text(3, 4000);
  // Plain with an empty new file gives a patch whose result is an empty file.
  const Bytes patch = Plain(text, Bytes()).Build();
  Write("old", text);
  Write("patch", patch);
  Write("empty", Bytes());
  const std::string old_path = Path("old"), patch_path = Path("patch");
  const std::string unwritable = Path("no-such-dir/new");
  struct Case {
    const char* name;
    std::string old_path, patch_path, new_path;
    int status;
  };
  // A missing or empty patch gives STATUS_READ_PATCH_ERROR, and a missing or empty old file gives
  // STATUS_FILE_ERROR.
  const Case cases[] = {
      {"patch missing", old_path, Path("missing"), Path("new"), STATUS_READ_PATCH_ERROR},
      {"patch empty", old_path, Path("empty"), Path("new"), STATUS_READ_PATCH_ERROR},
      {"old missing", Path("missing"), patch_path, Path("new"), STATUS_FILE_ERROR},
      {"old empty", Path("empty"), patch_path, Path("new"), STATUS_FILE_ERROR},
      // A foreign patch is refused before the old file is looked at.
      {"old missing, patch foreign", Path("missing"), Path("old"), Path("new"), STATUS_BAD_MAGIC},
      {"new file unwritable, even empty", old_path, patch_path, unwritable, STATUS_FILE_ERROR},
      {"empty result", old_path, patch_path, Path("new"), STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyEnsemblePatchFiles(c.old_path.c_str(), c.patch_path.c_str(), c.new_path.c_str()),
              c.status);
  }
  // After the last case, the new file must exist with size zero: an empty result still creates its
  // file.
  struct stat st;
  ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The old and new paths may name the same file, here with a patch from the real producer.
TEST_F(EnsemblePatchFiles, NewFileMayReplaceTheOldOne) {
  const Bytes old_file = Elf("x86_64-tempfile");
  const Bytes new_file = Edited(old_file);
  Write("file", old_file);
  Write("patch", Generate(old_file, new_file));
  ASSERT_EQ(ApplyEnsemblePatchFiles(Path("file").c_str(), Path("patch").c_str(),
                                    Path("file").c_str()),
            STATUS_OK);
  EXPECT_TRUE(ReadFile(Path("file")) == new_file);
}

// The result goes to a temporary file renamed over the target once written in
// full: a write cut short (a full disk; here a file size limit) leaves the
// earlier content and nothing beside it, and a replaced target keeps its mode.
TEST_F(EnsemblePatchFiles, ResultReplacesTheTargetOnlyWhenWrittenInFull) {
  const Bytes old_file = Text(1, 5000);
  const Bytes new_file = Text(2, 64 * 1024);
  Write("old", old_file);
  Write("patch", Generate(old_file, new_file));
  struct Case {
    const char* name;
    uint64_t file_size_limit;  // 0: none
    int status;
    std::string reason;
    const char* content;  // of "new" afterwards; null: the new file
  };
  // The 4096-byte size limit is below the 64 KiB result, so the write must fail with exactly the
  // given reason.
  const Case cases[] = {
      {"write cut short", 4096, STATUS_FILE_ERROR, "could not write " + Path("new") +
                                                       ": File too large",
       "earlier content"},
      {"written in full", 0, STATUS_OK, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("new", "earlier content");
    chmod(Path("new").c_str(), 0751);
    // The file size limit is set in a child so it does not bind the test process. Ignoring SIGXFSZ
    // makes the oversized write return an error instead of killing the child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      if (c.file_size_limit != 0) {
        const rlimit limit = {c.file_size_limit, c.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::string reason;
      const int status = ApplyEnsemblePatchFiles(Path("old").c_str(), Path("patch").c_str(),
                                                 Path("new").c_str(), kNoOutputLimit, &reason);
      // The child reports only through its exit code: 0 when both status and reason match.
      _exit(status == c.status && reason == c.reason ? 0 : 1);
    }
    int child_status = 0;
    ASSERT_EQ(waitpid(child, &child_status, 0), child);
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0)
        << "another status or reason";
    // A failed write leaves the earlier content; a full write leaves the new file.
    EXPECT_TRUE(ReadFile(Path("new")) == (c.content != nullptr ? Bytes(c.content) : new_file));
    struct stat st;
    ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
    // The mode 0751, set before applying, must survive in both cases.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // Nothing but the three files.
    const std::string listing = dir_ + "/listing";
    // ls -A lists every entry sorted, so any leftover temporary file would show up; the listing
    // file itself is one of the entries.
    std::system(("ls -A '" + dir_ + "' > '" + listing + "'").c_str());
    EXPECT_EQ(ReadFile(listing), "listing\nnew\nold\npatch\n");
    unlink(listing.c_str());
  }
}

// ---------------------------------------------------------------------------
// Patches written by an attacker.

// The transformation stream: kind 2 for each element, then the elements.
Bytes Transformations(const std::vector<std::pair<uint32_t, uint32_t>>& elements) {
  ByteSink s;
  s.WriteSize(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) s.WriteUVarint(2);
  for (const auto& element : elements) {
    s.WriteUVarint(element.first);
    s.WriteUVarint(element.second);
  }
  return FromSink(s);
}

// Every case runs under the 64 MiB budget and expects no ERROR line.
TEST_F(EnsemblePatchFiles, TransformationsMustBeFewAndDisjoint) {
  const Bytes elf = Elf("i386-afalg.so");
  const uint32_t length = static_cast<uint32_t>(elf.size());
  std::vector<std::pair<uint32_t, uint32_t>> bytes65, whole20000(20000, {0, length});
  for (uint32_t i = 0; i < 65; ++i) bytes65.push_back({i, 1});
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> elements;
    int status;
  };
  // Overlap is refused whatever the listing order. The counts of 65 and 20,000 get
  // STATUS_BAD_HEADER, not the overlap status the repeated whole-file elements would otherwise
  // give.
  const Case cases[] = {
      {"the whole file twice", {{0, length}, {0, length}}, STATUS_BAD_ELEMENT},
      {"overlapping by one byte", {{0, 100}, {99, 100}}, STATUS_BAD_ELEMENT},
      {"one inside the other, listed last first", {{100, 10}, {0, length}}, STATUS_BAD_ELEMENT},
      {"65 one-byte elements", bytes65, STATUS_BAD_HEADER},
      {"20,000 times the whole file", whole20000, STATUS_BAD_HEADER},
      // Side by side is fine: the element itself is what fails then.
      {"adjacent elements", {{0, 100}, {100, 100}}, STATUS_UNSUPPORTED_EXECUTABLE},
      {"empty elements cover nothing", {{7, 0}, {7, 0}}, STATUS_UNSUPPORTED_EXECUTABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recipe r = Plain(elf, Edited(elf));
    r.streams[0] = Transformations(c.elements);
    // The parameter stream is sized to the element count, so that only stream 0 is at fault.
    r.streams[1] = Diff(PredictedParams(c.elements.size()), PredictedParams(c.elements.size()));
    EXPECT_EQ(ApplyWithinBudget(elf, r.Build(), kNoOutputLimit, ""), c.status);
    EXPECT_FALSE(Exists("new"));
  }
}

TEST_F(EnsemblePatchFiles, LimitBoundsTheResultAndEveryStepBeforeIt) {
  const Bytes text = Text(4, 5000);
  const Bytes new_text = Text(5, 5200);
  const Bytes elf = Elf("i386-afalg.so");
  const Bytes elf_new = Edited(elf);
  const Bytes small = Text(6, 100);
  const uint32_t elf_length = static_cast<uint32_t>(elf.size());
  // A body made of a property byte, a varint size and a zero byte, claiming 0xDC000000, that is
  // 3690987520, uncompressed bytes.
  const auto claiming_body = [&](uint32_t size) {
    Recipe r = Plain(text, new_text);
    ByteSink body;
    const uint8_t property = 0x1C, end = 0;
    body.Write(&property, 1);
    body.WriteUVarint(size);
    body.Write(&end, 1);
    r.raw_body = FromSink(body);
    return r;
  };
  // Stream 2 starts with a zero byte followed by the varint 0xF0000000, which is 4026531840, the
  // size the error message reports for the corrected set.
  const auto huge_correction = [&] {
    Recipe r = Plain(text, new_text);
    r.streams[2] = Bytes("\x00", 1) + Varints({0xF0000000u, 0, 0, 0});
    return r;
  };
  struct Case {
    const char* name;
    Bytes old_file;
    Recipe recipe;
    uint64_t limit;
    int status;
    std::string error;
  };
  // With a limit, each claimed size is refused as too large, and the reformed element is checked
  // against the limit too. Without a limit, the same patches fail while decoding, with their own
  // status and message.
  const Case cases[] = {
      {"result at the limit", text, Plain(text, new_text), 5200, STATUS_OK, ""},
      {"result one byte above the limit", text, Plain(text, new_text), 5199,
       STATUS_OUTPUT_TOO_LARGE, "Patch new size of 5200 bytes exceeds the limit of 5199 bytes"},
      {"one element, result at the limit", elf, OneElement(elf, elf_new, 2, 0, elf_length),
       elf_new.size(), STATUS_OK, ""},
      {"reformed element longer than the result may be", elf,
       OneElement(elf, small, 2, 0, elf_length), small.size(), STATUS_OUTPUT_TOO_LARGE,
       "Reformed element data of 17956 bytes exceeds the limit of 100 bytes"},
      {"body claims 3.7 GB, with a limit", text, claiming_body(0xDC000000u), 5200,
       STATUS_OUTPUT_TOO_LARGE, "Patch body of 3690987520 bytes exceeds the limit of 16818816 bytes"},
      {"body claims 3.7 GB, without a limit", text, claiming_body(0xDC000000u), kNoOutputLimit,
       STATUS_STREAM_ERROR, "Error uncompressing data 0"},
      {"corrected elements claim 4 GB, with a limit", text, huge_correction(), 5200,
       STATUS_OUTPUT_TOO_LARGE,
       "Corrected set of 4026531840 bytes exceeds the limit of 16818816 bytes"},
      {"corrected elements claim 4 GB, without a limit", text, huge_correction(), kNoOutputLimit,
       STATUS_GENERAL_ERROR, "Corrupt patch reading control"},
  };
  // Both the status and the last ERROR line are checked, and only a success may leave a new file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyWithinBudget(c.old_file, c.recipe.Build(), c.limit, c.error), c.status);
    EXPECT_EQ(Exists("new"), c.status == STATUS_OK);
  }
}

}  // namespace
}  // namespace qcpatch
