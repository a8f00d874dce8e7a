// Runs the built qcpatch program's make-patch and apply: round trips on real
// version pairs of executables, and apply's one-line refusals.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kProgram = std::string(QC3_BIN_DIR) + "/qcpatch";
const std::string kFixtureScript =
    std::string(QC3_TEST_DATA_DIR) + "/../../scripts/fetch-patch-fixtures.sh";
const std::string kSmallElf =
    std::string(QC3_TEST_DATA_DIR) + "/../fuzz/corpus/elf_disassembler_fuzzer/x86_64-tempfile";

std::string Quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class QcpatchPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qcpatch_patch_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + Quote(dir_)).c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  bool Exists(const std::string& name) const { return access(Path(name).c_str(), F_OK) == 0; }

  int Run(const std::vector<std::string>& args) {
    std::string command = Quote(kProgram);
    for (const std::string& a : args) command += " " + Quote(a);
    command += " >" + Quote(Path("stdout")) + " 2>" + Quote(Path("stderr"));
    const int status = std::system(command.c_str());
    stdout_ = ReadFile(Path("stdout"));
    stderr_ = ReadFile(Path("stderr"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // make-patch then apply; the rebuilt file must equal new_path's.
  void RoundTrip(const std::string& old_path, const std::string& new_path) {
    ASSERT_EQ(Run({"make-patch", old_path, new_path, Path("patch")}), 0) << stderr_;
    ASSERT_EQ(Run({"apply", old_path, Path("patch"), Path("rebuilt")}), 0) << stderr_;
    EXPECT_TRUE(ReadFile(Path("rebuilt")) == ReadFile(new_path));
    EXPECT_EQ(stderr_, "");
  }

  std::string dir_;
  std::string stdout_;
  std::string stderr_;
};

TEST_F(QcpatchPatchTest, RoundTripsOnSmallFiles) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "entry " + std::to_string(i % 89) + "\n";
  std::string elf = ReadFile(kSmallElf);
  ASSERT_FALSE(elf.empty());
  std::string edited = elf;
  for (size_t i = elf.size() / 2; i < elf.size() / 2 + 40; i += 5) edited[i] ^= 0x33;
  Write("text", text);
  Write("text2", text.substr(100) + "tail");
  Write("elf", elf);
  Write("edited", edited);
  Write("empty", "");
  RoundTrip(Path("text"), Path("text2"));
  RoundTrip(Path("elf"), Path("edited"));
  RoundTrip(Path("elf"), Path("text"));
  RoundTrip(Path("elf"), Path("empty"));
}

TEST_F(QcpatchPatchTest, ApplyRefusalsNameTheStatus) {
  Write("old", "old contents\n");
  Write("other", "other contents\n");
  Write("new", "new contents\n");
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
  Write("a", "a");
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
  FILE* p = popen(("bash " + Quote(kFixtureScript) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) output += buffer;
  const int status = pclose(p);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const std::string dir = output.substr(output.rfind('\n') + 1);
  if (code == 77) GTEST_SKIP() << "version pairs unavailable: " << output;
  ASSERT_EQ(code, 0) << "fetch-patch-fixtures.sh failed: " << output;

  for (const char* pair : {"libcrypto-x86_64", "postgres-x86_64", "libcrypto-i386",
                           "libcrypto-armhf"}) {
    SCOPED_TRACE(pair);
    const std::string base = dir + "/" + pair;
    RoundTrip(base + "/old", base + "/new");
  }
}

}  // namespace
