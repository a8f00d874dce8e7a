// Tests of the compressed blob: round trips, blobs back to back,
// the four failure messages, and real blobs made by an independent implementation
// (tests/data/golden/files/c-*.qclz).
#include "lzma2/lzma2_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/streams.h>

#include "capture_sink.h"
#include "memory_budget.h"
#include "streams/checksum.h"
#include "test_data.h"
#include "test_files.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const ByteSink& sink) { return Bytes(sink.Data(), sink.Data() + sink.Length()); }

using qc3test::CaptureSink;
using qc3test::RandomData;
using qc3test::TextData;

using qc3test::ReadExpectedBytes;

std::string GoldenPath(const std::string& name) {
  return std::string(QC3_TEST_DATA_DIR) + "/golden/files/" + name;
}

Bytes Compress(const Bytes& data) {
  ByteSink out;
  EXPECT_TRUE(WriteLzma2Blob(data.data(), data.size(), &out));
  return ToBytes(out);
}

// The blob's parts: property byte, size varint, raw LZMA2 stream.
struct BlobParts {
  uint8_t property;
  uint32_t size;
  Bytes raw;
};

BlobParts Split(const Bytes& blob) {
  ByteSource source(blob.data(), blob.size());
  BlobParts parts{};
  EXPECT_TRUE(source.Read(&parts.property, 1));
  EXPECT_TRUE(source.ReadUVarint(&parts.size));
  parts.raw.assign(source.Current(), source.End());
  return parts;
}

Bytes Join(const BlobParts& parts) {
  ByteSink sink;
  sink.Write(&parts.property, 1);
  sink.WriteUVarint(parts.size);
  sink.Write(parts.raw.data(), parts.raw.size());
  return ToBytes(sink);
}

TEST(Lzma2BlobTest, RoundTrips) {
  const Bytes inputs[] = {Bytes{}, Bytes{'a'}, TextData(100), TextData(200000),
                          RandomData(70000, 1)};
  for (const Bytes& input : inputs) {
    const Bytes blob = Compress(input);
    const BlobParts parts = Split(blob);
    EXPECT_EQ(parts.property, 0x1C);  // level 9: 64 MiB dictionary
    EXPECT_EQ(parts.size, input.size());
    ASSERT_FALSE(parts.raw.empty());
    EXPECT_EQ(parts.raw.back(), 0x00);  // LZMA2 end marker

    ByteSource source(blob.data(), blob.size());
    ByteSink out;
    ASSERT_TRUE(source.ReadLzma2Blob(&out)) << input.size();
    EXPECT_TRUE(source.Consumed());
    EXPECT_EQ(ToBytes(out), input);
  }
}

TEST(Lzma2BlobTest, EmptyInputIsTheShortestBlob) {
  EXPECT_EQ(Compress(Bytes{}), (Bytes{0x1C, 0x00, 0x00}));
  const Bytes blob = {0x00, 0x00, 0x00};
  ByteSource source(blob.data(), blob.size());
  ByteSink out;
  ASSERT_TRUE(ReadLzma2Blob(&source, &out));
  EXPECT_EQ(out.Length(), 0u);
  EXPECT_TRUE(source.Consumed());
}

TEST(Lzma2BlobTest, CompressesText) {
  const Bytes input = TextData(200000);
  EXPECT_LT(Compress(input).size(), input.size() / 4);
}

TEST(Lzma2BlobTest, SourceVariantTakesAllRemainingBytes) {
  const Bytes input = TextData(5000);
  ByteSource source(input.data(), input.size());
  ASSERT_TRUE(source.Skip(1000));
  ByteSink blob;
  ASSERT_TRUE(WriteLzma2Blob(source, &blob));
  EXPECT_EQ(source.Remaining(), 4000u);  // not moved
  ByteSource in(blob);
  ByteSink out;
  ASSERT_TRUE(in.ReadLzma2Blob(&out));
  EXPECT_EQ(ToBytes(out), Bytes(input.begin() + 1000, input.end()));
}

TEST(Lzma2BlobTest, WriteAppendsAndReadAppends) {
  const Bytes input = TextData(3000);
  ByteSink blob;
  ASSERT_TRUE(blob.Write("pre", 3));
  ASSERT_TRUE(WriteLzma2Blob(input.data(), input.size(), &blob));
  ByteSource in(blob);
  ASSERT_TRUE(in.Skip(3));
  ByteSink out;
  ASSERT_TRUE(out.Write("xyz", 3));
  ASSERT_TRUE(in.ReadLzma2Blob(&out));
  Bytes expected = {'x', 'y', 'z'};
  expected.insert(expected.end(), input.begin(), input.end());
  EXPECT_EQ(ToBytes(out), expected);
}

TEST(Lzma2BlobTest, BlobsBackToBack) {
  const Bytes a = TextData(10000), b = RandomData(3000, 7), c = {};
  ByteSink all;
  ASSERT_TRUE(WriteLzma2Blob(a.data(), a.size(), &all));
  ASSERT_TRUE(WriteLzma2Blob(b.data(), b.size(), &all));
  ASSERT_TRUE(WriteLzma2Blob(c.data(), c.size(), &all));
  ASSERT_TRUE(all.Write("tail", 4));
  const size_t first_size = Compress(a).size();

  ByteSource source(all);
  ByteSink out_a, out_b, out_c;
  ASSERT_TRUE(source.ReadLzma2Blob(&out_a));
  EXPECT_EQ(source.Current() - source.Start(), static_cast<ptrdiff_t>(first_size));
  ASSERT_TRUE(source.ReadLzma2Blob(&out_b));
  ASSERT_TRUE(source.ReadLzma2Blob(&out_c));
  EXPECT_EQ(ToBytes(out_a), a);
  EXPECT_EQ(ToBytes(out_b), b);
  EXPECT_EQ(out_c.Length(), 0u);
  EXPECT_EQ(source.Remaining(), 4u);
  CaptureSink log;
  ByteSink more;
  EXPECT_FALSE(source.ReadLzma2Blob(&more));  // "tail" is no blob
  EXPECT_EQ(source.Remaining(), 4u);
}

// A failed read logs one message at ERROR, keeps the cursor and out's length.
void ExpectFailure(const Bytes& blob, const std::string& message) {
  CaptureSink log;
  ByteSource source(blob.data(), blob.size());
  ByteSink out;
  ASSERT_TRUE(out.Write("old", 3));
  EXPECT_FALSE(source.ReadLzma2Blob(&out));
  EXPECT_EQ(source.Remaining(), blob.size());
  EXPECT_EQ(out.Length(), 3u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].message, message);
  EXPECT_EQ(log.lines[0].level, qclog::LOG_ERROR);
}

TEST(Lzma2BlobTest, MissingPropertyByte) { ExpectFailure(Bytes{}, "Error read LZMA2 properties"); }

TEST(Lzma2BlobTest, MissingOrBadSize) {
  ExpectFailure(Bytes{0x1C}, "Error read LZMA2 unpack size");
  ExpectFailure(Bytes{0x1C, 0x80, 0x80}, "Error read LZMA2 unpack size");
  ExpectFailure(Bytes{0x1C, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "Error read LZMA2 unpack size");
}

TEST(Lzma2BlobTest, SinkSpaceUnavailable) {
  const Bytes blob = Compress(TextData(100));
  CaptureSink log;
  ByteSource source(blob.data(), blob.size());
  ByteSink failed;
  failed.Reserve(uint64_t{1} << 62);
  ASSERT_TRUE(failed.IsFailed());
  EXPECT_FALSE(source.ReadLzma2Blob(&failed));
  EXPECT_EQ(source.Remaining(), blob.size());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].message, "unable to allocate sink space");
}

TEST(Lzma2BlobTest, MissingEndMarkerFailsWithEndOfInputCode) {
  BlobParts parts = Split(Compress(TextData(5000)));
  ASSERT_EQ(parts.raw.back(), 0x00);
  parts.raw.pop_back();
  // liblzma's end-of-input code is LZMA_BUF_ERROR (10).
  ExpectFailure(Join(parts), "Error uncompressing data 10");
  // Truncated inside a chunk too.
  parts.raw.resize(parts.raw.size() / 2);
  ExpectFailure(Join(parts), "Error uncompressing data 10");
  // Nothing at all after the size.
  parts.raw.clear();
  ExpectFailure(Join(parts), "Error uncompressing data 10");
}

TEST(Lzma2BlobTest, WrongDeclaredSizeFails) {
  const Bytes input = TextData(5000);
  BlobParts parts = Split(Compress(input));
  parts.size = static_cast<uint32_t>(input.size() + 1);  // fewer bytes than declared
  ExpectFailure(Join(parts), "Error uncompressing data 0");
  parts.size = static_cast<uint32_t>(input.size() - 1);  // more bytes than declared
  ExpectFailure(Join(parts), "Error uncompressing data 0");
  parts.size = 0;
  ExpectFailure(Join(parts), "Error uncompressing data 0");
  parts.size = static_cast<uint32_t>(input.size());
  ByteSource ok_source(nullptr, 0);
  const Bytes good = Join(parts);
  ok_source.Init(good.data(), good.size());
  ByteSink out;
  EXPECT_TRUE(ok_source.ReadLzma2Blob(&out));
}

TEST(Lzma2BlobTest, BadPropertyByteFailsWithOptionsError) {
  BlobParts parts = Split(Compress(TextData(100)));
  parts.property = 41;
  ExpectFailure(Join(parts), "Error uncompressing data 8");  // LZMA_OPTIONS_ERROR
}

TEST(Lzma2BlobTest, CorruptDataFails) {
  BlobParts parts = Split(Compress(TextData(100)));
  parts.raw[0] = 0x03;  // an invalid LZMA2 control byte
  ExpectFailure(Join(parts), "Error uncompressing data 9");  // LZMA_DATA_ERROR
}

TEST(Lzma2BlobTest, SmallerDictionaryPropertyStillDecodes) {
  // The dictionary property only bounds the decoder's window: a blob written
  // with 64 MiB decodes the same when it claims 4 GiB - 1 (property 40).
  BlobParts parts = Split(Compress(TextData(1000)));
  parts.property = 40;
  const Bytes blob = Join(parts);
  ByteSource source(blob.data(), blob.size());
  ByteSink out;
  ASSERT_TRUE(source.ReadLzma2Blob(&out));
  EXPECT_EQ(ToBytes(out), TextData(1000));
}

// The reference containers: magic 132781929, crc, directive (unsigned varints),
// then one compressed blob whose content is the unpacked file.
struct Container {
  uint32_t magic = 0;
  uint32_t crc = 0;
  uint32_t directive = 0;
  bool blob_ok = false;
  Bytes content;
  size_t trailing = 0;
};

Container ReadContainer(const std::string& name) {
  Container c;
  const Bytes file = ReadExpectedBytes(GoldenPath(name));
  ByteSource source(file.data(), file.size());
  EXPECT_TRUE(source.ReadUVarint(&c.magic));
  EXPECT_TRUE(source.ReadUVarint(&c.crc));
  EXPECT_TRUE(source.ReadUVarint(&c.directive));
  ByteSink out;
  c.blob_ok = source.ReadLzma2Blob(&out);
  c.content = ToBytes(out);
  c.trailing = source.Remaining();
  return c;
}

TEST(Lzma2BlobGoldenTest, IndependentBlobsDecode) {
  const std::string names[] = {"c-empty", "c-text", "c-text-dict4k", "c-text-dict64m",
                               "c-text-trailing"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Container c = ReadContainer(name + ".qclz");
    EXPECT_EQ(c.magic, 132781929u);
    EXPECT_EQ(c.directive, 1u);
    ASSERT_TRUE(c.blob_ok);
    const Bytes expected = ReadExpectedBytes(GoldenPath(name + ".expected"));
    EXPECT_EQ(c.content, expected);
    EXPECT_EQ(c.crc, Checksum(expected.data(), expected.size()));
    EXPECT_EQ(c.crc, Checksum(c.content.data(), c.content.size()));
    if (name == "c-text-trailing") {
      EXPECT_GT(c.trailing, 0u);  // the blob's end is found exactly
    } else {
      EXPECT_EQ(c.trailing, 0u);
    }
  }
  EXPECT_EQ(ReadContainer("c-empty.qclz").crc, 0xFFFFFFFFu);
}

TEST(Lzma2BlobGoldenTest, DictionaryPropertiesOfTheReferenceBlobs) {
  const Bytes dict4k = ReadExpectedBytes(GoldenPath("c-text-dict4k.qclz"));
  const Bytes dict64m = ReadExpectedBytes(GoldenPath("c-text-dict64m.qclz"));
  // After the 9 header bytes (E9 AE A8 3F, crc in 5 bytes, directive 01).
  ASSERT_GT(dict4k.size(), 10u);
  ASSERT_GT(dict64m.size(), 10u);
  EXPECT_EQ(dict4k[10], 0x00);   // 4 KiB
  EXPECT_EQ(dict64m[10], 0x1C);  // 64 MiB
}

TEST(Lzma2BlobGoldenTest, BrokenReferenceContainers) {
  // Wrong crc: the blob decodes, the content's checksum differs from the header.
  const Container wrong_crc = ReadContainer("c-wrong-crc.qclz");
  ASSERT_TRUE(wrong_crc.blob_ok);
  EXPECT_NE(wrong_crc.crc, Checksum(wrong_crc.content.data(), wrong_crc.content.size()));
  // Wrong magic and directive 3: the blobs themselves are fine.
  EXPECT_NE(ReadContainer("c-wrong-magic.qclz").magic, 132781929u);
  EXPECT_EQ(ReadContainer("c-directive-3.qclz").directive, 3u);
  EXPECT_TRUE(ReadContainer("c-directive-3.qclz").blob_ok);
  // Truncated blob: the decoder runs out of input.
  CaptureSink log;
  const Container truncated = ReadContainer("c-truncated-blob.qclz");
  EXPECT_FALSE(truncated.blob_ok);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].message, "Error uncompressing data 10");
}

// ---------------------------------------------------------------------------
// Blobs written by an attacker: the declared size is a claim, not a size to
// set aside.

// A raw LZMA2 stream that ends at once, and one that holds a little text.
Bytes EndMarkerOnly() { return Bytes{0x00}; }
Bytes RawOf(const Bytes& content) { return Split(Compress(content)).raw; }

TEST(Lzma2BlobHostileTest, HugeDeclaredSizesFailWithinASmallBudget) {
  struct Case {
    const char* name;
    BlobParts blob;
    uint64_t limit;
    std::string message;
  };
  const Case cases[] = {
      {"4 GiB - 1 declared, largest dictionary, nothing inside", {40, 0xFFFFFFFFu, EndMarkerOnly()},
       kNoOutputLimit, "Error uncompressing data 0"},
      {"3.7 GB declared, 100 bytes inside", {0x1C, 0xDC000000u, RawOf(TextData(100))},
       kNoOutputLimit, "Error uncompressing data 0"},
      {"3.7 GB declared, stream cut short", {0x1C, 0xDC000000u, Bytes{0xE0, 0x00}},
       kNoOutputLimit, "Error uncompressing data 10"},
      {"above the caller's limit", {0x1C, 5000, RawOf(TextData(5000))}, 4999,
       "LZMA2 unpack size of 5000 bytes exceeds the limit of 4999 bytes"},
      {"huge, above the caller's limit", {40, 0xFFFFFFFFu, EndMarkerOnly()}, 1 << 20,
       "LZMA2 unpack size of 4294967295 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes blob = Join(c.blob);
    const auto attempt = [&] {
      CaptureSink log;
      ByteSource source(blob.data(), blob.size());
      ByteSink out;
      const bool read = source.ReadLzma2Blob(&out, c.limit);
      // Nothing near the declared size was set aside for the output.
      const bool small = out.Capacity() < (1u << 20);
      return !read && small && log.LastError() == c.message && source.Remaining() == blob.size()
                 ? 1
                 : 0;
    };
    EXPECT_EQ(qc3test::RunWithMemoryBudget(64u << 20, attempt), 1);
  }
}

TEST(Lzma2BlobHostileTest, OutputGrowsWithWhatTheStreamHolds) {
  // Highly repetitive content: its stream is far smaller than what is first set
  // aside for it, so the output is grown many times while decoding.
  Bytes zeros(6u << 20, 0);
  zeros[12345] = 1;
  zeros.back() = 7;
  const Bytes blob = Compress(zeros);
  ASSERT_LT(blob.size(), 4096u);
  const std::vector<uint64_t> limits = {kNoOutputLimit, zeros.size()};
  for (uint64_t limit : limits) {
    ByteSource source(blob.data(), blob.size());
    ByteSink out;
    ASSERT_TRUE(out.Write("ab", 2));
    ASSERT_TRUE(source.ReadLzma2Blob(&out, limit));
    EXPECT_TRUE(source.Consumed());
    ASSERT_EQ(out.Length(), zeros.size() + 2);
    EXPECT_TRUE(Bytes(out.Data() + 2, out.Data() + out.Length()) == zeros);
    EXPECT_EQ(Bytes(out.Data(), out.Data() + 2), (Bytes{'a', 'b'}));
  }
  // Cut by one byte of the declared size, it is refused before any decoding.
  CaptureSink log;
  ByteSource source(blob.data(), blob.size());
  ByteSink out;
  EXPECT_FALSE(source.ReadLzma2Blob(&out, zeros.size() - 1));
  EXPECT_EQ(out.Capacity(), 0u);
}

}  // namespace
}  // namespace qcpatch
