/*
 * Tests ApplyBinaryDiff and GenerateBinaryDiff on whole differences. A method-0 difference is a
 * method byte, a new size, the lengths of three sections, and then the control triples, the diff
 * bytes and the extra bytes; the headed form puts the magic and a checksum of the new bytes in
 * front. Helpers generate and apply differences, capture the ERROR lines logged while applying,
 * and write method-0 differences by hand from explicit runs, so each rule of the format can be
 * broken on purpose. Cases come from a golden manifest and from round trips, truncations, corrupt
 * runs and headers, and output limits that must hold whatever sizes a difference declares.
 */
#include <qcpatch/binary_diff.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/streams.h>

#include "capture_sink.h"
#include "lzma2/lzma2_blob.h"
#include "memory_budget.h"
#include "streams/checksum.h"
#include "test_data.h"
#include "test_files.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

using qc3test::ReadExpectedBytes;

Bytes ToBytes(const ByteSink& sink) { return Bytes(sink.Data(), sink.Data() + sink.Length()); }

// The outcome of one apply: the return value, whatever the sink held, and the ERROR lines logged
// during the call.
struct Applied {
  bool ok = false;
  Bytes output;
  std::vector<std::string> errors;
};

Applied Apply(const Bytes& old, const Bytes& patch, bool headed) {
  // The capture is created before the call so that it records every error logged while applying;
  // it is read just before it goes out of scope.
  qc3test::CaptureSink log;
  ByteSource source(patch.data(), patch.size());
  ByteSink out;
  Applied result;
  result.ok = ApplyBinaryDiff(old.data(), old.size(), &source, &out, headed);
  // The output is kept even on failure, so tests can check how much was written.
  result.output = ToBytes(out);
  result.errors = log.At(qclog::LOG_ERROR);
  return result;
}

// A generation failure is reported here, and the bytes written so far are returned regardless.
Bytes Generate(const Bytes& old, const Bytes& next, bool headed, int method) {
  ByteSink out;
  EXPECT_TRUE(GenerateBinaryDiff(old.data(), old.size(), next.data(), next.size(), &out,
                                 headed, method));
  return ToBytes(out);
}

// A method-0 difference written by hand from explicit runs.
struct ControlRun {
  // One control triple: diffLength new bytes are old bytes plus diff bytes, extraLength bytes come
  // from the extra section, and then seek moves the old position.
  int32_t diffLength;
  int32_t extraLength;
  int32_t seek;
};

// Writes, in order, the optional magic and checksum varint, method 0, the new size, the lengths of
// control, diff and extra, and then those three sections; checksum is unused when headed is false.
Bytes RawDiff(const std::vector<ControlRun>& runs, const Bytes& diff, const Bytes& extra,
              uint32_t newSize, bool headed, uint32_t checksum) {
  ByteSink control;
  for (const ControlRun& run : runs) {
    control.WriteSVarint(run.diffLength);
    control.WriteSVarint(run.extraLength);
    control.WriteSVarint(run.seek);
  }
  ByteSink out;
  if (headed) {
    out.Write(kBinaryDiffMagic, sizeof(kBinaryDiffMagic));
    out.WriteUVarint(checksum);
  }
  const uint8_t method = 0;
  out.Write(&method, 1);
  out.WriteSize(newSize);
  out.WriteSize(control.Length());
  out.WriteSize(diff.size());
  out.WriteSize(extra.size());
  out.AppendSink(&control);
  out.Write(diff.data(), diff.size());
  out.Write(extra.data(), extra.size());
  return ToBytes(out);
}

// Every `diff` and `diff-bad` row of the reference manifest.
TEST(BinaryDiffTest, ReferenceFiles) {
  // Each manifest row has eight tab-separated fields: in1 names the old file and in2 the
  // difference, and detail is either the expected output file or the exact error line.
  const std::string dir = std::string(QC3_TEST_DATA_DIR) + "/golden/";
  std::ifstream manifest(dir + "manifest.tsv");
  ASSERT_TRUE(manifest.good());
  std::string line;
  std::getline(manifest, line);  // column names
  int rows = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string group, name, cmd, flags, in1, in2, expect, detail;
    std::getline(fields, group, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, cmd, '\t');
    std::getline(fields, flags, '\t');
    std::getline(fields, in1, '\t');
    std::getline(fields, in2, '\t');
    std::getline(fields, expect, '\t');
    std::getline(fields, detail, '\t');
    // Rows of other groups are skipped and not counted.
    if (group != "diff" && group != "diff-bad") continue;
    ++rows;
    SCOPED_TRACE(name);
    // The flags decide whether the difference is applied as headed or headerless; any other value
    // fails the row.
    ASSERT_TRUE(flags == "--headed" || flags == "--headerless");
    const Applied result =
        Apply(ReadExpectedBytes(dir + "files/" + in1), ReadExpectedBytes(dir + "files/" + in2), flags == "--headed");
    if (expect == "ok") {
      EXPECT_TRUE(result.ok);
      EXPECT_EQ(result.output, ReadExpectedBytes(dir + "files/" + detail));
      EXPECT_TRUE(result.errors.empty());
    } else {
      EXPECT_FALSE(result.ok);
      // A failing row must log exactly one ERROR line, and it must equal detail.
      EXPECT_EQ(result.errors, std::vector<std::string>{detail});
    }
  }
  // Fails a manifest that has no diff rows, which would otherwise pass without checking anything.
  EXPECT_GT(rows, 0);
}

// Copy of base with scattered byte changes, an insertion and a deletion.
Bytes Mutate(Bytes base, uint32_t seed) {
  // Seeded, so every call with the same seed gives the same mutation.
  std::mt19937 rng(seed);
  // Returning early keeps rng() % base.size() from dividing by zero.
  if (base.empty()) return base;
  // One flip per 500 bytes plus one; for example, 20000 bytes get 41 XORs with 0x5A at random
  // positions.
  for (size_t i = 0; i < base.size() / 500 + 1; ++i) base[rng() % base.size()] ^= 0x5A;
  const Bytes inserted = qc3test::RandomData(300, seed + 1);
  base.insert(base.begin() + rng() % base.size(), inserted.begin(), inserted.end());
  const size_t from = rng() % base.size();
  // std::min keeps the erase inside the buffer when the start is within 200 bytes of the end.
  base.erase(base.begin() + from, base.begin() + std::min(base.size(), from + 200));
  return base;
}

struct Pair {
  const char* name;
  Bytes old;
  Bytes next;
  // Methods 1 and 2 only repackage the body, so a few pairs suffice for them
  // (compressing at level 9 is slow under the sanitizers).
  bool everyMethod = false;
};

std::vector<Pair> InterestingPairs() {
  const Bytes text = [] {
    std::string s;
    // The line numbers repeat with period 13, which gives the text many long repeats.
    for (int i = 0; i < 400; ++i) s += "line " + std::to_string(i * 7 % 13) + " of the text\n";
    return Bytes(s.begin(), s.end());
  }();
  const Bytes random = qc3test::RandomData(20000, 7);
  Bytes doubled = text;
  doubled.insert(doubled.end(), text.begin(), text.end());
  std::vector<Pair> pairs = {
      {"both empty", {}, {}, true},
      {"empty old", {}, text, true},
      {"empty new", text, {}, true},
      {"identical", text, text},
      {"unrelated random", qc3test::RandomData(5000, 1), qc3test::RandomData(7000, 2)},
      {"mutated random", random, Mutate(random, 3)},
      {"mutated text", text, Mutate(text, 4), true},
      {"prefix cut", text, Bytes(text.begin() + 1000, text.end())},
      {"doubled", text, doubled},
      {"zeros", Bytes(30000, 0), Bytes(30001, 0)},
      {"one byte", {0x42}, {0x43}},
  };
  // The ls pair is added only when the file can be opened, so the number of pairs depends on the
  // host.
  std::ifstream binary("/usr/bin/ls", std::ios::binary);
  if (binary.good()) {
    const Bytes ls(std::istreambuf_iterator<char>(binary), {});
    pairs.push_back({"/usr/bin/ls mutated", ls, Mutate(ls, 5), true});
  }
  return pairs;
}

TEST(BinaryDiffTest, RoundTripsEveryMethodAndForm) {
  for (const Pair& pair : InterestingPairs()) {
    // Pairs marked everyMethod run methods 0 to 2 and the rest run method 0 alone, each in headed
    // and headerless form.
    for (int method = 0; method <= (pair.everyMethod ? 2 : 0); ++method) {
      for (const bool headed : {true, false}) {
        SCOPED_TRACE(std::string(pair.name) + " method " + std::to_string(method) +
                     (headed ? " headed" : " headerless"));
        const Bytes patch = Generate(pair.old, pair.next, headed, method);
        const Applied result = Apply(pair.old, patch, headed);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.output, pair.next);
      }
    }
  }
}

// Short texts over two or three letters make every corner of the match scan
// (overlapping extensions, matches at the very ends, the one-byte suffix) common.
TEST(BinaryDiffTest, RoundTripsSmallRepetitivePairs) {
  // A fixed seed makes each of the 600 cases reproducible from its index, which is printed on
  // failure.
  std::mt19937 rng(21);
  for (int i = 0; i < 600; ++i) {
    // Alternates between two- and three-letter alphabets; old is 0 to 89 bytes long.
    const int letters = 2 + i % 2;
    Bytes old(rng() % 90), next;
    for (auto& b : old) b = static_cast<uint8_t>('a' + rng() % letters);
    next = old;
    for (int edits = rng() % 6; edits > 0; --edits) {
      // An empty next gives position 0, which only the insertion uses.
      const size_t at = next.empty() ? 0 : rng() % next.size();
      // Edits draw from 'a' to 'c', so a two-letter text can gain a letter it never had.
      const uint8_t letter = static_cast<uint8_t>('a' + rng() % 3);
      switch (rng() % 3) {
        case 0: if (!next.empty()) next[at] = letter; break;
        case 1: next.insert(next.begin() + at, letter); break;
        default: if (!next.empty()) next.erase(next.begin() + at); break;
      }
    }
    const Bytes patch = Generate(old, next, false, 0);
    const Applied result = Apply(old, patch, false);
    ASSERT_TRUE(result.ok) << i;
    ASSERT_EQ(result.output, next) << i;
  }
}

TEST(BinaryDiffTest, HeadedFormCarriesMagicAndChecksumOfNewBytes) {
  const Bytes old = qc3test::RandomData(100, 1);
  const Bytes next = Mutate(old, 2);
  const Bytes headed = Generate(old, next, true, 0);
  const Bytes headerless = Generate(old, next, false, 0);
  ByteSink prefix;
  prefix.Write(kBinaryDiffMagic, sizeof(kBinaryDiffMagic));
  // The header is the magic followed by the checksum of the new bytes as an unsigned varint; the
  // rest must be the headerless difference byte for byte, so both forms carry the same body.
  prefix.WriteUVarint(Checksum(next.data(), next.size()));
  Bytes expected = ToBytes(prefix);
  expected.insert(expected.end(), headerless.begin(), headerless.end());
  EXPECT_EQ(headed, expected);
}

// Identical inputs: one run copying everything, all diff bytes zero, no extra.
TEST(BinaryDiffTest, IdenticalInputsGiveOneZeroRun) {
  const Bytes data = qc3test::RandomData(3000, 9);
  const Bytes patch = Generate(data, data, false, 0);
  ByteSource source(patch.data(), patch.size());
  // method starts at 0xFF, so a read that leaves it untouched cannot pass as method 0.
  uint8_t method = 0xFF;
  uint32_t newSize = 0, controlLength = 0, diffLength = 0, extraLength = 0;
  ASSERT_TRUE(source.Read(&method, 1));
  ASSERT_TRUE(source.ReadUVarint(&newSize) && source.ReadUVarint(&controlLength) &&
              source.ReadUVarint(&diffLength) && source.ReadUVarint(&extraLength));
  EXPECT_EQ(method, 0);
  EXPECT_EQ(newSize, data.size());
  // With one run covering everything, the diff section is as long as the data and nothing goes to
  // extra.
  EXPECT_EQ(diffLength, data.size());
  EXPECT_EQ(extraLength, 0u);
  // A separate source over the control section reads the single triple without moving source; the
  // test then skips past the section.
  ByteSource control(source.Current(), controlLength);
  int32_t run[3];
  ASSERT_TRUE(control.ReadSVarint(&run[0]) && control.ReadSVarint(&run[1]) &&
              control.ReadSVarint(&run[2]));
  // Consumed shows that the control section holds exactly one triple; its seek value is not
  // checked.
  EXPECT_TRUE(control.Consumed());
  EXPECT_EQ(run[0], static_cast<int32_t>(data.size()));
  EXPECT_EQ(run[1], 0);
  ASSERT_TRUE(source.Skip(controlLength));
  ASSERT_GE(source.Remaining(), diffLength);
  const Bytes diff(source.Current(), source.Current() + diffLength);
  // Diff bytes are new minus old, so identical inputs give all zeros.
  EXPECT_EQ(diff, Bytes(data.size(), 0));
}

// Every proper prefix of a valid difference is refused without reading past it.
TEST(BinaryDiffTest, TruncatedDifferencesFail) {
  const Bytes old = qc3test::RandomData(300, 11);
  const Bytes next = Mutate(old, 12);
  // Three methods times two forms, each cut at every length from 0 to one byte short of the whole.
  for (int method = 0; method <= 2; ++method) {
    for (const bool headed : {true, false}) {
      const Bytes patch = Generate(old, next, headed, method);
      for (size_t cut = 0; cut < patch.size(); ++cut) {
        // A copy of exactly cut bytes, so reading past it is caught by the sanitizers.
        const Bytes prefix(patch.begin(), patch.begin() + cut);
        ASSERT_FALSE(Apply(old, prefix, headed).ok)
            << "method " << method << " headed " << headed << " cut " << cut;
      }
      // The full difference applies, so the failures above come from truncation alone.
      EXPECT_TRUE(Apply(old, patch, headed).ok);
    }
  }
}

// Hand-made differences that break one rule each, with the one ERROR line they
// must produce ("" for a silent failure).
TEST(BinaryDiffTest, CorruptRunsFail) {
  // Old is four bytes long, so every old range must stay within positions 0 to 4.
  const Bytes old = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<ControlRun> runs;
    Bytes diff;
    Bytes extra;
    uint32_t newSize;
    const char* error;
  };
  // Examples: "control ends early" copies 2 of 4 bytes and then finds no further triple; "old
  // position negative" seeks from 1 by -2 to -1; "old range past old after seek" reaches position
  // 3 and asks for 2 bytes, ending at 5; "extra passes new size" makes 2 + 3 = 5 bytes against a
  // new size of 4.
  const Case cases[] = {
      {"control ends early", {{2, 0, 0}}, {0, 0}, {}, 4, "Corrupt patch reading control"},
      {"negative diff length", {{-1, 0, 0}}, {}, {}, 4, ""},
      {"negative extra length", {{0, -1, 0}}, {}, {}, 4, ""},
      {"diff length past diff bytes", {{4, 0, 0}}, {0, 0, 0}, {}, 4, ""},
      {"extra length past extra bytes", {{0, 3, 0}}, {}, {7, 7}, 3, ""},
      {"old range past old bytes", {{5, 0, 0}}, {0, 0, 0, 0, 0}, {}, 5, ""},
      {"old position negative", {{1, 0, -2}, {1, 0, 0}}, {0, 0}, {}, 2, ""},
      {"old range past old after seek", {{1, 0, 2}, {2, 0, 0}}, {0, 0, 0}, {}, 3, ""},
      {"extra passes new size", {{2, 3, 0}}, {0, 0}, {9, 9, 9}, 4, "Corrupt patch"},
      {"diff passes new size", {{4, 0, 0}}, {0, 0, 0, 0}, {}, 3, "Corrupt patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied result = Apply(old, RawDiff(c.runs, c.diff, c.extra, c.newSize, false, 0), false);
    EXPECT_FALSE(result.ok);
    // An empty error string means the failure must log no ERROR line at all.
    const std::vector<std::string> expected =
        *c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{};
    EXPECT_EQ(result.errors, expected);
  }
}

TEST(BinaryDiffTest, RunsAddOldBytesAndSeek) {
  const Bytes old = {1, 2, 3, 4};
  // Add FF to 01 02 03 04, insert AA, seek back to 1 and copy 02 03.
  const Bytes next = {0, 1, 2, 3, 0xAA, 2, 3};
  // First run: each old byte plus 0xFF wraps (1 + 0xFF = 0 and so on), giving 0 1 2 3, then 0xAA
  // comes from extra; the old position 4 then seeks by -3 to 1, and the second run adds zeros to
  // old[1..3), giving 2 3.
  const Bytes patch = RawDiff({{4, 1, -3}, {2, 0, 0}}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, {0xAA},
                              static_cast<uint32_t>(next.size()), true,
                              Checksum(next.data(), next.size()));
  const Applied result = Apply(old, patch, true);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.output, next);
}

TEST(BinaryDiffTest, HeaderFailures) {
  const Bytes next = {5, 6};
  // A headed difference with one run that takes 5 and 6 from extra; old is empty in every case
  // below.
  const Bytes good = RawDiff({{0, 2, 0}}, {}, next, 2, true, Checksum(next.data(), 2));
  struct Case {
    const char* name;
    Bytes patch;
    bool headed;
    const char* error;
  };
  Bytes badMagic = good;
  // Changes the eighth byte, within the eight bytes that magicOnly below keeps.
  badMagic[7] = '1';
  Bytes badChecksum = RawDiff({{0, 2, 0}}, {}, next, 2, true, Checksum(next.data(), 2) ^ 1);
  const Bytes magicOnly(good.begin(), good.begin() + 8);
  // The magic followed by one varint byte with its continuation bit set and nothing after it.
  const Bytes magicAndOpenVarint = {'Q', 'C', 'D', 'I', 'F', 'F', '1', '0', 0x80};
  const Case cases[] = {
      {"wrong magic", badMagic, true, "Corrupt patch header"},
      {"short magic", Bytes(good.begin(), good.begin() + 5), true, ""},
      {"crc missing", magicOnly, true, "Could not read crc"},
      {"crc cut", magicAndOpenVarint, true, "Could not read crc"},
      {"crc mismatch", badChecksum, true, "crc mismatch"},
      {"method 3", {3, 0}, false, "Invalid compression method"},
      {"method missing", {}, false, ""},
      {"new size missing", {0}, false, ""},
      {"lengths missing", {0, 2}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old is empty throughout, so only the header decides the outcome.
    const Applied result = Apply({}, c.patch, c.headed);
    EXPECT_FALSE(result.ok);
    const std::vector<std::string> expected =
        *c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{};
    EXPECT_EQ(result.errors, expected);
  }
  // The unmodified difference applies, so each case fails only through its one change.
  EXPECT_TRUE(Apply({}, good, true).ok);
}

TEST(BinaryDiffTest, SeparateMethodNeedsThreeBlobs) {
  ByteSink patch;
  const uint8_t header[] = {1, 0};  // method 1, new size 0
  patch.Write(header, sizeof(header));
  ASSERT_TRUE(WriteLzma2Blob(nullptr, 0, &patch));
  ASSERT_TRUE(WriteLzma2Blob(nullptr, 0, &patch));
  // Method 1 is given only two blobs after the header, and the reported error is about reading
  // LZMA2 properties.
  const Applied result = Apply({}, ToBytes(patch), false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.errors, std::vector<std::string>{"Error read LZMA2 properties"});
}

TEST(BinaryDiffTest, GenerationRefusesOversizedInputsAndUnknownMethods) {
  // The sizes are refused before any byte is read.
  const uint8_t byte = 0;
  struct Case {
    uint64_t oldSize;
    uint64_t newSize;
    int method;
    std::vector<std::string> errors;
  };
  // kMaxBinaryDiffInput itself already counts as too large for either input; with both inputs at
  // the cap both messages are logged, so neither check stops the other; methods 3 and -1 are
  // refused alike.
  const Case cases[] = {
      {kMaxBinaryDiffInput, 1, 0, {" old stream too large"}},
      {1, kMaxBinaryDiffInput, 0, {" new stream too large"}},
      {kMaxBinaryDiffInput, kMaxBinaryDiffInput, 0,
       {" old stream too large", " new stream too large"}},
      {1, 1, 3, {"Invalid compression method"}},
      {1, 1, -1, {"Invalid compression method"}},
  };
  for (const Case& c : cases) {
    qc3test::CaptureSink log;
    ByteSink out;
    EXPECT_FALSE(GenerateBinaryDiff(&byte, c.oldSize, &byte, c.newSize, &out, true, c.method));
    EXPECT_EQ(log.At(qclog::LOG_ERROR), c.errors);
  }
}

TEST(BinaryDiffTest, RejectsMissingArguments) {
  const Bytes patch = RawDiff({}, {}, {}, 0, false, 0);
  ByteSource source(patch.data(), patch.size());
  ByteSink out;
  // A null old pointer with size 1, a null source and a null sink are each refused.
  EXPECT_FALSE(ApplyBinaryDiff(nullptr, 1, &source, &out, false));
  EXPECT_FALSE(ApplyBinaryDiff(nullptr, 0, nullptr, &out, false));
  EXPECT_FALSE(ApplyBinaryDiff(nullptr, 0, &source, nullptr, false));
  out.Write("x", 1);
  // The same call is refused once the sink already holds a byte.
  EXPECT_FALSE(ApplyBinaryDiff(nullptr, 0, &source, &out, false));
  // Generation refuses a null old pointer with size 1, and a null output sink.
  EXPECT_FALSE(GenerateBinaryDiff(nullptr, 1, nullptr, 0, &out, false, 0));
  EXPECT_FALSE(GenerateBinaryDiff(nullptr, 0, nullptr, 0, nullptr, false, 0));
}

// ---------------------------------------------------------------------------
// Differences written by an attacker: declared sizes are claims; the caller's
// limit (the target's signed size) holds for the result.

Bytes Concat(std::initializer_list<Bytes> parts) {
  // Joins byte vectors in order, for building differences by hand.
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The bytes ByteSink writes for v as an unsigned varint.
Bytes Varint(uint32_t v) {
  ByteSink s;
  s.WriteUVarint(v);
  return ToBytes(s);
}

TEST(BinaryDiffHostileTest, DeclaredSizesNeverBecomeAllocations) {
  const Bytes old = {1, 2, 3, 4, 5, 6, 7, 8};
  // Method 2 whose one blob claims 3.7 GB and holds nothing: 13 bytes in all.
  const Bytes tinyWhole = Concat({{2}, Varint(0xFFFFFFF0u), {0x1C}, Varint(0xDC000000u), {0x00}});
  ASSERT_EQ(tinyWhole.size(), 13u);
  // Method 1 with new size 16, followed by the same oversized blob as the method-2 case.
  const Bytes tinySeparate = Concat({{1}, Varint(16), {0x1C}, Varint(0xDC000000u), {0x00}});
  // Method 0 with new size 0xFFFFFFFF and three zero lengths, so the control section is empty.
  const Bytes rawHugeNewSize = Concat({{0}, Varint(0xFFFFFFFFu), {0, 0, 0}});
  // A real method-whole difference with a new size of 3, used for limits just below and at that
  // size.
  const Bytes smallBody = Generate(old, {8, 7, 6}, false, kDiffMethodWhole);
  struct Case {
    const char* name;
    Bytes patch;
    uint64_t limit;
    std::string error;
  };
  // The limit 1u << 20 is the 1048576 in the message; the kNoOutputLimit cases fail on the data
  // itself.
  const Case cases[] = {
      {"13 bytes claiming 3.7 GB", tinyWhole, kNoOutputLimit, "Error uncompressing data 0"},
      {"separate blobs claiming 3.7 GB", tinySeparate, kNoOutputLimit,
       "Error uncompressing data 0"},
      {"raw body, new size 4 GiB - 1", rawHugeNewSize, kNoOutputLimit,
       "Corrupt patch reading control"},
      {"new size above the limit", tinyWhole, 1u << 20,
       "Patch new size of 4294967280 bytes exceeds the limit of 1048576 bytes"},
      {"body blob above what the limit allows", tinySeparate, 16,
       "LZMA2 unpack size of 3690987520 bytes exceeds the limit of 16777344 bytes"},
      {"new size one above the limit", smallBody, 2,
       "Patch new size of 3 bytes exceeds the limit of 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Yields 1 only if applying failed, the sink's capacity stayed below 1 MiB and the last ERROR
    // line is the expected one; it runs through RunWithMemoryBudget with 64 MiB, and the test
    // requires 1 back.
    const auto attempt = [&] {
      qc3test::CaptureSink log;
      ByteSource source(c.patch.data(), c.patch.size());
      ByteSink out;
      const bool applied = ApplyBinaryDiff(old.data(), old.size(), &source, &out, false, c.limit);
      return !applied && out.Capacity() < (1u << 20) && log.LastError() == c.error ? 1 : 0;
    };
    EXPECT_EQ(qc3test::RunWithMemoryBudget(64u << 20, attempt), 1);
  }
  // At the limit itself the difference applies.
  ByteSource source(smallBody.data(), smallBody.size());
  ByteSink out;
  // A limit of 3 equals the new size of 3, so the difference applies.
  ASSERT_TRUE(ApplyBinaryDiff(old.data(), old.size(), &source, &out, false, 3));
  EXPECT_EQ(ToBytes(out), (Bytes{8, 7, 6}));
}

TEST(BinaryDiffHostileTest, LastRunMayNotPassTheLimit) {
  // The format lets the last run's diff bytes reach past the new size; a
  // caller's limit still bounds what is appended.
  const Bytes old = {1, 2, 3, 4, 5, 6, 7, 8};
  // One run takes 8 diff bytes against a new size of 4.
  const Bytes patch = RawDiff({{8, 0, 0}}, Bytes(8, 0), {}, 4, false, 0);
  EXPECT_EQ(Apply(old, patch, false).output.size(), 8u);  // no limit: the format's rule
  qc3test::CaptureSink log;
  ByteSource source(patch.data(), patch.size());
  ByteSink out;
  EXPECT_FALSE(ApplyBinaryDiff(old.data(), old.size(), &source, &out, false, 4));
  // With a limit of 4 the apply fails without writing a single byte to the sink.
  EXPECT_EQ(out.Length(), 0u);
  EXPECT_EQ(log.LastError(), "Patch output exceeds the limit of 4 bytes");
}

}  // namespace
}  // namespace qcpatch
