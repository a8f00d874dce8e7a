// Tests of the engine's streams, varints and stream sets.
#include <qcpatch/streams.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <qclog/log.h>

// The sticky-failure tests ask for impossible allocations; under AddressSanitizer
// they must come back as null instead of ending the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the written bytes [Data, Data + Length). A sink that never allocated has a null Data()
// and a Length() of 0, which gives an empty vector.
Bytes ToBytes(const ByteSink& sink) { return Bytes(sink.Data(), sink.Data() + sink.Length()); }

// The string's bytes, without a terminating NUL.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Output ignores every field except the finished line and writes that line to stderr. The death
// test creates one inside the dying statement, and EXPECT_EXIT matches its pattern against stderr.
class StderrSink : public qclog::LogBase {
 public:
  void Output(const std::string&, int, const std::string&, uint64_t, const std::string&,
              const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

// ---------------------------------------------------------------------------
// Varints

struct UVarintCase {
  uint32_t value;
  Bytes bytes;
};

// Each byte holds 7 bits, low group first, and a set high bit means another byte follows. For
// example, 300 has low bits 0x2C, which becomes 0xAC with the continuation bit, and 300 >> 7 = 2
// becomes 0x02. The pairs 127/128, 16383/16384 and so on mark where the encoding grows by one
// byte. 0xFFFFFFFF needs five bytes, and only 4 bits are left for the last one (0x0F).
const UVarintCase kUVarints[] = {
    {0, {0x00}},
    {1, {0x01}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {300, {0xAC, 0x02}},
    {16383, {0xFF, 0x7F}},
    {16384, {0x80, 0x80, 0x01}},
    {2097151, {0xFF, 0xFF, 0x7F}},
    {2097152, {0x80, 0x80, 0x80, 0x01}},
    {20090218, {0xEA, 0x9A, 0xCA, 0x09}},
    {132781929, {0xE9, 0xAE, 0xA8, 0x3F}},
    {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
    {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
    {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
};

// Each value is written, then read back. Consumed() checks that the reader took exactly the bytes
// the writer produced.
TEST(VarintTest, UnsignedTable) {
  for (const UVarintCase& c : kUVarints) {
    ByteSink sink;
    ASSERT_TRUE(sink.WriteUVarint(c.value));
    EXPECT_EQ(ToBytes(sink), c.bytes) << c.value;
    ByteSource source(c.bytes.data(), c.bytes.size());
    uint32_t value = 0;
    ASSERT_TRUE(source.ReadUVarint(&value)) << c.value;
    EXPECT_EQ(value, c.value);
    EXPECT_TRUE(source.Consumed());
  }
}

// For values that fit in 32 bits, WriteSize must emit the same bytes as WriteUVarint.
TEST(VarintTest, WriteSizeIsTheUnsignedVarint) {
  for (const UVarintCase& c : kUVarints) {
    ByteSink sink;
    ASSERT_TRUE(sink.WriteSize(c.value));
    EXPECT_EQ(ToBytes(sink), c.bytes) << c.value;
  }
}

// Four full groups carry 28 bits, which leaves 4 for the fifth byte.
TEST(VarintTest, FifthByte) {
  // 0x7F as 5th byte is accepted; only its low 4 bits count.
  const Bytes high = {0x80, 0x80, 0x80, 0x80, 0x7F};
  ByteSource source(high.data(), high.size());
  // Starting from 1 shows that the result replaces the old value: if bits were OR-ed in, the
  // result would be 0xF0000001. The four 0x80 bytes add zeros, and 0x7F & 0x0F = 0xF is shifted by
  // 28, giving 0xF0000000.
  uint32_t value = 1;
  ASSERT_TRUE(source.ReadUVarint(&value));
  EXPECT_EQ(value, 0xF0000000u);
  EXPECT_TRUE(source.Consumed());

  const Bytes all = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // Init points the same source at a new range.
  source.Init(all.data(), all.size());
  ASSERT_TRUE(source.ReadUVarint(&value));
  EXPECT_EQ(value, 0xFFFFFFFFu);

  // A 5th byte of 0x80 or more fails without moving the cursor.
  for (uint8_t last : {0x80, 0x81, 0xFF}) {
    // The trailing 0x00 means a sixth byte is available, so the failure comes from the fifth
    // byte's continuation bit, not from running out of input.
    const Bytes bad = {0x80, 0x80, 0x80, 0x80, last, 0x00};
    source.Init(bad.data(), bad.size());
    // A sentinel value shows that a failed read leaves the output untouched.
    value = 7;
    EXPECT_FALSE(source.ReadUVarint(&value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(source.Remaining(), bad.size());
  }
}

TEST(VarintTest, RunningOutOfBytesFails) {
  // Every case is empty or ends on a byte with the continuation bit set, so the varint is never
  // finished. Both readers must fail, and Remaining() must show that no bytes were consumed.
  const Bytes cases[] = {{}, {0x80}, {0x80, 0x80}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (const Bytes& bytes : cases) {
    ByteSource source(bytes.data(), bytes.size());
    uint32_t u = 0;
    int32_t s = 0;
    EXPECT_FALSE(source.ReadUVarint(&u));
    EXPECT_FALSE(source.ReadSVarint(&s));
    EXPECT_EQ(source.Remaining(), bytes.size());
  }
}

TEST(VarintTest, SignedTable) {
  // Zigzag mapping sends n >= 0 to 2n and n < 0 to -2n - 1, so small magnitudes of either sign
  // stay short. For example, -65 becomes 129, encoded as 0x81 0x01. INT32_MAX becomes 0xFFFFFFFE
  // and INT32_MIN becomes 0xFFFFFFFF, and both take five bytes.
  const std::pair<int32_t, Bytes> cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {2, {0x04}},
      {63, {0x7E}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {-65, {0x81, 0x01}},
      {std::numeric_limits<int32_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    ByteSink sink;
    ASSERT_TRUE(sink.WriteSVarint(c.first));
    EXPECT_EQ(ToBytes(sink), c.second) << c.first;
    ByteSource source(c.second.data(), c.second.size());
    // A sentinel that no case decodes to, so a read that left the value alone cannot pass.
    int32_t value = 12345;
    ASSERT_TRUE(source.ReadSVarint(&value));
    EXPECT_EQ(value, c.first);
  }
  // Reading: 1 -> -1, 3 -> -2, 4 -> 2.
  const Bytes raw = {0x01, 0x03, 0x04};
  ByteSource source(raw.data(), raw.size());
  int32_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(source.ReadSVarint(&a));
  ASSERT_TRUE(source.ReadSVarint(&b));
  ASSERT_TRUE(source.ReadSVarint(&c));
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -2);
  EXPECT_EQ(c, 2);
}

// WriteSize accepts a 64-bit value but asserts that it survives narrowing to 32 bits. 2^32 does
// not, so the process logs a CRITICAL assertion line and exits with code 1. The pattern matches
// that logged line.
TEST(VarintDeathTest, WriteSizeAbove32BitsAsserts) {
  EXPECT_EXIT(
      {
        StderrSink log;
        ByteSink sink;
        sink.WriteSize(uint64_t{1} << 32);
      },
      ::testing::ExitedWithCode(1),
      R"re(\|CRITICAL\|              \|   \|Assertion "value == narrowed_value" failed at )re"
      R"re(\.\./\.\./\.\./\.\./deps/qcpatch/src/lib/streams:209; )re");
}

// The largest value that passes the narrowing check, written as a five-byte varint.
TEST(VarintTest, WriteSizeLargestValue) {
  ByteSink sink;
  ASSERT_TRUE(sink.WriteSize(0xFFFFFFFFu));
  EXPECT_EQ(ToBytes(sink), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

// ---------------------------------------------------------------------------
// ByteSource

TEST(ByteSourceTest, ReadAndSkip) {
  const Bytes data = {1, 2, 3, 4, 5};
  ByteSource source(data.data(), data.size());
  EXPECT_EQ(source.Remaining(), 5u);
  EXPECT_FALSE(source.Consumed());
  uint8_t buffer[8] = {};
  ASSERT_TRUE(source.Read(buffer, 2));
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 2);
  EXPECT_FALSE(source.Read(buffer, 4));  // only 3 left: no move
  EXPECT_EQ(source.Remaining(), 3u);
  EXPECT_FALSE(source.Skip(4));
  EXPECT_EQ(source.Remaining(), 3u);
  ASSERT_TRUE(source.Skip(1));
  // A zero-byte read succeeds and does not move the cursor.
  ASSERT_TRUE(source.Read(buffer, 0));
  ASSERT_TRUE(source.Read(buffer, 2));
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(buffer[1], 5);
  EXPECT_TRUE(source.Consumed());
  EXPECT_EQ(source.Remaining(), 0u);
  EXPECT_FALSE(source.Read(buffer, 1));
  // Skipping zero bytes succeeds even at the end.
  EXPECT_TRUE(source.Skip(0));
  // Start() and End() keep the original range while Current() moves. Here Current() has reached
  // End().
  EXPECT_EQ(source.Start(), data.data());
  EXPECT_EQ(source.End(), data.data() + data.size());
  EXPECT_EQ(source.Current(), source.End());
}

TEST(ByteSourceTest, EmptyAndNull) {
  ByteSource empty;
  EXPECT_TRUE(empty.Consumed());
  EXPECT_EQ(empty.Remaining(), 0u);
  EXPECT_FALSE(empty.Skip(1));
  ByteSource null(nullptr, 100);  // a null range is empty
  EXPECT_EQ(null.Remaining(), 0u);
}

TEST(ByteSourceTest, OverSinkContents) {
  ByteSink sink;
  ASSERT_TRUE(sink.Write("abc", 3));
  // The source views the sink's buffer in place (Start() equals sink.Data()); it does not copy it.
  ByteSource source(sink);
  EXPECT_EQ(source.Start(), sink.Data());
  EXPECT_EQ(source.Remaining(), 3u);
  char c = 0;
  ASSERT_TRUE(source.Read(&c, 1));
  EXPECT_EQ(c, 'a');
}

// ---------------------------------------------------------------------------
// ByteSink

TEST(ByteSinkTest, GrowthRules) {
  // The first allocation is 256 bytes. After that, capacity doubles until it holds Length() + n.
  // For example, 257 bytes gives 512, and 1257 bytes goes 512 → 1024 → 2048.
  ByteSink sink;
  EXPECT_EQ(sink.Capacity(), 0u);
  EXPECT_EQ(sink.Data(), nullptr);
  ASSERT_TRUE(sink.Write("", 0));  // n = 0 touches nothing
  EXPECT_EQ(sink.Capacity(), 0u);
  EXPECT_EQ(sink.Data(), nullptr);

  const Bytes block(1000, 0x5A);
  ASSERT_TRUE(sink.Write(block.data(), 1));
  EXPECT_EQ(sink.Capacity(), 256u);
  ASSERT_TRUE(sink.Write(block.data(), 255));
  EXPECT_EQ(sink.Capacity(), 256u);
  ASSERT_TRUE(sink.Write(block.data(), 1));  // 257 -> doubles to 512
  EXPECT_EQ(sink.Capacity(), 512u);
  ASSERT_TRUE(sink.Write(block.data(), 1000));  // 1257 -> 1024 -> 2048
  EXPECT_EQ(sink.Capacity(), 2048u);
  EXPECT_EQ(sink.Length(), 1257u);

  // Reserve allocates exactly length + n (no doubling), or nothing.
  ASSERT_TRUE(sink.Reserve(100));
  EXPECT_EQ(sink.Capacity(), 2048u);
  // 1257 + 1000 = 2257 exceeds 2048, so capacity becomes exactly 2257.
  ASSERT_TRUE(sink.Reserve(1000));
  EXPECT_EQ(sink.Capacity(), 2257u);
  // Growth starts from the old capacity.
  ASSERT_TRUE(sink.Write(block.data(), 1000));
  ASSERT_TRUE(sink.Write(block.data(), 1));
  // The 1000-byte write fills the buffer to exactly 2257. The next byte needs 2258, so capacity
  // doubles from 2257 to 4514.
  EXPECT_EQ(sink.Capacity(), 4514u);
  EXPECT_EQ(sink.Length(), 2258u);

  ByteSink small;
  ASSERT_TRUE(small.Reserve(10));
  EXPECT_EQ(small.Capacity(), 256u);  // at least 256
  EXPECT_EQ(small.Length(), 0u);
  ByteSink zero;
  // Reserving zero bytes allocates nothing, just as a zero-byte write does.
  ASSERT_TRUE(zero.Reserve(0));
  EXPECT_EQ(zero.Capacity(), 0u);
}

TEST(ByteSinkTest, ContentsSurviveGrowth) {
  ByteSink sink;
  Bytes expected;
  // 5000 single-byte writes pass through capacities 256, 512, 1024, 2048, 4096 and 8192, so the
  // earlier contents must be carried across each regrowth.
  for (int i = 0; i < 5000; ++i) {
    const uint8_t b = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(sink.Write(&b, 1));
    expected.push_back(b);
  }
  EXPECT_EQ(ToBytes(sink), expected);
}

TEST(ByteSinkTest, WritingItsOwnBytes) {
  ByteSink sink;
  ASSERT_TRUE(sink.Write("abcd", 4));
  ASSERT_TRUE(sink.Write(sink.Data(), 4));  // fits: no growth
  EXPECT_EQ(ToBytes(sink), ToBytes("abcdabcd"));
  const Bytes fill(248, 'x');
  ASSERT_TRUE(sink.Write(fill.data(), fill.size()));
  EXPECT_EQ(sink.Capacity(), 256u);
  // Length equals capacity (256), so writing 256 more needs 512 while the source points into the
  // buffer being replaced. The second half must still equal the first half.
  ASSERT_TRUE(sink.Write(sink.Data(), 256));  // grows while reading the old buffer
  EXPECT_EQ(sink.Length(), 512u);
  EXPECT_EQ(Bytes(sink.Data(), sink.Data() + 256), Bytes(sink.Data() + 256, sink.Data() + 512));
}

TEST(ByteSinkTest, ReleaseAndReuse) {
  ByteSink sink;
  ASSERT_TRUE(sink.Write("abc", 3));
  // Release frees the buffer and returns the sink to its never-allocated state, so the next write
  // starts again at 256.
  sink.Release();
  EXPECT_EQ(sink.Data(), nullptr);
  EXPECT_EQ(sink.Length(), 0u);
  EXPECT_EQ(sink.Capacity(), 0u);
  ASSERT_TRUE(sink.Write("de", 2));
  EXPECT_EQ(sink.Capacity(), 256u);
  EXPECT_EQ(ToBytes(sink), ToBytes("de"));
}

// Length + n overflows 64 bits. The sink must reject the call before allocating, and unlike a
// failed allocation, this leaves the sink usable and its contents intact.
TEST(ByteSinkTest, LengthOverflowFailsWithoutStateChange) {
  ByteSink sink;
  ASSERT_TRUE(sink.Write("x", 1));
  const uint8_t* data = sink.Data();
  // A one-byte source with a huge n is acceptable here because the call is rejected before
  // anything is read.
  EXPECT_FALSE(sink.Write("y", std::numeric_limits<uint64_t>::max()));
  EXPECT_FALSE(sink.Reserve(std::numeric_limits<uint64_t>::max()));
  EXPECT_FALSE(sink.IsFailed());
  EXPECT_EQ(sink.Data(), data);
  EXPECT_EQ(sink.Length(), 1u);
  EXPECT_EQ(sink.Capacity(), 256u);
}

// 2^62 bytes cannot be allocated, and under AddressSanitizer the allocator option above makes it
// return null. The sink then drops its contents and enters a failed state: capacity is
// kFailedSinkCapacity, length is 0 and data is null.
TEST(ByteSinkTest, StickyFailure) {
  ByteSink sink;
  ASSERT_TRUE(sink.Write("abc", 3));
  EXPECT_FALSE(sink.Reserve(uint64_t{1} << 62));  // cannot be allocated
  EXPECT_TRUE(sink.IsFailed());
  EXPECT_EQ(sink.Capacity(), kFailedSinkCapacity);
  EXPECT_EQ(sink.Capacity(), 0xFFFFFFFFu);
  EXPECT_EQ(sink.Length(), 0u);
  EXPECT_EQ(sink.Data(), nullptr);
  // From now on everything fails.
  EXPECT_FALSE(sink.Write("d", 1));
  // In the failed state even a zero-byte write fails, unlike on a fresh sink.
  EXPECT_FALSE(sink.Write("", 0));
  EXPECT_FALSE(sink.Reserve(1));
  EXPECT_FALSE(sink.WriteUVarint(1));
  EXPECT_FALSE(sink.WriteSVarint(1));
  EXPECT_FALSE(sink.WriteSize(1));
  ByteSink other;
  ASSERT_TRUE(other.Write("xyz", 3));
  EXPECT_FALSE(sink.AppendSink(&other));
  EXPECT_EQ(other.Length(), 3u);  // not released on failure
  EXPECT_TRUE(sink.IsFailed());
  // Appending a failed sink fails too.
  EXPECT_FALSE(other.AppendSink(&sink));
  EXPECT_EQ(other.Length(), 3u);
  // Release makes it usable again.
  sink.Release();
  EXPECT_FALSE(sink.IsFailed());
  EXPECT_TRUE(sink.Write("d", 1));
}

// AppendSink moves other's bytes onto the end and releases other. An empty other succeeds without
// changing anything.
TEST(ByteSinkTest, AppendSinkReleasesOther) {
  ByteSink a, b;
  ASSERT_TRUE(a.Write("ab", 2));
  ASSERT_TRUE(b.Write("cde", 3));
  ASSERT_TRUE(a.AppendSink(&b));
  EXPECT_EQ(ToBytes(a), ToBytes("abcde"));
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
  ByteSink empty;
  ASSERT_TRUE(a.AppendSink(&empty));
  EXPECT_EQ(a.Length(), 5u);
  EXPECT_FALSE(a.AppendSink(nullptr));
  // A null sink and the sink itself are rejected rather than treated as empty.
  EXPECT_FALSE(a.AppendSink(&a));
}

TEST(ByteSinkTest, Move) {
  ByteSink a;
  ASSERT_TRUE(a.Write("abc", 3));
  ByteSink b(std::move(a));
  EXPECT_EQ(ToBytes(b), ToBytes("abc"));
  // A moved-from sink reads as empty.
  EXPECT_EQ(a.Length(), 0u);  // NOLINT(bugprone-use-after-move)
  ByteSink c;
  c = std::move(b);
  EXPECT_EQ(ToBytes(c), ToBytes("abc"));
}

// ---------------------------------------------------------------------------
// Sets

const Bytes kMagic = {0xEA, 0x9A, 0xCA, 0x09};

// Joins byte vectors in order. The tests use it to build the expected magic, count, length and
// data layouts.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The unread bytes of a source as text. The cursor does not move.
std::string StreamText(ByteSource* s) {
  return std::string(reinterpret_cast<const char*>(s->Current()), s->Remaining());
}

// Serialized layout: the magic bytes, a varint count, one varint length per stream, then the
// streams' bytes in index order. Here the lengths are 4, 0, 5, six zeros, and 2, because 300 takes
// two varint bytes.
TEST(StreamSetTest, SerializeAndParseRoundTrip) {
  ByteSinkSet sinks;
  EXPECT_EQ(sinks.Count(), 10u);
  ASSERT_TRUE(sinks.Stream(0)->Write("zero", 4));
  ASSERT_TRUE(sinks.Stream(2)->Write("two!!", 5));
  ASSERT_TRUE(sinks.Stream(9)->WriteUVarint(300));

  ByteSink header;
  ASSERT_TRUE(sinks.SerializeHeader(&header));
  EXPECT_EQ(ToBytes(header),
            Concat({kMagic, {10, 4, 0, 5, 0, 0, 0, 0, 0, 0, 2}}));

  ByteSink out;
  ASSERT_TRUE(sinks.Serialize(&out));
  EXPECT_EQ(ToBytes(out), Concat({ToBytes(header), ToBytes("zerotwo!!"), {0xAC, 0x02}}));
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(sinks.Stream(i)->Length(), 0u) << i;  // every stream is empty afterwards
  }

  ByteSourceSet sources;
  // Parsing splits the bytes after the header into one source per stream, using the lengths.
  ASSERT_TRUE(sources.ParseSet(out.Data(), out.Length()));
  EXPECT_EQ(sources.Count(), 10u);
  EXPECT_EQ(StreamText(sources.Stream(0)), "zero");
  EXPECT_EQ(sources.Stream(1)->Remaining(), 0u);
  EXPECT_EQ(StreamText(sources.Stream(2)), "two!!");
  uint32_t v = 0;
  // Stream 9 is still unread, and AllConsumed() stays false until every stream reaches its end.
  EXPECT_FALSE(sources.AllConsumed());
  ASSERT_TRUE(sources.Stream(9)->ReadUVarint(&v));
  EXPECT_EQ(v, 300u);
  ASSERT_TRUE(sources.Stream(0)->Skip(4));
  ASSERT_TRUE(sources.Stream(2)->Skip(5));
  EXPECT_TRUE(sources.AllConsumed());
  // An index at or past Count() returns null.
  EXPECT_EQ(sources.Stream(10), nullptr);
}

TEST(StreamSetTest, SmallerCount) {
  ByteSinkSet sinks;
  // Only counts 1 to 10 are accepted. A rejected count leaves the set at its default of 10.
  EXPECT_FALSE(sinks.SetCount(0));
  EXPECT_FALSE(sinks.SetCount(11));
  EXPECT_EQ(sinks.Count(), 10u);
  ASSERT_TRUE(sinks.SetCount(2));
  EXPECT_EQ(sinks.Stream(2), nullptr);
  ASSERT_TRUE(sinks.Stream(1)->Write("b", 1));
  ByteSink out;
  ASSERT_TRUE(sinks.Serialize(&out));
  // With count 2 the header lists two lengths, 0 and 1, followed by the single byte of stream 1.
  EXPECT_EQ(ToBytes(out), Concat({kMagic, {2, 0, 1, 'b'}}));
  ByteSourceSet sources;
  ASSERT_TRUE(sources.ParseSet(out.Data(), out.Length()));
  EXPECT_EQ(sources.Count(), 2u);
  EXPECT_EQ(sources.Stream(2), nullptr);
  EXPECT_EQ(StreamText(sources.Stream(1)), "b");
}

TEST(StreamSetTest, SerializeAppendsAfterExistingContents) {
  ByteSinkSet sinks;
  ASSERT_TRUE(sinks.SetCount(1));
  ASSERT_TRUE(sinks.Stream(0)->Write("x", 1));
  ByteSink out;
  ASSERT_TRUE(out.Write("pre", 3));
  ASSERT_TRUE(sinks.Serialize(&out));
  // Serialize appends after what the output already holds; it does not clear it.
  EXPECT_EQ(ToBytes(out), Concat({ToBytes("pre"), kMagic, {1, 1, 'x'}}));
}

TEST(StreamSetTest, CountZeroSet) {
  // Count 0 is the magic followed by one zero byte, with no lengths.
  const Bytes bytes = Concat({kMagic, {0}});
  ByteSourceSet set;
  ASSERT_TRUE(set.ParseSet(bytes.data(), bytes.size()));
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_EQ(set.Stream(0), nullptr);
  EXPECT_TRUE(set.AllConsumed());
  ByteSourceSet nested;
  // Nested headers are read from stream 0, which a count-0 set does not have.
  EXPECT_FALSE(set.ExtractNested(&nested));
  // Anything after a count-0 header is too much.
  const Bytes extra = Concat({kMagic, {0, 0}});
  EXPECT_FALSE(set.ParseSet(extra.data(), extra.size()));
}

TEST(StreamSetTest, ParseRejections) {
  ByteSourceSet set;
  // Count 11.
  const Bytes count11 = Concat({kMagic, {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  EXPECT_FALSE(set.ParseSet(count11.data(), count11.size()));
  // A failed parse leaves count 0 with no streams, not the default 10.
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_EQ(set.Stream(0), nullptr);
  // Lengths adding up to one byte less or more than the remaining bytes.
  const Bytes exact = Concat({kMagic, {2, 1, 2, 'a', 'b', 'c'}});
  ASSERT_TRUE(set.ParseSet(exact.data(), exact.size()));
  EXPECT_EQ(set.Count(), 2u);
  // 1 + 1 = 2 leaves one byte unclaimed, and trailing bytes are rejected.
  const Bytes one_less = Concat({kMagic, {2, 1, 1, 'a', 'b', 'c'}});
  EXPECT_FALSE(set.ParseSet(one_less.data(), one_less.size()));
  // A failure after a successful parse still clears the earlier streams.
  EXPECT_EQ(set.Stream(0), nullptr);
  const Bytes one_more = Concat({kMagic, {2, 1, 3, 'a', 'b', 'c'}});
  EXPECT_FALSE(set.ParseSet(one_more.data(), one_more.size()));
  const Bytes missing_byte = Concat({kMagic, {2, 1, 2, 'a', 'b'}});
  EXPECT_FALSE(set.ParseSet(missing_byte.data(), missing_byte.size()));
  // Wrong magic (20090219), and a truncated magic.
  const Bytes wrong_magic = {0xEB, 0x9A, 0xCA, 0x09, 1, 1, 'a'};
  EXPECT_FALSE(set.ParseSet(wrong_magic.data(), wrong_magic.size()));
  // Only three of the four magic bytes are present.
  EXPECT_FALSE(set.ParseSet(kMagic.data(), 3));
  // Missing count, missing lengths, unreadable length.
  EXPECT_FALSE(set.ParseSet(kMagic.data(), kMagic.size()));
  // Count 3, but only two lengths follow.
  const Bytes missing_length = Concat({kMagic, {3, 0, 0}});
  EXPECT_FALSE(set.ParseSet(missing_length.data(), missing_length.size()));
  // The fifth byte of the length varint has its continuation bit set, which makes the varint
  // invalid.
  const Bytes bad_length = Concat({kMagic, {1, 0x80, 0x80, 0x80, 0x80, 0x80}});
  EXPECT_FALSE(set.ParseSet(bad_length.data(), bad_length.size()));
  // Empty input and null.
  EXPECT_FALSE(set.ParseSet(nullptr, 0));
  EXPECT_FALSE(set.ParseSet(nullptr, 10));
  // Huge lengths whose sum exceeds 32 bits do not wrap.
  const Bytes huge = Concat({kMagic, {2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00}});
  EXPECT_FALSE(set.ParseSet(huge.data(), huge.size()));
}

// A set that was never parsed has ten empty streams, all of them consumed.
TEST(StreamSetTest, FreshSourceSet) {
  ByteSourceSet set;
  EXPECT_EQ(set.Count(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_NE(set.Stream(i), nullptr);
    EXPECT_TRUE(set.Stream(i)->Consumed());
  }
  EXPECT_TRUE(set.AllConsumed());
}

// A nested set whose streams are all empty contributes only its count, 0, to outer stream 0.
TEST(NestedSetTest, EmptyNestedSetWritesOnlyZero) {
  ByteSinkSet outer, nested;
  ASSERT_TRUE(outer.AppendNested(&nested));
  EXPECT_EQ(ToBytes(*outer.Stream(0)), (Bytes{0x00}));
  for (size_t i = 1; i < 10; ++i) EXPECT_EQ(outer.Stream(i)->Length(), 0u);
}

// The nested count is the last non-empty index plus one: stream 3 gives 4, with lengths 0, 2, 0,
// 1. Nested stream 0 is empty, so nothing follows the header. Every nested stream is emptied
// afterwards.
TEST(NestedSetTest, CountIsUpToTheLastNonEmptyStream) {
  ByteSinkSet outer, nested;
  ASSERT_TRUE(nested.Stream(3)->Write("d", 1));
  ASSERT_TRUE(nested.Stream(1)->Write("bb", 2));
  ASSERT_TRUE(outer.AppendNested(&nested));
  EXPECT_EQ(ToBytes(*outer.Stream(0)), (Bytes{4, 0, 2, 0, 1}));
  EXPECT_EQ(ToBytes(*outer.Stream(1)), ToBytes("bb"));
  EXPECT_EQ(ToBytes(*outer.Stream(3)), ToBytes("d"));
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(nested.Stream(i)->Length(), 0u);
}

TEST(NestedSetTest, NestedSetsInterleaveAndReadBackInOrder) {
  ByteSinkSet outer;
  ASSERT_TRUE(outer.Stream(0)->Write("H", 1));  // the outer set's own data first
  ByteSinkSet first, second, third;
  ASSERT_TRUE(first.Stream(0)->Write("f0", 2));
  ASSERT_TRUE(first.Stream(2)->Write("f2", 2));
  ASSERT_TRUE(second.Stream(1)->Write("s1", 2));
  ASSERT_TRUE(second.Stream(2)->Write("s2s2", 4));
  ASSERT_TRUE(second.Stream(9)->Write("s9", 2));
  ASSERT_TRUE(outer.AppendNested(&first));
  ASSERT_TRUE(outer.AppendNested(&second));
  ASSERT_TRUE(outer.AppendNested(&third));

  // Outer stream 0: the own byte, then each nested set's count and lengths followed
  // by its stream 0; outer stream k: the nested streams k one after another.
  EXPECT_EQ(ToBytes(*outer.Stream(0)),
            Concat({ToBytes("H"), {3, 2, 0, 2}, ToBytes("f0"), {10, 0, 2, 4, 0, 0, 0, 0, 0, 0, 2},
                    {0}}));
  EXPECT_EQ(ToBytes(*outer.Stream(2)), ToBytes("f2s2s2"));
  EXPECT_EQ(ToBytes(*outer.Stream(1)), ToBytes("s1"));
  EXPECT_EQ(ToBytes(*outer.Stream(9)), ToBytes("s9"));

  ByteSink flat;
  // Flattening the outer set hides the nesting. The nested sets come back only through
  // ExtractNested, in the order AppendNested added them.
  ASSERT_TRUE(outer.Serialize(&flat));
  ByteSourceSet in;
  ASSERT_TRUE(in.ParseSet(flat.Data(), flat.Length()));
  char h = 0;
  // The outer set's own byte has to be read first, because the nested headers follow it in stream
  // 0.
  ASSERT_TRUE(in.Stream(0)->Read(&h, 1));
  EXPECT_EQ(h, 'H');

  ByteSourceSet a, b, c;
  ASSERT_TRUE(in.ExtractNested(&a));
  // Although the nested count was 3, a keeps its count of 10, and the streams past the nested
  // count come out empty.
  EXPECT_EQ(a.Count(), 10u);  // left as it was
  EXPECT_EQ(StreamText(a.Stream(0)), "f0");
  EXPECT_EQ(StreamText(a.Stream(2)), "f2");
  EXPECT_EQ(a.Stream(1)->Remaining(), 0u);
  ASSERT_TRUE(in.ExtractNested(&b));
  EXPECT_EQ(StreamText(b.Stream(1)), "s1");
  EXPECT_EQ(StreamText(b.Stream(2)), "s2s2");
  EXPECT_EQ(StreamText(b.Stream(9)), "s9");
  EXPECT_EQ(b.Stream(0)->Remaining(), 0u);
  ASSERT_TRUE(in.ExtractNested(&c));
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(c.Stream(i)->Remaining(), 0u);
  EXPECT_TRUE(in.AllConsumed());
  ByteSourceSet d;
  // Stream 0 is exhausted, so there is no header left to extract.
  EXPECT_FALSE(in.ExtractNested(&d));
}

TEST(NestedSetTest, NestedStreamZeroFollowsTheHeaderInOuterStreamZero) {
  ByteSinkSet outer, nested;
  ASSERT_TRUE(nested.Stream(0)->Write("n0", 2));
  ASSERT_TRUE(nested.Stream(1)->Write("n1", 2));
  ASSERT_TRUE(outer.AppendNested(&nested));
  // Layout: count 2, lengths 2 and 2, then nested stream 0's bytes directly in outer stream 0.
  // Nested stream 1 goes to outer stream 1.
  EXPECT_EQ(ToBytes(*outer.Stream(0)), (Bytes{2, 2, 2, 'n', '0'}));
  ByteSink flat;
  ASSERT_TRUE(outer.Serialize(&flat));
  ByteSourceSet in, out;
  ASSERT_TRUE(in.ParseSet(flat.Data(), flat.Length()));
  ASSERT_TRUE(in.ExtractNested(&out));
  EXPECT_EQ(StreamText(out.Stream(0)), "n0");
  EXPECT_EQ(StreamText(out.Stream(1)), "n1");
  EXPECT_TRUE(in.AllConsumed());
}

TEST(NestedSetTest, ExtractRejections) {
  // Outer set with 3 streams: stream 0 holds nested headers.
  auto make = [](const Bytes& s0, const Bytes& s1, const Bytes& s2) {
    ByteSinkSet sinks;
    sinks.SetCount(3);
    sinks.Stream(0)->Write(s0.data(), s0.size());
    sinks.Stream(1)->Write(s1.data(), s1.size());
    sinks.Stream(2)->Write(s2.data(), s2.size());
    ByteSink out;
    sinks.Serialize(&out);
    return ToBytes(out);
  };
  ByteSourceSet nested;
  {
    // Count 4 exceeds the outer count 3.
    const Bytes bytes = make({4, 0, 0, 0, 0}, {}, {});
    ByteSourceSet in;
    ASSERT_TRUE(in.ParseSet(bytes.data(), bytes.size()));
    EXPECT_FALSE(in.ExtractNested(&nested));
    EXPECT_EQ(in.Stream(0)->Remaining(), 5u);  // nothing moved
  }
  {
    // Count 11.
    const Bytes bytes = make({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, {});
    ByteSourceSet in;
    ASSERT_TRUE(in.ParseSet(bytes.data(), bytes.size()));
    EXPECT_FALSE(in.ExtractNested(&nested));
  }
  {
    // Stream 2 too short by one byte.
    const Bytes bytes = make({3, 0, 1, 3}, {'a'}, {'x', 'y'});
    ByteSourceSet in;
    ASSERT_TRUE(in.ParseSet(bytes.data(), bytes.size()));
    EXPECT_FALSE(in.ExtractNested(&nested));
    // A failed extraction restores the cursors of all three streams, not just stream 0.
    EXPECT_EQ(in.Stream(0)->Remaining(), 4u);
    EXPECT_EQ(in.Stream(1)->Remaining(), 1u);
    EXPECT_EQ(in.Stream(2)->Remaining(), 2u);
  }
  {
    // Lengths missing in stream 0.
    const Bytes bytes = make({3, 0}, {}, {});
    ByteSourceSet in;
    ASSERT_TRUE(in.ParseSet(bytes.data(), bytes.size()));
    EXPECT_FALSE(in.ExtractNested(&nested));
  }
  {
    // Exactly fitting works.
    const Bytes bytes = make({3, 0, 1, 2}, {'a'}, {'x', 'y'});
    ByteSourceSet in;
    ASSERT_TRUE(in.ParseSet(bytes.data(), bytes.size()));
    ASSERT_TRUE(in.ExtractNested(&nested));
    EXPECT_EQ(StreamText(nested.Stream(2)), "xy");
    EXPECT_TRUE(in.AllConsumed());
  }
}

// Nested stream 2 is non-empty, so the nested count is 3, which exceeds the outer count of 2. The
// call fails without writing anything to outer stream 0.
TEST(NestedSetTest, AppendNestedNeedsTheOuterStreams) {
  ByteSinkSet outer, nested;
  ASSERT_TRUE(outer.SetCount(2));
  ASSERT_TRUE(nested.Stream(2)->Write("z", 1));
  EXPECT_FALSE(outer.AppendNested(&nested));
  EXPECT_EQ(outer.Stream(0)->Length(), 0u);
  EXPECT_FALSE(outer.AppendNested(nullptr));
  EXPECT_FALSE(outer.AppendNested(&outer));
}

}  // namespace
}  // namespace qcpatch
