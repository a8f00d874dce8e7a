// Runs the built qcpatch program's make-patch and apply: round trips on real
// version pairs of executables, and apply's one-line refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_script.h"
#include "program_test.h"

namespace {

const std::string kProgram = std::string(QC3_BIN_DIR) + "/qcpatch";
// A small executable taken from the fuzz corpus, reached relative to the test data directory.
const std::string kSmallElf =
    std::string(QC3_TEST_DATA_DIR) + "/../fuzz/corpus/elf_disassembler_fuzzer/x86_64-tempfile";

using qc3test::ReadText;

class QcpatchPatchTest : public qc3test::ProgramTest {
 protected:
  QcpatchPatchTest() : ProgramTest(kProgram, "qcpatch_patch_test") {}

  // make-patch (with options) then apply; the rebuilt file must equal
  // new_path's. made_ keeps what make-patch printed.
  void RoundTrip(const std::string& old_path, const std::string& new_path,
                 std::vector<std::string> options = {}) {
    // options is taken by value, so these inserts leave the caller's vector alone. The final order
    // is: make-patch, then the options, then old, new and the patch path.
    options.insert(options.begin(), "make-patch");
    options.insert(options.end(), {old_path, new_path, Path("patch")});
    ASSERT_EQ(Run(options), 0) << stderr_;
    // Saved here because the apply run below replaces stdout_.
    made_ = stdout_;
    ASSERT_EQ(Run({"apply", old_path, Path("patch"), Path("rebuilt")}), 0) << stderr_;
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both whole files.
    EXPECT_TRUE(ReadText(Path("rebuilt")) == ReadText(new_path));
    EXPECT_EQ(stderr_, "");
  }

  std::string made_;
};

TEST_F(QcpatchPatchTest, RoundTripsOnSmallFiles) {
  std::string text;
  // 3000 lines cycling through 89 distinct entries.
  for (int i = 0; i < 3000; ++i) text += "entry " + std::to_string(i % 89) + "\n";
  std::string elf = ReadText(kSmallElf);
  ASSERT_FALSE(elf.empty());
  std::string edited = elf;
  // XORs 8 bytes with 0x33, at offsets n/2, n/2+5, up to n/2+35. The executable keeps its size.
  for (size_t i = elf.size() / 2; i < elf.size() / 2 + 40; i += 5) edited[i] ^= 0x33;
  WriteFile("text", text);
  // The new text drops the first 100 characters and gains "tail" at the end.
  WriteFile("text2", text.substr(100) + "tail");
  WriteFile("elf", elf);
  WriteFile("edited", edited);
  WriteFile("empty", "");
  RoundTrip(Path("text"), Path("text2"));
  RoundTrip(Path("elf"), Path("edited"));
  // These two pairs turn an executable into text and into an empty file, so the new side has no
  // executable.
  RoundTrip(Path("elf"), Path("text"));
  RoundTrip(Path("elf"), Path("empty"));
}

// The number after `label` in make-patch --stats output; -1 when missing.
long long StatsNumber(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  // stoll skips leading spaces and reads the digits after the label, so "patch written: 1234\n"
  // gives 1234. If no number follows, it throws, which fails the test.
  return std::stoll(out.substr(at + label.size()));
}

TEST_F(QcpatchPatchTest, MakePatchStatsShowWhatWasFoundAndChosen) {
  std::string elf = ReadText(kSmallElf);
  ASSERT_FALSE(elf.empty());
  std::string edited = elf;
  for (size_t i = elf.size() / 2; i < elf.size() / 2 + 40; i += 5) edited[i] ^= 0x33;
  WriteFile("elf", elf);
  WriteFile("edited", edited);
  WriteFile("text", "some text\n");
  struct Case {
    const char* name;
    std::string old_name, new_name;
    std::vector<std::string> lines;  // each must appear in the output
  };
  const Case cases[] = {
      // A few changed bytes: the encoded programs cost more than they save.
      {"edited executable", "elf", "edited",
       {"elements: 1 in OLD, 1 in NEW, 1 paired\n",
        "pair 1: ELF_64_X64, OLD bytes 0+" + std::to_string(elf.size()),
        ": not transformed (the patch is smaller without)\n", "  labels matched: abs32 ",
        "  3 final difference ", "patch with every encoded pair transformed: "}},
      {"no executables", "text", "text", {"elements: 0 in OLD, 0 in NEW, 0 paired\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run({"make-patch", "--stats", Path(c.old_name), Path(c.new_name), Path("patch")}), 0)
        << stderr_;
    for (const std::string& line : c.lines) {
      EXPECT_NE(stdout_.find(line), std::string::npos) << line << " in:\n" << stdout_;
    }
    // A missing label gives -1, which can never equal the patch file's size.
    const long long written = StatsNumber(stdout_, "patch written: ");
    EXPECT_EQ(written, static_cast<long long>(ReadText(Path("patch")).size())) << stdout_;
    // The written patch must never be larger than the patch built without transformations.
    EXPECT_LE(written, StatsNumber(stdout_, "patch without transformations: "));
    ASSERT_EQ(Run({"apply", Path(c.old_name), Path("patch"), Path("rebuilt")}), 0) << stderr_;
    EXPECT_TRUE(ReadText(Path("rebuilt")) == ReadText(Path(c.new_name)));
  }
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
  // The expected status depends on the input. A patch passed where the patch belongs but built
  // from other contents gives 8, a missing patch gives 3, and a missing old file or an unwritable
  // output gives 4. A file that is not a patch at all gives 5, with its full message.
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
    // Each refusal must begin with its status text.
    EXPECT_EQ(stderr_.rfind(c.stderr_text, 0), 0u) << stderr_;
    // The first newline must be the last character, so the message is one line.
    EXPECT_EQ(stderr_.find('\n'), stderr_.size() - 1) << "one line";
    EXPECT_FALSE(Exists("out"));
  }
}

TEST_F(QcpatchPatchTest, UsageErrors) {
  WriteFile("a", "a");
  // Too few files, too many files, and an unknown option must each exit 2 with usage text.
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
  // Missing inputs exit 1 with a message naming make-patch, and no patch file is written.
  EXPECT_EQ(Run({"make-patch", Path("missing"), Path("missing"), Path("patch")}), 1);
  EXPECT_NE(stderr_.find("make-patch"), std::string::npos);
  EXPECT_FALSE(Exists("patch"));
}

// Pairs of versions of real executables (x86-64, x86, ARM) from Debian
// packages; skipped when the package registry cannot be reached.
TEST_F(QcpatchPatchTest, RoundTripsOnRealVersionPairs) {
  // The fetch script's last output line is the fixtures directory. Status 77 means the pairs are
  // unavailable.
  const qc3test::ScriptRun& fetch = qc3test::RunFixtureScript("fetch-patch-fixtures.sh");
  const std::string& dir = fetch.last_line;
  if (fetch.status == 77) GTEST_SKIP() << "version pairs unavailable: " << fetch.output;
  ASSERT_EQ(fetch.status, 0) << "fetch-patch-fixtures.sh failed: " << fetch.output;

  for (const char* pair : {"libcrypto-x86_64", "postgres-x86_64", "libcrypto-i386",
                           "libcrypto-armhf"}) {
    SCOPED_TRACE(pair);
    const std::string base = dir + "/" + pair;
    // --stats makes made_ hold the statistics checked below.
    RoundTrip(base + "/old", base + "/new", {"--stats"});
    // Between real versions the aligned programs pay for themselves.
    EXPECT_NE(made_.find(": transformed\n"), std::string::npos) << made_;
    // For real version pairs, the transformed patch must be strictly smaller.
    EXPECT_LT(StatsNumber(made_, "patch written: "),
              StatsNumber(made_, "patch without transformations: "));
  }
}

}  // namespace
