// The difference generator's producer interfaces: copy runs that really line
// up equal bytes, and differences that look only at the tail of the old input
// yet apply to the whole of it.
#include "diff/binary_diff_generate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qcpatch/binary_diff.h>
#include <qcpatch/streams.h>

namespace qcpatch {
namespace {

using Bytes = std::string;

const uint8_t* U8(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

Bytes Noise(uint32_t seed, size_t n) {
  Bytes s;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(static_cast<char>(seed >> 23));
  }
  return s;
}

TEST(BinaryDiffGenerate, DifferencesFromATailApplyToTheWholeOldInput) {
  const Bytes tail = Noise(1, 20000);
  Bytes edited = tail;
  edited.insert(7000, "inserted bytes");
  edited[15000] ^= 0x40;
  struct Case {
    const char* name;
    Bytes head;  // old bytes before the tail, never copied from
    Bytes new_bytes;
  };
  const Case cases[] = {
      {"no head", "", edited},
      {"head before the tail", Noise(2, 5000), edited},
      {"new bytes only in the head", Noise(3, 3000), Noise(3, 3000)},
      {"nothing new", Noise(4, 100), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSink diff;
    ASSERT_TRUE(GenerateBinaryDiffFromTail(U8(tail), tail.size(), c.head.size(), U8(c.new_bytes),
                                           c.new_bytes.size(), &diff));
    const Bytes old_input = c.head + tail;
    ByteSource in(diff.Data(), diff.Length());
    ByteSink rebuilt;
    ASSERT_TRUE(ApplyBinaryDiff(U8(old_input), old_input.size(), &in, &rebuilt, false));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(rebuilt.Data()), rebuilt.Length()),
              c.new_bytes);
  }
  ByteSink diff;
  EXPECT_FALSE(GenerateBinaryDiffFromTail(nullptr, 5, 0, U8(edited), edited.size(), &diff));
  EXPECT_FALSE(GenerateBinaryDiffFromTail(U8(tail), tail.size(), kMaxBinaryDiffInput - 10,
                                          U8(edited), edited.size(), &diff));
}

TEST(BinaryDiffGenerate, CopyRunsLineUpEqualBytes) {
  const Bytes old_bytes = Noise(5, 30000);
  const Bytes new_bytes = old_bytes.substr(20000) + Noise(6, 500) + old_bytes.substr(0, 20000);
  std::vector<CopyRun> runs;
  ASSERT_TRUE(FindCopyRuns(U8(old_bytes), old_bytes.size(), U8(new_bytes), new_bytes.size(), &runs));
  // Both moved blocks are found where they are, in order of the new bytes.
  int64_t covered = 0;
  int64_t previous_end = 0;
  for (const CopyRun& run : runs) {
    EXPECT_GE(run.new_start, previous_end);
    EXPECT_GT(run.length, 0);
    previous_end = run.new_start + run.length;
    for (int64_t i = 0; i < run.length; ++i) {
      if (new_bytes[run.new_start + i] == old_bytes[run.old_start + i]) ++covered;
    }
  }
  EXPECT_GE(covered, 29900);
  EXPECT_FALSE(FindCopyRuns(U8(old_bytes), old_bytes.size(), U8(new_bytes), new_bytes.size(),
                            nullptr));
}

// The extra length of a raw (method 0) headerless difference.
uint32_t ExtraBytes(const ByteSink& diff) {
  ByteSource in(diff.Data(), diff.Length());
  uint8_t method = 0;
  uint32_t size = 0, control = 0, diff_length = 0, extra = 0;
  EXPECT_TRUE(in.Read(&method, 1) && in.ReadUVarint(&size) && in.ReadUVarint(&control) &&
              in.ReadUVarint(&diff_length) && in.ReadUVarint(&extra));
  return extra;
}

// The quick difference rebuilds the new bytes like the full one, short inputs
// and inputs with nothing in common included, and stays close to it in size.
TEST(BinaryDiffGenerate, QuickDifferencesApply) {
  const Bytes old_bytes = Noise(8, 30000);
  Bytes edited = old_bytes.substr(12000) + "moved" + old_bytes.substr(0, 12000);
  for (size_t i = 100; i < edited.size(); i += 997) edited[i] ^= 0x11;
  const struct {
    const char* name;
    Bytes old_bytes, new_bytes;
  } cases[] = {
      {"edited and moved", old_bytes, edited},
      {"identical", old_bytes, old_bytes},
      {"nothing in common", old_bytes, Noise(9, 5000)},
      {"old empty", "", Noise(10, 100)},
      {"new empty", old_bytes, ""},
      {"shorter than a hashed string", old_bytes.substr(0, 9), old_bytes.substr(1, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSink quick;
    ASSERT_TRUE(GenerateQuickBinaryDiff(U8(c.old_bytes), c.old_bytes.size(), U8(c.new_bytes),
                                        c.new_bytes.size(), &quick));
    ByteSource in(quick.Data(), quick.Length());
    ByteSink rebuilt;
    ASSERT_TRUE(ApplyBinaryDiff(U8(c.old_bytes), c.old_bytes.size(), &in, &rebuilt, false));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(rebuilt.Data()), rebuilt.Length()),
              c.new_bytes);
  }
  ByteSink quick;
  ByteSink full;
  ASSERT_TRUE(GenerateQuickBinaryDiff(U8(old_bytes), old_bytes.size(), U8(edited), edited.size(),
                                      &quick));
  ASSERT_TRUE(GenerateBinaryDiff(U8(old_bytes), old_bytes.size(), U8(edited), edited.size(), &full,
                                 false, kDiffMethodRaw));
  // Both copy nearly everything: few extra bytes besides the five inserted.
  EXPECT_LE(ExtraBytes(quick), 64u);
  EXPECT_LE(ExtraBytes(full), 64u);
  ByteSink none;
  EXPECT_FALSE(GenerateQuickBinaryDiff(nullptr, 5, U8(edited), edited.size(), &none));
  EXPECT_FALSE(GenerateQuickBinaryDiff(U8(old_bytes), old_bytes.size(), U8(edited), edited.size(),
                                       nullptr));
}

// Inputs shorter than the hashed strings, or just longer: the runs stay inside
// both inputs.
TEST(BinaryDiffGenerate, CopyRunsOfShortInputsStayInside) {
  const Bytes noise = Noise(7, 40);
  const struct {
    const char* name;
    Bytes old_bytes, new_bytes;
  } cases[] = {
      {"old empty", "", noise.substr(0, 20)},
      {"new empty", noise.substr(0, 20), ""},
      {"both shorter than a hashed string", noise.substr(0, 15), noise.substr(0, 15)},
      {"one byte longer, shifted", noise.substr(0, 17), noise.substr(1, 17)},
      {"old shorter than new", noise.substr(5, 10), noise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CopyRun> runs;
    ASSERT_TRUE(FindCopyRuns(U8(c.old_bytes), c.old_bytes.size(), U8(c.new_bytes),
                             c.new_bytes.size(), &runs));
    int64_t previous_end = 0;
    for (const CopyRun& run : runs) {
      EXPECT_GE(run.new_start, previous_end);
      EXPECT_GE(run.old_start, 0);
      EXPECT_LE(run.new_start + run.length, static_cast<int64_t>(c.new_bytes.size()));
      EXPECT_LE(run.old_start + run.length, static_cast<int64_t>(c.old_bytes.size()));
      previous_end = run.new_start + run.length;
    }
  }
}

}  // namespace
}  // namespace qcpatch
