// Tests of the read-only mapped input file.
#include <qcpatch/mapped_file.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace qcpatch {
namespace {

// Each test gets a fresh directory from mkdtemp. TearDown removes every file that Make registered
// before calling rmdir, because rmdir only removes an empty directory.
class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a pointer to a literal.
    char pattern[] = "/tmp/qc3_mapped_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Make(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before any test opens it.
    std::ofstream(path, std::ios::binary) << contents;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(MappedFileTest, MapsTheWholeFile) {
  std::string contents(10000, '\0');
  // Because 13 is odd, i * 13 mod 256 runs through every byte value once per 256 bytes. A mapping
  // that is shifted or cut short therefore fails the memcmp below.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 13);
  const std::string path = Make("data.bin", contents);
  MappedFile file;
  EXPECT_FALSE(file.IsOpen());
  ASSERT_TRUE(file.Open(path));
  EXPECT_TRUE(file.IsOpen());
  ASSERT_EQ(file.Size(), contents.size());
  ASSERT_NE(file.Data(), nullptr);
  EXPECT_EQ(std::memcmp(file.Data(), contents.data(), contents.size()), 0);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Data(), nullptr);
  EXPECT_EQ(file.Size(), 0u);
  // Close on an object that is already closed must do nothing.
  file.Close();  // twice is harmless
}

TEST_F(MappedFileTest, EmptyFileCannotBeOpened) {
  const std::string path = Make("empty.bin", "");
  MappedFile file;
  EXPECT_FALSE(file.Open(path));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Data(), nullptr);
}

TEST_F(MappedFileTest, MissingFileAndDirectoryFail) {
  MappedFile file;
  EXPECT_FALSE(file.Open(dir_ + "/does-not-exist"));
  // A directory and an empty path are rejected, not just a missing file.
  EXPECT_FALSE(file.Open(dir_));
  EXPECT_FALSE(file.Open(""));
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(MappedFileTest, ReopenReplacesTheMapping) {
  const std::string a = Make("a.bin", "first");
  const std::string b = Make("b.bin", "second!");
  MappedFile file;
  ASSERT_TRUE(file.Open(a));
  ASSERT_TRUE(file.Open(b));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Data()), file.Size()), "second!");
  // A failed open leaves nothing open.
  EXPECT_FALSE(file.Open(dir_ + "/missing"));
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(MappedFileTest, UnreadableFileFails) {
  // Root is not bound by permission bits, so mode 0 would not make Open fail.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = Make("secret.bin", "x");
  // Mode 0 clears every permission bit, so the owner cannot read the file either.
  chmod(path.c_str(), 0);
  MappedFile file;
  EXPECT_FALSE(file.Open(path));
}

}  // namespace
}  // namespace qcpatch
