/*
 * Tests the encoded program: the ten-stream form a program is reduced to, how it is serialised,
 * how it is read back and how it is assembled into image bytes. A small PE-like program is built
 * through AsmProgram and encoded once per test. Its streams and image are compared with fixed
 * values, and it is also written, flattened, parsed and read again. Table-driven cases give
 * hand-written streams to ReadFrom and Assemble, and each is expected either to be refused or to
 * produce exact bytes. Further tests cover label gap filling, RVA deltas, the PodArray failed
 * state, relocation table splitting and the ops that only the second program model accepts.
 */
#include "programs/encoded_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <qcpatch/streams.h>

#include "programs/asm_program.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;
using Streams = std::vector<Bytes>;

Bytes SinkBytes(const ByteSink& sink) { return Bytes(sink.Data(), sink.Data() + sink.Length()); }

template <typename T>
std::vector<T> ToVector(const PodArray<T>& array) {
  return std::vector<T>(array.data(), array.data() + array.size());
}

// A serialised stream set over the given streams (all lengths below 128).
Bytes SerializedSet(const Streams& streams) {
  Bytes set = {0xEA, 0x9A, 0xCA, 0x09, static_cast<uint8_t>(streams.size())};
  for (const Bytes& stream : streams) set.push_back(static_cast<uint8_t>(stream.size()));
  for (const Bytes& stream : streams) set.insert(set.end(), stream.begin(), stream.end());
  return set;
}

// Builds a stream set in memory and hands it to ReadFrom. The parse itself is expected to succeed,
// so a null result means ReadFrom refused the streams. Callers choose the program model; the first
// one is the default.
std::unique_ptr<EncodedProgram> Read(const Streams& streams,
                                     ProgramModel model = ProgramModel::kFirst) {
  Bytes set = SerializedSet(streams);
  ByteSourceSet sources;
  EXPECT_TRUE(sources.ParseSet(set.data(), set.size()));
  return EncodedProgram::ReadFrom(&sources, model);
}

// Collects every one of the kStreamsInSet sinks, including empty ones. A comparison with a
// ten-entry Streams value therefore also checks that the trailing streams stayed empty.
Streams Written(const EncodedProgram& program) {
  ByteSinkSet sinks;
  EXPECT_TRUE(program.WriteTo(&sinks));
  Streams streams;
  for (size_t i = 0; i < kStreamsInSet; ++i) streams.push_back(SinkBytes(*sinks.Stream(i)));
  return streams;
}

// A PE-like image: code with an absolute and a relative address, then the
// relocation table, then one more byte.
class PeProgramTest : public ::testing::Test {
 protected:
  // From origin 0x1000 the layout is: two plain bytes at 0x1000, an absolute reference at 0x1002,
  // a relative one at 0x1006, three NOPs at 0x100A, the 12-byte relocation table at 0x100D and a
  // final byte at 0x1019.
  void SetUp() override {
    program_.reset(new AsmProgram(EXE_WIN_32_X86));
    program_->set_image_base(0x400000);
    ASSERT_TRUE(program_->EmitOrigin(0x1000));
    ASSERT_TRUE(program_->EmitByte(0x55));
    ASSERT_TRUE(program_->EmitByte(0x8B));
    ASSERT_TRUE(program_->EmitAbs32(program_->Abs32Label(0x2000)));
    ASSERT_TRUE(program_->EmitRel32(program_->Rel32Label(0x1010)));
    ASSERT_TRUE(program_->EmitBytes(kNops, sizeof(kNops)));
    // The table's only entry is 0x1002, the position of the one abs32 reference.
    ASSERT_TRUE(program_->EmitPeRelocationTable());
    ASSERT_TRUE(program_->EmitByte(0xC3));
    // Label 0x1000 ends up at abs32 index 0, ahead of 0x2000, so stream 3 refers to 0x2000 as
    // index 1.
    program_->Abs32Label(0x1000);  // defined but unused: still gets a slot
    // Indexes must be assigned before Encode, because the encoded streams hold label references as
    // indexes.
    program_->AssignDefaultIndexes();
    encoded_ = program_->Encode();
    ASSERT_TRUE(encoded_);
  }

  static constexpr uint8_t kNops[3] = {0x90, 0x90, 0x90};
  std::unique_ptr<AsmProgram> program_;
  std::unique_ptr<EncodedProgram> encoded_;
};

constexpr uint8_t PeProgramTest::kNops[3];

// The streams in order are: image base and origins, ops, copied bytes, abs32 indexes, rel32
// indexes, abs32 RVAs, rel32 RVAs and copy counts; streams 8 and 9 stay empty. Each list starts
// with its count. The ops run origin, copy, abs32, rel32, copy, PE table, copy1, and the copy
// counts 2 and 3 cover the two copies. The rel32 RVA 0x1010 is stored as the varint 0x90 0x20.
const Streams kPeStreams = {
    {0x80, 0x80, 0x80, 0x02, 0x01, 0x80, 0x20},  // image base 0x400000; origin 0x1000
    {0x07, 0x00, 0x01, 0x04, 0x03, 0x01, 0x05, 0x02},
    {0x06, 0x55, 0x8B, 0x90, 0x90, 0x90, 0xC3},
    {0x01, 0x01},
    {0x01, 0x00},
    {0x02, 0x80, 0x20, 0x80, 0x20},  // 0x1000, 0x2000 as deltas
    {0x01, 0x90, 0x20},
    {0x02, 0x02, 0x03},
    {},
    {},
};

const Bytes kPeImage = {
    0x55, 0x8B,
    0x00, 0x20, 0x40, 0x00,  // 0x2000 + image base
    0x06, 0x00, 0x00, 0x00,  // 0x1010 - 0x1006 - 4
    0x90, 0x90, 0x90,
    // relocation table: page 0x1000, 12 bytes, entry 3|0x002, padding
    0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x30, 0x00, 0x00,
    0xC3,
};

TEST_F(PeProgramTest, WritesTheTenStreamsByteForByte) {
  EXPECT_EQ(kPeStreams, Written(*encoded_));
}

// Assemble appends to what the sink already holds, so the image follows the two bytes written
// first.
TEST_F(PeProgramTest, AssemblesTheImageAfterExistingOutput) {
  ByteSink out;
  ASSERT_TRUE(out.Write("xy", 2));
  ASSERT_TRUE(encoded_->Assemble(&out));
  Bytes expected = {'x', 'y'};
  expected.insert(expected.end(), kPeImage.begin(), kPeImage.end());
  EXPECT_EQ(expected, SinkBytes(out));
}

// Round trip through the flat serialised form: the program read back must write the same streams
// and assemble the same image as the directly encoded one.
TEST_F(PeProgramTest, SurvivesSerialisationAndReading) {
  ByteSinkSet sinks;
  ASSERT_TRUE(encoded_->WriteTo(&sinks));
  ByteSink flat;
  ASSERT_TRUE(sinks.Serialize(&flat));
  ByteSourceSet sources;
  ASSERT_TRUE(sources.ParseSet(flat.Data(), flat.Length()));
  std::unique_ptr<EncodedProgram> read = EncodedProgram::ReadFrom(&sources);
  ASSERT_TRUE(read);

  EXPECT_EQ(kPeStreams, Written(*read));
  ByteSink out;
  ASSERT_TRUE(read->Assemble(&out));
  EXPECT_EQ(kPeImage, SinkBytes(out));
}

// WriteTo fails on a sink set whose count is already nine instead of ten.
TEST_F(PeProgramTest, WritesOnlyIntoATenStreamSet) {
  ByteSinkSet sinks;
  ASSERT_TRUE(sinks.SetCount(9));
  EXPECT_FALSE(encoded_->WriteTo(&sinks));
}

// The image base 0x140000000 keeps only its low 32 bits, 0x40000000. That is stored as the varint
// 0x80 0x80 0x80 0x80 0x04, followed by a zero origin count. The abs32 output is then 0x40000000 +
// 0x1234, in little-endian order.
TEST(EncodedProgramTest, ImageBaseKeepsOnlyItsLow32Bits) {
  AsmProgram program(EXE_WIN_32_X64);
  program.set_image_base(0x140000000ull);
  ASSERT_TRUE(program.EmitAbs32(program.Abs32Label(0x1234)));
  program.AssignDefaultIndexes();
  std::unique_ptr<EncodedProgram> encoded = program.Encode();
  ASSERT_TRUE(encoded);
  Streams streams = Written(*encoded);
  EXPECT_EQ((Bytes{0x80, 0x80, 0x80, 0x80, 0x04, 0x00}), streams[0]);

  std::unique_ptr<EncodedProgram> read = Read(streams);
  ASSERT_TRUE(read);
  EXPECT_EQ(0x40000000u, read->image_base());
  ByteSink out;
  ASSERT_TRUE(read->Assemble(&out));
  EXPECT_EQ((Bytes{0x34, 0x12, 0x00, 0x40}), SinkBytes(out));
}

// Rel32 RVAs are stored as deltas modulo 2^32. After 0xFFFFFFF0, the next RVA 0x10 is written as
// the delta 0x20, and reading adds it back with the same wrap-around.
TEST(EncodedProgramTest, RvaDeltasWrapAround) {
  EncodedProgram program;
  ASSERT_TRUE(program.DefineRel32Label(0, 0xFFFFFFF0));
  ASSERT_TRUE(program.DefineRel32Label(1, 0x10));
  Streams streams = Written(program);
  EXPECT_EQ((Bytes{0x02, 0xF0, 0xFF, 0xFF, 0xFF, 0x0F, 0x20}), streams[6]);
  std::unique_ptr<EncodedProgram> read = Read(streams);
  ASSERT_TRUE(read);
  EXPECT_EQ((std::vector<uint32_t>{0xFFFFFFF0, 0x10}), ToVector(read->rel32_rvas()));
}

// An unset slot takes the RVA of the closest defined slot before it. Slot 0 has none before it, so
// it stays 0. The values need not rise, as 0x100 after 0x900 shows.
TEST(EncodedProgramTest, LabelGapsTakeTheNearestEarlierRva) {
  EncodedProgram program;
  ASSERT_TRUE(program.DefineAbs32Label(1, 0x500));
  ASSERT_TRUE(program.DefineAbs32Label(4, 0x900));
  ASSERT_TRUE(program.DefineAbs32Label(6, 0x100));
  program.FillLabelGaps();
  EXPECT_EQ((std::vector<uint32_t>{0, 0x500, 0x500, 0x500, 0x900, 0x900, 0x100}),
            ToVector(program.abs32_rvas()));
}

// Assembly of hand-written streams. Ops: 0 origin, 1 copy, 2 copy1, 3 rel32,
// 4 abs32, 5/8 PE table, 6/7 ELF table, 0x1000+ ARM branches.
struct AssembleCase {
  const char* what;
  Streams streams;
  bool ok;
  Bytes image;
};

// Each case runs Read and then Assemble on a full stream set. In the first case, the origins
// 0x1008, 0x1004 and 0x2000 each get one abs32 of RVA 0x77. The table sorts 0x1004 before 0x1008
// under page 0x1000, and the single entry for page 0x2000 becomes a block padded to 12 bytes.
const AssembleCase kAssembleCases[] = {
    {"PE table: all but the last rva sorted, odd block padded",
     {{0, 3, 0x88, 0x20, 0x84, 0x20, 0x80, 0x40},
      {7, 0, 4, 0, 4, 0, 4, 5},
      {0},
      {3, 0, 0, 0},
      {0},
      {1, 0x77},
      {0},
      {0},
      {},
      {}},
     true,
     {0x77, 0, 0, 0, 0x77, 0, 0, 0, 0x77, 0, 0, 0,
      0x00, 0x10, 0, 0, 0x0C, 0, 0, 0, 0x04, 0x30, 0x08, 0x30,
      0x00, 0x20, 0, 0, 0x0C, 0, 0, 0, 0x00, 0x30, 0x00, 0x00}},
    {"PE64 table uses type 10, the last entry stays last",
     {{0, 3, 0x80, 0x40, 0x84, 0x20, 0x80, 0x20},
      {8, 8, 0, 4, 0, 4, 0, 4, 2},
      {1, 0xCC},
      {3, 0, 0, 0},
      {0},
      {1, 0},
      {0},
      {0},
      {},
      {}},
     true,
     {0x00, 0x10, 0, 0, 0x0C, 0, 0, 0, 0x04, 0xA0, 0x00, 0x00,
      0x00, 0x20, 0, 0, 0x0C, 0, 0, 0, 0x00, 0xA0, 0x00, 0x00,
      0x00, 0x10, 0, 0, 0x0C, 0, 0, 0, 0x00, 0xA0, 0x00, 0x00,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xCC}},
    {"ELF x86 table lands at its marker",
     {{0, 1, 0x10},
      {5, 2, 6, 0, 4, 4},
      {1, 0xAB},
      {2, 0, 0},
      {0},
      {1, 0x30},
      {0},
      {0},
      {},
      {}},
     true,
     {0xAB, 0x10, 0, 0, 0, 8, 0, 0, 0, 0x14, 0, 0, 0, 8, 0, 0, 0, 0x30, 0, 0, 0, 0x30, 0, 0, 0}},
    {"ELF ARM table uses type 23",
     {{0, 1, 0x08}, {3, 7, 0, 4}, {0}, {1, 0}, {0}, {1, 0x30}, {0}, {0}, {}, {}},
     true,
     {0x08, 0, 0, 0, 23, 0, 0, 0, 0x30, 0, 0, 0}},
    {"rel32 is relative to the end of the operand",
     {{0, 1, 0x10}, {3, 0, 3, 3}, {0}, {0}, {2, 1, 0}, {0}, {2, 0x08, 0x20}, {0}, {}, {}},
     true,
     {0x14, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF}},
    {"ARM branches of every type",
     {{0, 1, 0x40},
      {6, 0, 0xD0, 0x21, 0x9C, 0x40, 0xEA, 0x61, 0xF7, 0x89, 0x01, 0x80, 0xA0, 0x01},
      {0},
      {0},
      {5, 0, 0, 0, 0, 0},
      {0},
      {1, 0x40},
      {0},
      {},
      {}},
     true,
     {0xFE, 0xD0, 0xFD, 0xE7, 0xFD, 0xFF, 0xFF, 0xEA, 0xFF, 0xF7, 0xFA, 0xFF, 0x3F, 0xF4,
      0xF8, 0xAF}},
    {"origins may be left over",
     {{0, 2, 1, 2}, {1, 0}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}},
     true,
     {}},
    {"origins exhausted", {{0, 0}, {1, 0}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}}, false, {}},
    {"copy without a count", {{0, 0}, {1, 1}, {1, 7}, {0}, {0}, {0}, {0}, {0}, {}, {}}, false, {}},
    {"copy longer than the bytes",
     {{0, 0}, {1, 1}, {1, 7}, {0}, {0}, {0}, {0}, {1, 2}, {}, {}},
     false,
     {}},
    {"copy1 without a byte", {{0, 0}, {1, 2}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}}, false, {}},
    {"rel32 index out of range",
     {{0, 0}, {1, 3}, {0}, {0}, {1, 1}, {0}, {1, 5}, {0}, {}, {}},
     false,
     {}},
    {"rel32 without an index", {{0, 0}, {1, 3}, {0}, {0}, {0}, {0}, {1, 5}, {0}, {}, {}}, false, {}},
    {"abs32 index out of range",
     {{0, 0}, {1, 4}, {0}, {1, 1}, {0}, {1, 5}, {0}, {0}, {}, {}},
     false,
     {}},
    {"ARM branch index out of range",
     {{0, 0}, {1, 0x80, 0x20}, {0}, {0}, {1, 0}, {0}, {0}, {0}, {}, {}},
     false,
     {}},
    {"two PE markers", {{0, 0}, {2, 5, 8}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}}, false, {}},
    {"two ELF markers", {{0, 0}, {2, 6, 6}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}}, false, {}},
    {"op 9", {{0, 0}, {1, 9}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}}, false, {}},
    {"op 0xFFF", {{0, 0}, {1, 0xFF, 0x1F}, {0}, {0}, {1, 0}, {0}, {1, 0}, {0}, {}, {}}, false, {}},
    {"op 0x6000", {{0, 0}, {1, 0x80, 0xC0, 1}, {0}, {0}, {1, 0}, {0}, {1, 0}, {0}, {}, {}}, false,
     {}},
    {"op 0x11000",
     {{0, 0}, {1, 0x80, 0xA0, 4}, {0}, {0}, {1, 0}, {0}, {1, 0}, {0}, {}, {}},
     false,
     {}},
    {"copy count left over", {{0, 0}, {0}, {0}, {0}, {0}, {0}, {0}, {1, 0}, {}, {}}, false, {}},
    {"copy byte left over", {{0, 0}, {0}, {1, 7}, {0}, {0}, {0}, {0}, {0}, {}, {}}, false, {}},
    {"abs32 index left over", {{0, 0}, {0}, {0}, {1, 0}, {0}, {1, 5}, {0}, {0}, {}, {}}, false, {}},
    {"rel32 index left over", {{0, 0}, {0}, {0}, {0}, {1, 0}, {0}, {1, 5}, {0}, {}, {}}, false, {}},
};

// The image is compared only for cases that must succeed; the output of a refused Assemble is not
// checked.
TEST(EncodedProgramAssembleTest, HandWrittenStreams) {
  for (const AssembleCase& c : kAssembleCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<EncodedProgram> program = Read(c.streams);
    ASSERT_TRUE(program);
    ByteSink out;
    EXPECT_EQ(c.ok, program->Assemble(&out));
    if (c.ok) {
      EXPECT_EQ(c.image, SinkBytes(out));
    }
  }
}

// Streams that ReadFrom must refuse (or, where noted, accept).
struct ReadCase {
  const char* what;
  Streams streams;
  bool ok;
};

// The smallest set ReadFrom accepts: image base 0 with no origins, a zero count in each of streams
// 1 to 7, and streams 8 and 9 empty.
const Streams kMinimal = {{0, 0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {}, {}};

// Copies the base set with one stream replaced, so each read case spoils exactly one stream.
Streams With(size_t stream, Bytes bytes, Streams streams = kMinimal) {
  streams[stream] = std::move(bytes);
  return streams;
}

// Only the first three cases are accepted. Data in stream 9 goes unread, and a set may end after
// stream 8 but not before it. Any byte left unread in streams 0 to 8, or a count the stream cannot
// supply, is refused.
const ReadCase kReadCases[] = {
    {"minimal", kMinimal, true},
    {"data in stream 9 is ignored", With(9, {1, 2, 3}), true},
    {"nine streams", Streams(kMinimal.begin(), kMinimal.begin() + 9), true},
    {"eight streams", Streams(kMinimal.begin(), kMinimal.begin() + 8), false},
    {"data left in stream 8", With(8, {0}), false},
    {"byte left after the origins", With(0, {0, 0, 0}), false},
    {"no image base", With(0, {}), false},
    {"image base varint unterminated", With(0, {0x80}), false},
    {"too few origins", With(0, {0, 2, 1}), false},
    {"count larger than the stream", With(1, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}), false},
    {"huge op count", With(1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}), false},
    {"too few ops", With(1, {3, 0, 0}), false},
    {"op varint unterminated", With(1, {1, 0x81}), false},
    {"too few copy bytes", With(2, {3, 1, 2}), false},
    {"copy bytes left over", With(2, {1, 1, 2}), false},
    {"abs32 index count too high", With(3, {2, 0}), false},
    {"rel32 index left over", With(4, {0, 0}), false},
    {"abs32 rva missing", With(5, {1}), false},
    {"rel32 rva varint unterminated", With(6, {1, 0xFF}), false},
    {"copy count missing", With(7, {2, 1}), false},
    {"empty copy counts stream", With(7, {}), false},
};

TEST(EncodedProgramReadTest, MalformedStreamsFailCleanly) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.ok, Read(c.streams) != nullptr);
  }
  // ReadFrom also refuses a null source set.
  EXPECT_FALSE(EncodedProgram::ReadFrom(nullptr));
}

// Sizes beyond the 32-bit capacity put an array into its failed state, which
// must refuse every later write instead of writing through a freed buffer.
TEST(PodArrayTest, AnArrayThatCouldNotGrowStaysFailed) {
  // The array holds one element before the failed resize. Afterwards it reports size 0 and a null
  // buffer, so the earlier element is gone as well.
  PodArray<uint32_t> array;
  ASSERT_TRUE(array.Append(7));
  EXPECT_FALSE(array.Resize(0xFFFFFFFFu, 0));
  EXPECT_TRUE(array.failed());
  EXPECT_EQ(0u, array.size());
  const uint32_t values[2] = {1, 2};
  EXPECT_FALSE(array.Append(3));
  EXPECT_FALSE(array.Append(values, 2));
  EXPECT_FALSE(array.Resize(4, 0));
  EXPECT_EQ(nullptr, array.data());
}

// 4097 entries at 0x3008 split into two blocks. The full block holds 4096 entries, and its size
// field is 8 + 4096 * 2 = 0x2008. The second block holds one entry padded to 12 bytes. Every entry
// reads 0x3008, type 3 with offset 8 on page 0x3000.
TEST(RelocationTableTest, FullPageSplitsIntoBlocksOf4096) {
  std::vector<uint32_t> rvas(4097, 0x3008);
  ByteSink out;
  ASSERT_TRUE(WritePeRelocationTable(rvas.data(), rvas.size(), kPeRelocHighLow, &out));
  ASSERT_EQ(8u + 4096 * 2 + 8 + 4, out.Length());
  const uint8_t* second = out.Data() + 8 + 4096 * 2;
  EXPECT_EQ((Bytes{0x00, 0x30, 0, 0, 0x08, 0x20, 0, 0}), Bytes(out.Data(), out.Data() + 8));
  EXPECT_EQ((Bytes{0x00, 0x30, 0, 0, 0x0C, 0, 0, 0, 0x08, 0x30, 0, 0}), Bytes(second, second + 12));
}

// An empty position list writes no block header at all, for both the PE and the ELF table.
TEST(RelocationTableTest, NoPositionsWriteNothing) {
  ByteSink out;
  EXPECT_TRUE(WritePeRelocationTable(nullptr, 0, kPeRelocHighLow, &out));
  EXPECT_TRUE(WriteElfRelocationTable(nullptr, 0, kElfRelocRelative386, &out));
  EXPECT_EQ(0u, out.Length());
}

// The second model's ops: a 64-bit address, relative operands followed by an
// immediate, and an AArch64 branch whose other bits come from stream 8.
TEST(SecondModelProgramTest, NewOpsAssembleAndStayOutOfTheFirstModel) {
  // The labels are abs32 index 0 at 0x2000 and rel32 index 0 at 0x1010. Code is placed at 0x1000
  // and again at 0x1100.
  EncodedProgram program(ProgramModel::kSecond);
  program.set_image_base(0x10000);
  ASSERT_TRUE(program.DefineAbs32Label(0, 0x2000));
  ASSERT_TRUE(program.DefineRel32Label(0, 0x1010));
  program.FillLabelGaps();
  const uint8_t imm[7] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  ASSERT_TRUE(program.AddOrigin(0x1000));
  ASSERT_TRUE(program.AddAbs64(0));          // 0x1000: 8 bytes
  ASSERT_TRUE(program.AddRel32Tail(1, 0));   // 0x1008, ends at 0x100D
  ASSERT_TRUE(program.AddCopy(imm, 1));
  ASSERT_TRUE(program.AddRel32Tail(2, 0));   // 0x100D, ends at 0x1013
  ASSERT_TRUE(program.AddCopy(imm + 1, 2));
  ASSERT_TRUE(program.AddRel32Tail(4, 0));   // 0x1013, ends at 0x101B
  ASSERT_TRUE(program.AddCopy(imm + 3, 4));
  ASSERT_TRUE(program.AddOrigin(0x1100));
  ASSERT_TRUE(program.AddAarch64(0, 0x94000000, 0));  // bl 0x1010 from 0x1100
  EXPECT_FALSE(program.AddAarch64(7, 0, 0));         // no such reference type

  // The abs64 field is 0x10000 + 0x2000, written as eight bytes. Each rel32 is measured from the
  // end of the operand plus its trailing immediate, giving 3, -3 and -0xB. For the branch, -0xF0
  // divided by 4 is -0x3C; its low 26 bits OR'd into 0x94000000 give 0x97FFFFC4.
  const Bytes expected = {0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x12000
                          0x03, 0x00, 0x00, 0x00, 0x01,                    // 0x1010 - 0x100D
                          0xFD, 0xFF, 0xFF, 0xFF, 0x34, 0x12,              // 0x1010 - 0x1013
                          0xF5, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12,  // 0x1010 - 0x101B
                          0xC4, 0xFF, 0xFF, 0x97};                          // bl -0xF0
  ByteSink direct;
  ASSERT_TRUE(program.Assemble(&direct));
  EXPECT_EQ(SinkBytes(direct), expected);

  const Streams streams = Written(program);
  // The branch's template word goes into its own list, the one written to stream 8. That is why
  // the first-model read below fails on these streams.
  EXPECT_EQ(ToVector(program.templates()), std::vector<uint32_t>{0x94000000});
  std::unique_ptr<EncodedProgram> read = Read(streams, ProgramModel::kSecond);
  ASSERT_NE(read, nullptr);
  ByteSink out;
  ASSERT_TRUE(read->Assemble(&out));
  EXPECT_EQ(SinkBytes(out), expected);

  // A first-model reader leaves the templates unread, and a first-model
  // program neither takes nor assembles the new ops.
  EXPECT_EQ(Read(streams), nullptr);
  EncodedProgram first;
  // A first-model program refuses each second-model op as it is added.
  EXPECT_FALSE(first.AddAbs64(0));
  EXPECT_FALSE(first.AddRel32Tail(1, 0));
  EXPECT_FALSE(first.AddAarch64(0, 0x94000000, 0));
  // With stream 8 emptied, the first model can read the rest. Its Assemble still refuses, because
  // the ops are not first-model ops.
  Streams without_templates = streams;
  without_templates[8].clear();
  std::unique_ptr<EncodedProgram> misread = Read(without_templates);
  ASSERT_NE(misread, nullptr);
  ByteSink refused;
  EXPECT_FALSE(misread->Assemble(&refused));
}

}  // namespace
}  // namespace qcpatch
