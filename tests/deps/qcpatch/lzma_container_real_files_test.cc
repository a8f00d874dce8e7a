// Preprocessed containers of real executables and libraries that nobody here
// wrote: this machine's own x86-64 files and fetched 32-bit x86 and ARM
// packages. Packing with preprocessing must store them as encoded programs
// (directive 2), and unpacking must give back every byte.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <qcpatch/file_replacement.h>
#include <qcpatch/lzma_container.h>
#include <qcpatch/mapped_file.h>
#include <qcpatch/streams.h>

#include "capture_sink.h"
#include "fixture_script.h"
#include "test_files.h"

namespace qcpatch {
namespace {

// An ELF executable or shared object (object files are no executables) of at
// most 20 MB, so that the sample stays quick.
bool IsElfFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 64 ||
      st.st_size > (20 << 20)) {
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char header[18] = {};
  const bool ok = std::fread(header, 1, sizeof header, f) == sizeof header &&
                  std::memcmp(header, "\x7f" "ELF", 4) == 0 &&
                  (header[16] == 2 || header[16] == 3) && header[17] == 0;
  std::fclose(f);
  return ok;
}

// ELF files under dir (recursively when deep), sorted by path.
void CollectElf(const std::string& dir, bool deep, std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (deep) CollectElf(path, deep, files);
    } else if (IsElfFile(path)) {
      files->push_back(path);
    }
  }
  closedir(d);
  std::sort(files->begin(), files->end());
}

uint32_t Directive(const std::string& container) {
  MappedFile file;
  if (!file.Open(container)) return 0;
  ByteSource source(file.Data(), static_cast<size_t>(file.Size()));
  uint32_t magic = 0, crc = 0, directive = 0;
  if (!source.ReadUVarint(&magic) || !source.ReadUVarint(&crc) ||
      !source.ReadUVarint(&directive)) {
    return 0;
  }
  return directive;
}

bool SameFiles(const std::string& a, const std::string& b) {
  MappedFile fa, fb;
  return fa.Open(a) && fb.Open(b) && fa.Size() == fb.Size() &&
         std::memcmp(fa.Data(), fb.Data(), static_cast<size_t>(fa.Size())) == 0;
}

// Packs, checks the directive, unpacks and compares; prints one line per file.
// Returns true when the file came back byte for byte.
bool RoundTrip(const std::string& path, const std::string& work) {
  SCOPED_TRACE(path);
  const std::string container = work + "/c";
  const std::string out = work + "/out";
  qc3test::CaptureSink log;
  // The preprocessed form is the one under test, even where the producer would
  // choose the plain container for being smaller.
  MappedFile input;
  ByteSink packed;
  if (!input.Open(path) ||
      !PackLzmaBufferPreprocessed(input.Data(), static_cast<size_t>(input.Size()), &packed) ||
      !WriteFileReplacing(container.c_str(), packed.Data(), packed.Length(), nullptr)) {
    ADD_FAILURE() << "pack: " << log.Joined(qclog::LOG_WARNING);
    return false;
  }
  const uint32_t directive = Directive(container);
  EXPECT_EQ(directive, 2u) << log.Joined(qclog::LOG_WARNING);
  if (!UnpackLzmaFile(container.c_str(), out.c_str())) {
    ADD_FAILURE() << "unpack: " << log.Joined(qclog::LOG_WARNING);
    return false;
  }
  const bool same = SameFiles(path, out);
  EXPECT_TRUE(same);
  struct stat in_st, c_st;
  stat(path.c_str(), &in_st);
  stat(container.c_str(), &c_st);
  std::printf("%-64s %10lld -> %9lld  directive %u  %s\n", path.c_str(),
              static_cast<long long>(in_st.st_size), static_cast<long long>(c_st.st_size),
              directive, same ? "reproduced" : "DIFFERS");
  unlink(container.c_str());
  unlink(out.c_str());
  return same && directive == 2;
}

TEST(LzmaContainerRealFilesTest, NativeX64FilesComeBackByteForByte) {
  std::vector<std::string> bin, libs;
  CollectElf("/usr/bin", false, &bin);
  CollectElf("/usr/lib/x86_64-linux-gnu", false, &libs);
  std::vector<std::string> sample = qc3test::Spread(bin, 10);
  const std::vector<std::string> lib_sample = qc3test::Spread(libs, 10);
  sample.insert(sample.end(), lib_sample.begin(), lib_sample.end());
  for (const char* big : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
                          "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5",
                          "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                          "/usr/lib/postgresql/15/bin/postgres"}) {
    char resolved[4096];
    if (realpath(big, resolved) == nullptr || !IsElfFile(resolved)) continue;
    if (std::find(sample.begin(), sample.end(), resolved) == sample.end())
      sample.push_back(resolved);
  }
  if (sample.size() < 10) GTEST_SKIP() << "too few ELF files in /usr/bin and /usr/lib";
  qc3test::TempDir work("lzma_container_real");
  size_t reproduced = 0;
  for (const std::string& path : sample) reproduced += RoundTrip(path, work.path());
  std::printf("%zu of %zu files reproduced byte for byte\n", reproduced, sample.size());
}

// The fetched 32-bit packages (scripts/fetch-elf-fixtures.sh), or the reason
// they are not there.
std::string FixtureDir(std::string* why_not) {
  const qc3test::ScriptRun& run = qc3test::RunFixtureScript("fetch-elf-fixtures.sh");
  if (run.status != 0) {
    *why_not = "fixtures unavailable: " + run.output;
    return "";
  }
  return run.last_line;
}

class FetchedFilesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FetchedFilesTest, ComeBackByteForByte) {
  std::string why_not;
  const std::string dir = FixtureDir(&why_not);
  if (dir.empty()) GTEST_SKIP() << why_not;
  std::vector<std::string> files;
  CollectElf(dir + "/" + GetParam(), true, &files);
  ASSERT_FALSE(files.empty()) << "no ELF files under " << dir << "/" << GetParam();
  qc3test::TempDir work("lzma_container_real");
  size_t reproduced = 0;
  for (const std::string& path : files) reproduced += RoundTrip(path, work.path());
  std::printf("%zu of %zu files reproduced byte for byte\n", reproduced, files.size());
}

INSTANTIATE_TEST_SUITE_P(Architectures, FetchedFilesTest, ::testing::Values("i386", "armhf"));

}  // namespace
}  // namespace qcpatch
