// Runs the built qcpatch program's container and executable subcommands on
// temporary files: exit status, the one-line failures, detect's output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

// Path of the built tool. It is run by every test here, and it also serves as an executable input
// when no system program is readable.
const std::string kProgram = std::string(QC3_BIN_DIR) + "/qcpatch";

// A small x86-64 executable of the system (packing the tool itself is slow).
std::string SmallExecutable() {
  // Tries each system program in turn and takes the first one that can be read. If none can, it
  // falls back to the tool's own binary, which `detect` also reports as ELF_64_X64 (see
  // DetectPrintsKindAndLength).
  for (const char* path : {"/usr/bin/true", "/bin/true", "/usr/bin/env"}) {
    if (access(path, R_OK) == 0) return path;
  }
  return kProgram;
}

// The reference containers and their expected outputs live under the test data's golden/files
// directory.
std::string Golden(const std::string& name) {
  return std::string(QC3_TEST_DATA_DIR) + "/golden/files/" + name;
}

using qc3test::ReadText;

class QcpatchContainerTest : public qc3test::ProgramTest {
 protected:
  QcpatchContainerTest() : ProgramTest(kProgram, "qcpatch_container_test") {}

  // stderr is exactly one line holding text.
  void ExpectOneLine(const std::string& text) const {
    // find only proves the text appears somewhere. Counting newlines as exactly one also rejects a
    // message with no final newline or with extra lines.
    EXPECT_NE(stderr_.find(text), std::string::npos) << stderr_;
    EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << stderr_;
  }
};

// The directive byte of a container of a small input (magic 4 bytes, crc up to 5).
uint32_t DirectiveOf(const std::string& container) {
  // Skips the 4 magic bytes. Each crc byte with the high bit set is followed by another, so the
  // loop stops on the crc's last byte and the directive sits just after it. For example, crc bytes
  // 0x85 0x03 at offsets 4 and 5 stop i at 5, and the directive is read at offset 6. A container
  // too short for that gives 0, which no case expects.
  size_t i = 4;
  while (i < container.size() && (static_cast<uint8_t>(container[i]) & 0x80) != 0) ++i;
  return i + 1 < container.size() ? static_cast<uint8_t>(container[i + 1]) : 0;
}

TEST_F(QcpatchContainerTest, PackThenUnpack) {
  std::string text;
  // 3000 lines drawn from only 50 distinct ones give highly repetitive text.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 50) + "\n";
  struct Case {
    const char* what;
    std::string input;  // a path, or empty for the text file
    std::vector<std::string> flags;
    uint32_t directive;
  };
  // Only the executable packed with --preprocess is expected to get directive 2. Text and the
  // empty file keep directive 1 even with the flag.
  const Case cases[] = {
      {"text", "", {}, 1},
      {"text, --preprocess", "", {"--preprocess"}, 1},
      {"executable", SmallExecutable(), {}, 1},
      {"executable, --preprocess", SmallExecutable(), {"--preprocess"}, 2},
      {"empty file, --preprocess", "EMPTY", {"--preprocess"}, 1},
  };
  WriteFile("text", text);
  WriteFile("empty", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty input selects the text file and "EMPTY" selects the empty file. Anything else is a
    // real path used as is.
    const std::string input = c.input.empty() ? Path("text")
                              : c.input == "EMPTY" ? Path("empty")
                                                   : c.input;
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(input);
    args.push_back(Path("c"));
    // ASSERT ends the test at the first failing pack, because the checks after it read the
    // container it should have written.
    ASSERT_EQ(Run(args), 0) << stderr_;
    EXPECT_EQ(stderr_, "");
    EXPECT_EQ(DirectiveOf(ReadText(Path("c"))), c.directive);
    ASSERT_EQ(Run({"unpack", Path("c"), Path("out")}), 0) << stderr_;
    EXPECT_EQ(stderr_, "");
    // The unpacked output must equal the original input byte for byte.
    EXPECT_EQ(ReadText(Path("out")), ReadText(input));
  }
}

TEST_F(QcpatchContainerTest, VerbosePackTellsWhatWasDetected) {
  // Only the detection line is looked for, so other verbose lines on stderr do not matter.
  ASSERT_EQ(Run({"pack", "--preprocess", "--verbose", SmallExecutable(), Path("c")}), 0);
  EXPECT_NE(stderr_.find("detected ELF_64_X64"), std::string::npos) << stderr_;
}

TEST_F(QcpatchContainerTest, ReferenceContainers) {
  struct Case {
    const char* container;
    int status;
    const char* expected;  // output file, or the failure text
  };
  // For status 0 the third field names the expected output file. For status 1 it is the failure
  // text, matched exactly as the tool prints it.
  const Case cases[] = {
      {"c-text.qclz", 0, "c-text.expected"},
      {"c-empty.qclz", 0, "c-empty.expected"},
      {"c-wrong-magic.qclz", 1, "not lzma file"},
      {"c-directive-3.qclz", 1, "Unknown preprocessing dirrective"},
      {"c-wrong-crc.qclz", 1, "crc mismatch"},
      {"c-truncated-blob.qclz", 1, "could not decompress file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    // Each container gets its own output name, so one case's file cannot satisfy another case's
    // checks.
    const std::string out = std::string(c.container) + ".out";
    EXPECT_EQ(Run({"unpack", Golden(c.container), Path(out)}), c.status);
    if (c.status == 0) {
      EXPECT_EQ(ReadText(Path(out)), ReadText(Golden(c.expected)));
      EXPECT_EQ(stderr_, "");
    } else {
      ExpectOneLine(c.expected);
      // rfind with position 0 returning 0 means stderr begins with the "qcpatch: unpack: " prefix.
      EXPECT_EQ(stderr_.rfind("qcpatch: unpack: ", 0), 0u) << stderr_;
      // A failed unpack must leave no output file behind.
      EXPECT_FALSE(Exists(out));
    }
  }
}

TEST_F(QcpatchContainerTest, FailuresAndUsage) {
  WriteFile("text", "some text");
  WriteFile("empty", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // on stderr
  };
  // The capitalised words are placeholders, replaced below with paths in the test directory.
  const Case cases[] = {
      {{"unpack", "EMPTY", "OUT"}, 1, "could not open lzma file"},
      {{"unpack", "MISSING", "OUT"}, 1, "could not open lzma file"},
      {{"unpack", "TEXT", "OUT"}, 1, "not lzma file"},
      {{"pack", "MISSING", "OUT"}, 1, "could not open file"},
      {{"pack", "TEXT", "NODIR"}, 1, "could not write output file"},
      {{"detect", "TEXT"}, 1, "not a recognised executable"},
      {{"detect", "MISSING"}, 1, "missing"},
      {{"dis", "TEXT"}, 1, "not a recognised executable"},
      {{"pack", "TEXT"}, 2, "expected two files"},
      {{"pack", "--fast", "TEXT", "OUT"}, 2, "unknown option '--fast'"},
      {{"unpack", "--preprocess", "TEXT", "OUT"}, 2, "unknown option"},
      {{"detect"}, 2, "expected one file"},
      {{"dis", "TEXT", "TEXT"}, 2, "expected one file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      // "NODIR" points into a directory that does not exist, so writing there fails. Arguments
      // that match no placeholder, such as options and subcommands, pass through unchanged.
      args.push_back(a == "TEXT"      ? Path("text")
                     : a == "EMPTY"   ? Path("empty")
                     : a == "MISSING" ? Path("missing")
                     : a == "OUT"     ? Path("out")
                     : a == "NODIR"   ? Path("nodir/out")
                                      : a);
    }
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(Run(args), c.status);
    EXPECT_NE(stderr_.find(c.text), std::string::npos) << stderr_;
    // Failures (status 1) must be a single line. Usage errors (status 2) also print the usage
    // text, so for them only the presence of "usage:" is checked.
    if (c.status == 1) ExpectOneLine(c.text);
    if (c.status == 2) {
      EXPECT_NE(stderr_.find("usage:"), std::string::npos);
    }
    EXPECT_FALSE(Exists("out"));
  }
}

TEST_F(QcpatchContainerTest, DetectPrintsKindAndLength) {
  // The tool's own binary must be detected as one whole x86-64 image.
  ASSERT_EQ(Run({"detect", kProgram}), 0) << stderr_;
  // The expected length is the whole file's size.
  const std::string size = std::to_string(ReadText(kProgram).size());
  EXPECT_EQ(stdout_, "ELF_64_X64 " + size + "\n");
  EXPECT_EQ(stderr_, "");

  // Data after the image is not part of it.
  WriteFile("padded", ReadText(kProgram) + std::string(1000, 'x'));
  ASSERT_EQ(Run({"detect", Path("padded")}), 0);
  EXPECT_EQ(stdout_, "ELF_64_X64 " + size + "\n");

  // Kinds only the second patch format models are named too.
  const std::string arm64 = std::string(QC3_TEST_DATA_DIR) + "/second-format/aarch64/new";
  ASSERT_EQ(Run({"detect", arm64}), 0) << stderr_;
  EXPECT_EQ(stdout_, "ELF_64_AARCH64 " + std::to_string(ReadText(arm64).size()) + "\n");

  WriteFile("text", "no executable");
  // An unrecognised file exits 1 but still prints "UNKNOWN 0" on stdout.
  EXPECT_EQ(Run({"detect", Path("text")}), 1);
  EXPECT_EQ(stdout_, "UNKNOWN 0\n");
}

TEST_F(QcpatchContainerTest, DisListsThePrograms) {
  // A stripped system program: an unstripped build of our own may place debug
  // sections where its disassembly legitimately fails, depending on the layout.
  const std::string program = "/usr/bin/ls";
  // The full listing starts with a kind-and-length header and includes ORIGIN lines, REL32
  // reference lines and a rel32 label summary.
  ASSERT_EQ(Run({"dis", program}), 0) << stderr_;
  EXPECT_EQ(stdout_.rfind("ELF_64_X64 length ", 0), 0u);
  EXPECT_NE(stdout_.find(" ORIGIN\n"), std::string::npos);
  EXPECT_NE(stdout_.find(" REL32 -> "), std::string::npos);
  EXPECT_NE(stdout_.find("rel32 labels "), std::string::npos);
  const size_t full = stdout_.size();
  // --summary must give shorter output that contains no ORIGIN lines.
  ASSERT_EQ(Run({"dis", "--summary", program}), 0);
  EXPECT_LT(stdout_.size(), full);
  EXPECT_EQ(stdout_.find(" ORIGIN\n"), std::string::npos);
}

TEST_F(QcpatchContainerTest, HelpNamesTheSubcommands) {
  // Help goes to stdout with exit 0 and shows each subcommand's synopsis.
  ASSERT_EQ(Run({"--help"}), 0);
  for (const char* name : {"pack [--preprocess]", "unpack CONTAINER OUTPUT", "detect FILE",
                           "dis "}) {
    EXPECT_NE(stdout_.find(name), std::string::npos) << name;
  }
  // Each subcommand also answers --help, naming itself.
  ASSERT_EQ(Run({"pack", "--help"}), 0);
  EXPECT_NE(stdout_.find("qcpatch pack"), std::string::npos);
}

}  // namespace
