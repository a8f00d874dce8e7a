// The reasons the engine's entry points hand back: the failing step's words,
// the outermost step first, whatever the log shows meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include <qcpatch/binary_diff.h>
#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>
#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/lzma_container.h>
#include <qcpatch/streams.h>

#include "test_files.h"

namespace qcpatch {
namespace {

using Bytes = std::string;

// Views the string's bytes as the uint8_t pointer the entry points take; it stays valid only while
// the string is unchanged.
const uint8_t* U8(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

Bytes Text(size_t n) {
  Bytes text;
  for (size_t i = 0; text.size() < n; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(n);
  return text;
}

// A packing failure is recorded as a test failure but does not stop the test; the sink's bytes are
// still returned.
Bytes Container(const Bytes& content) {
  ByteSink sink;
  EXPECT_TRUE(PackLzmaBuffer(U8(content), content.size(), false, &sink));
  return Bytes(reinterpret_cast<const char*>(sink.Data()), sink.Length());
}

// Like Container, a failed generation is only recorded, and whatever reached the sink is returned.
Bytes Patch(const Bytes& old_file, const Bytes& new_file) {
  ByteSink sink;
  EXPECT_TRUE(GenerateEnsemblePatch(U8(old_file), old_file.size(), U8(new_file),
                                    new_file.size(), &sink));
  return Bytes(reinterpret_cast<const char*>(sink.Data()), sink.Length());
}

// The unpacked bytes are thrown away; only the success flag and the reason matter here.
bool Unpack(const Bytes& container, uint64_t limit, std::string* reason) {
  ByteSink out;
  return UnpackLzmaBuffer(U8(container), container.size(), &out, limit, reason);
}

// Any status other than STATUS_OK counts as a failure.
bool ApplyPatch(const Bytes& old_file, const Bytes& patch, uint64_t limit, std::string* reason) {
  ByteSink out;
  return ApplyEnsemblePatch(U8(old_file), old_file.size(), U8(patch), patch.size(), &out, limit,
                            reason) == STATUS_OK;
}

TEST(FailureReasonTest, EachEntryPointSaysWhyItFailed) {
  qc3test::TempDir dir("failure_reason_test");
  const Bytes text = Text(5000);
  const Bytes container = Container(text);
  Bytes wrong_crc = container;
  wrong_crc[4] = static_cast<char>(wrong_crc[4] ^ 0x01);  // low bits of the crc varint
  // A patch from the shorter prefix to the 5000-byte text, so applying it to any other input or
  // under a small limit fails.
  const Bytes patch = Patch(Text(4000), text);
  // A path inside the temporary directory that is never created.
  const std::string missing = dir.Path("missing");

  // Each case is a call that must fail and the exact reason it must leave.
  struct Case {
    const char* name;
    std::function<bool(std::string*)> call;
    std::string reason;
  };
  const Case cases[] = {
      {"container of another format", [](std::string* r) { return Unpack("xyz", kNoOutputLimit, r); },
       "not lzma file"},
      {"container with a wrong crc",
       [&](std::string* r) { return Unpack(wrong_crc, kNoOutputLimit, r); }, "crc mismatch"},
      // The container's step, then the blob's that made it fail.
      {"container cut short",
       [&](std::string* r) { return Unpack(container.substr(0, container.size() / 2), kNoOutputLimit, r); },
       "could not decompress file: Error uncompressing data 10"},
      {"container over the limit", [&](std::string* r) { return Unpack(container, 100, r); },
       "could not decompress file: LZMA2 unpack size of 5000 bytes exceeds the limit of 100 bytes"},
      // The file entry point and the buffer one it calls give one reason.
      {"container file missing",
       [&](std::string* r) {
         return UnpackLzmaFile(missing.c_str(), dir.Path("out").c_str(), kNoOutputLimit, r);
       },
       "could not open lzma file"},
      {"difference of another format",
       [](std::string* r) {
         const Bytes diff = "NOTADIFF";
         ByteSource source(U8(diff), diff.size());
         ByteSink out;
         // No old data at all: the diff's header is read before any old bytes are needed.
         return ApplyBinaryDiff(nullptr, 0, &source, &out, true, kNoOutputLimit, r);
       },
       "Corrupt patch header"},
      {"difference with an unknown method",
       [&](std::string* r) {
         ByteSink out;
         // Identical old and new input, so only the method number 7 can make the call fail.
         return GenerateBinaryDiff(U8(text), text.size(), U8(text), text.size(), &out, true, 7, r);
       },
       "Invalid compression method"},
      // A status without a step's explanation gives its text.
      {"patch of another format", [&](std::string* r) { return ApplyPatch(text, text, kNoOutputLimit, r); },
       "Not a qcpatch patch"},
      {"patch for another file", [&](std::string* r) { return ApplyPatch(text, patch, kNoOutputLimit, r); },
       "checksum mismatch (the patch is for another file, or damaged)"},
      {"patch result over the limit",
       [&](std::string* r) { return ApplyPatch(Text(4000), patch, 100, r); },
       "Patch new size of 5000 bytes exceeds the limit of 100 bytes"},
      {"patch file missing",
       [&](std::string* r) {
         return ApplyEnsemblePatchFiles(missing.c_str(), missing.c_str(), dir.Path("out").c_str(),
                                        kNoOutputLimit, r) == STATUS_OK;
       },
       "the patch file cannot be opened"},
  };
  // Every case runs three times: with a stale reason, again with the reason just set, and with no
  // reason string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reason left from an earlier call is replaced, not added to.
    std::string reason = "earlier reason";
    EXPECT_FALSE(c.call(&reason));
    EXPECT_EQ(reason, c.reason);
    // The same call again gives the same reason: nothing is kept between calls.
    EXPECT_FALSE(c.call(&reason));
    EXPECT_EQ(reason, c.reason);
    // Without a string to fill, the call must still fail.
    EXPECT_FALSE(c.call(nullptr));
  }
}

TEST(FailureReasonTest, SuccessLeavesNoReason) {
  const Bytes text = Text(5000);
  std::string reason = "earlier reason";
  // A successful unpack must clear a reason left from an earlier call, not keep it.
  EXPECT_TRUE(Unpack(Container(text), kNoOutputLimit, &reason));
  EXPECT_EQ(reason, "");
}

// Callers run the engine on several threads: each call's reason is its own.
TEST(FailureReasonTest, ThreadsGetTheirOwnReasons) {
  const Bytes container = Container(Text(5000));
  std::string reasons[2];
  // Each thread repeats one kind of failure 200 times and writes only its own slot. A reason is
  // appended only when it differs from what the slot holds, so a thread that always gets its own
  // reason ends with one copy, while any mix-up adds " | " and a second reason.
  auto fail_many_times = [&](int which) {
    for (int i = 0; i < 200; ++i) {
      std::string reason;
      if (which == 0) {
        Unpack("xyz", kNoOutputLimit, &reason);
      } else {
        Unpack(container, 100, &reason);
      }
      if (i == 0 || reason != reasons[which]) reasons[which] += (i == 0 ? "" : " | ") + reason;
    }
  };
  // Both threads start before either is joined, so their failing calls overlap.
  std::thread first(fail_many_times, 0);
  std::thread second(fail_many_times, 1);
  first.join();
  second.join();
  EXPECT_EQ(reasons[0], "not lzma file");
  EXPECT_EQ(reasons[1],
            "could not decompress file: LZMA2 unpack size of 5000 bytes exceeds the limit of 100 bytes");
}

}  // namespace
}  // namespace qcpatch
