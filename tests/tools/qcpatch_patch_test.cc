// Runs the built qcpatch program's make-patch and apply: round trips on real
// version pairs of executables, and apply's one-line refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_script.h"
#include "program_test.h"

namespace {

const std::string kProgram = std::string(QC3_BIN_DIR) + "/qcpatch";
const std::string kSmallElf =
    std::string(QC3_TEST_DATA_DIR) + "/../fuzz/corpus/elf_disassembler_fuzzer/x86_64-tempfile";

using qc3test::ReadText;

class QcpatchPatchTest : public qc3test::ProgramTest {
 protected:
  QcpatchPatchTest() : ProgramTest(kProgram, "qcpatch_patch_test") {}

  // make-patch then apply; the rebuilt file must equal new_path's.
  void RoundTrip(const std::string& old_path, const std::string& new_path) {
    ASSERT_EQ(Run({"make-patch", old_path, new_path, Path("patch")}), 0) << stderr_;
    ASSERT_EQ(Run({"apply", old_path, Path("patch"), Path("rebuilt")}), 0) << stderr_;
    EXPECT_TRUE(ReadText(Path("rebuilt")) == ReadText(new_path));
    EXPECT_EQ(stderr_, "");
  }
};

TEST_F(QcpatchPatchTest, RoundTripsOnSmallFiles) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "entry " + std::to_string(i % 89) + "\n";
  std::string elf = ReadText(kSmallElf);
  ASSERT_FALSE(elf.empty());
  std::string edited = elf;
  for (size_t i = elf.size() / 2; i < elf.size() / 2 + 40; i += 5) edited[i] ^= 0x33;
  WriteFile("text", text);
  WriteFile("text2", text.substr(100) + "tail");
  WriteFile("elf", elf);
  WriteFile("edited", edited);
  WriteFile("empty", "");
  RoundTrip(Path("text"), Path("text2"));
  RoundTrip(Path("elf"), Path("edited"));
  RoundTrip(Path("elf"), Path("text"));
  RoundTrip(Path("elf"), Path("empty"));
}

TEST_F(QcpatchPatchTest, ApplyRefusalsNameTheStatus) {
  WriteFile("old", "old contents\n");
  WriteFile("other", "other contents\n");
  WriteFile("new", "new contents\n");
  ASSERT_EQ(Run({"make-patch", Path("old"), Path("new"), Path("patch")}), 0) << stderr_;
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"apply", Path("old"), Path("new"), Path("out")}, "status 5: Not a qcpatch patch\n"},
      {{"apply", Path("other"), Path("patch"), Path("out")}, "status 8: "},
      {{"apply", Path("old"), Path("missing"), Path("out")}, "status 3: "},
      {{"apply", Path("missing"), Path("patch"), Path("out")}, "status 4: "},
      {{"apply", Path("old"), Path("patch"), Path("no-dir/out")}, "status 4: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(stderr_.rfind(c.stderr_text, 0), 0u) << stderr_;
    EXPECT_EQ(stderr_.find('\n'), stderr_.size() - 1) << "one line";
    EXPECT_FALSE(Exists("out"));
  }
}

TEST_F(QcpatchPatchTest, UsageErrors) {
  WriteFile("a", "a");
  const std::vector<std::string> cases[] = {
      {"apply", Path("a"), Path("a")},
      {"make-patch", Path("a"), Path("a"), Path("b"), Path("c")},
      {"apply", "--bogus", Path("a"), Path("a"), Path("b")},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_NE(stderr_.find("usage"), std::string::npos);
  }
  EXPECT_FALSE(Exists("b"));
}

TEST_F(QcpatchPatchTest, MakePatchReportsUnreadableInput) {
  EXPECT_EQ(Run({"make-patch", Path("missing"), Path("missing"), Path("patch")}), 1);
  EXPECT_NE(stderr_.find("make-patch"), std::string::npos);
  EXPECT_FALSE(Exists("patch"));
}

// Pairs of versions of real executables (x86-64, x86, ARM) from Debian
// packages; skipped when the package registry cannot be reached.
TEST_F(QcpatchPatchTest, RoundTripsOnRealVersionPairs) {
  const qc3test::ScriptRun& fetch = qc3test::RunFixtureScript("fetch-patch-fixtures.sh");
  const std::string& dir = fetch.last_line;
  if (fetch.status == 77) GTEST_SKIP() << "version pairs unavailable: " << fetch.output;
  ASSERT_EQ(fetch.status, 0) << "fetch-patch-fixtures.sh failed: " << fetch.output;

  for (const char* pair : {"libcrypto-x86_64", "postgres-x86_64", "libcrypto-i386",
                           "libcrypto-armhf"}) {
    SCOPED_TRACE(pair);
    const std::string base = dir + "/" + pair;
    RoundTrip(base + "/old", base + "/new");
  }
}

}  // namespace
