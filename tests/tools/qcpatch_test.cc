// Runs the built qcpatch program on temporary files.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

const std::string kProgram = std::string(QC3_BIN_DIR) + "/qcpatch";

class QcpatchToolTest : public qc3test::ProgramTest {
 protected:
  QcpatchToolTest() : ProgramTest(kProgram, "qcpatch_test") {}

  // Reads a file from the test directory by name.
  std::string ReadFile(const std::string& name) const { return qc3test::ReadText(Path(name)); }
  // Lists the test directory, leaving out "." and ".." and the files named stdout and stderr. The
  // list is sorted so that comparisons do not depend on readdir's order.
  std::vector<std::string> DirectoryEntries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "stdout" && name != "stderr") {
        names.push_back(name);
      }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string SampleOld() {
  std::string s;
  // 2000 records over 97 values: each cycle of 97 is 960 characters, and the whole string is
  // 19790. That keeps offset 9000 in SampleNew inside the string.
  for (int i = 0; i < 2000; ++i) s += "record " + std::to_string(i % 97) + ";";
  return s;
}

std::string SampleNew() {
  std::string s = SampleOld();
  // A 12-character insertion, a 50-character deletion and a one-character change. The later
  // offsets count the insertion.
  s.insert(500, "an insertion");
  s.erase(4000, 50);
  s[9000] = '#';
  return s;
}

TEST_F(QcpatchToolTest, RoundTripsInEveryForm) {
  // Covers the default form, headerless, and methods 0 to 2 in both "--method N" and "--method=N"
  // spellings.
  const std::vector<std::vector<std::string>> forms = {
      {}, {"--headerless"}, {"--method", "0"}, {"--headed", "--method=1"},
      {"--headerless", "--method", "2"}};
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {SampleOld(), SampleNew()}, {"", SampleNew()}, {SampleOld(), ""}, {"", ""}};
  for (const auto& form : forms) {
    for (const auto& pair : pairs) {
      WriteFile("old", pair.first);
      WriteFile("new", pair.second);
      std::vector<std::string> diff = {"diff"};
      diff.insert(diff.end(), form.begin(), form.end());
      diff.insert(diff.end(), {Path("old"), Path("new"), Path("d")});
      ASSERT_EQ(Run(diff), 0) << stderr_;
      // apply-diff takes the form flag but no method.
      std::vector<std::string> apply = {"apply-diff"};
      // Only --headed or --headerless is copied, because apply-diff rejects --method.
      for (const std::string& f : form) {
        if (f == "--headed" || f == "--headerless") apply.push_back(f);
      }
      apply.insert(apply.end(), {Path("old"), Path("d"), Path("out")});
      ASSERT_EQ(Run(apply), 0) << stderr_;
      EXPECT_EQ(ReadFile("out"), pair.second);
      EXPECT_TRUE(stderr_.empty());
    }
  }
}

TEST_F(QcpatchToolTest, UsageErrorsExitTwo) {
  WriteFile("a", "x");
  // Cases: no arguments, an unknown subcommand, too few files, method 3, --method followed by a
  // path, an unknown option, apply-diff given a method, and one file too many.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"diff", Path("a"), Path("a")},
      {"diff", "--method", "3", Path("a"), Path("a"), Path("out")},
      {"diff", "--method", Path("a"), Path("a"), Path("out")},
      {"diff", "--bogus", Path("a"), Path("a"), Path("out")},
      {"apply-diff", "--method", "0", Path("a"), Path("a"), Path("out")},
      {"apply-diff", Path("a"), Path("a"), Path("out"), Path("extra")},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Run(args), 2) << args.size();
    EXPECT_NE(stderr_.find("usage: qcpatch"), std::string::npos);
    EXPECT_FALSE(Exists("out"));
  }
}

TEST_F(QcpatchToolTest, HelpGoesToStdout) {
  for (const char* flag : {"--help", "-h"}) {
    EXPECT_EQ(Run({flag}), 0);
    EXPECT_NE(stdout_.find("qcpatch apply-diff"), std::string::npos);
    EXPECT_TRUE(stderr_.empty());
  }
}

// A failure names its cause in one line and leaves no output, not even a
// temporary file, and an existing output untouched.
TEST_F(QcpatchToolTest, FailuresExitOneWithOneLine) {
  WriteFile("old", SampleOld());
  WriteFile("new", SampleNew());
  ASSERT_EQ(Run({"diff", Path("old"), Path("new"), Path("d")}), 0);
  std::string corrupt = ReadFile("d");
  // Changing the first byte breaks the magic. The truncated copy keeps only 20 bytes, and
  // other-old differs from old in one byte, so its crc fails.
  corrupt[0] = 'X';
  WriteFile("bad-magic", corrupt);
  WriteFile("truncated", ReadFile("d").substr(0, 20));
  std::string otherOld = SampleOld();
  otherOld[100] = '!';
  WriteFile("other-old", otherOld);

  struct Case {
    std::vector<std::string> args;
    std::string stderrLine;
  };
  const std::vector<Case> cases = {
      {{"apply-diff", Path("old"), Path("bad-magic"), Path("out")},
       "qcpatch: apply-diff: Corrupt patch header\n"},
      {{"apply-diff", "--headerless", Path("old"), Path("d"), Path("out")},
       "qcpatch: apply-diff: Invalid compression method\n"},
      {{"apply-diff", Path("other-old"), Path("d"), Path("out")},
       "qcpatch: apply-diff: crc mismatch\n"},
  };
  // The directory must be unchanged after each failure, which rules out both outputs and leftover
  // temporary files.
  const std::vector<std::string> before = DirectoryEntries();
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(stderr_, c.stderrLine);
    EXPECT_EQ(DirectoryEntries(), before);
  }

  // Failures without an engine message still give one line.
  const std::vector<std::vector<std::string>> silent = {
      {"apply-diff", Path("old"), Path("truncated"), Path("out")},
      {"apply-diff", Path("missing"), Path("d"), Path("out")},
      {"diff", Path("old"), Path("missing"), Path("out")},
      {"diff", Path("old"), Path("new"), Path("no-such-dir/out")},
  };
  for (const auto& args : silent) {
    EXPECT_EQ(Run(args), 1);
    // Exactly one newline, at the end.
    EXPECT_EQ(stderr_.find('\n'), stderr_.size() - 1) << stderr_;
    EXPECT_EQ(stderr_.rfind("qcpatch: ", 0), 0u) << stderr_;
    EXPECT_EQ(DirectoryEntries(), before);
  }

  // A sparse file of 2^31 bytes: refused by its size before any byte is read.
  WriteFile("big", "");
  // truncate extends the empty file to 2^31 bytes without writing any data. The file is removed
  // again after the check.
  ASSERT_EQ(truncate(Path("big").c_str(), 0x80000000LL), 0);
  EXPECT_EQ(Run({"diff", Path("big"), Path("new"), Path("out")}), 1);
  EXPECT_EQ(stderr_, "qcpatch: diff: old stream too large\n");
  EXPECT_FALSE(Exists("out"));
  unlink(Path("big").c_str());

  // A failed apply must leave an existing output with its old contents.
  WriteFile("out", "keep");
  EXPECT_EQ(Run({"apply-diff", Path("old"), Path("bad-magic"), Path("out")}), 1);
  EXPECT_EQ(ReadFile("out"), "keep");
}

}  // namespace
