// Detection and disassembly of real executables and libraries: this machine's
// own x86-64 files and fetched 32-bit x86 and ARM packages. The core property:
// disassembling, encoding, writing, reading and assembling an element gives
// back every byte of it.
#include <dirent.h>
#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/mapped_file.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "fixture_script.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"
#include "round_trip.h"

namespace qcpatch {
namespace {

bool IsElfFile(const std::string& path) {
  struct stat st;
  // Symbolic links are never followed, because lstat describes the link itself. Anything shorter
  // than 64 bytes, the size of an ELF64 header, is rejected before the file is opened. A failure
  // to stat, open or read all four magic bytes counts as not ELF.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 64) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char magic[4] = {};
  const bool ok = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  std::fclose(f);
  return ok;
}

// ELF files directly in dir whose name passes keep, sorted by name.
std::vector<std::string> ElfFilesIn(const std::string& dir,
                                    bool (*keep)(const std::string& name)) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  // The entries "." and ".." fall out because directories are not regular files. readdir gives no
  // fixed order, so the list is sorted afterwards to keep the sample the same from run to run.
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const std::string path = dir + "/" + name;
    if (keep(name) && IsElfFile(path)) files.push_back(path);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// The result of one file. kind and length come from detection, and size is the whole mapped file.
// reproduced is set only when the assembled image equals the first length bytes. failure stays
// empty on success, or names the first step that went wrong.
struct Checked {
  ExecutableKind kind = EXE_UNKNOWN;
  uint64_t length = 0;
  uint64_t size = 0;
  bool reproduced = false;
  std::string failure;
};

// Maps the file, detects the element, assembles the element back and compares the result. Each
// early return leaves the later fields at their defaults.
Checked Check(const std::string& path) {
  Checked c;
  MappedFile file;
  if (!file.Open(path)) {
    c.failure = "cannot map";
    return c;
  }
  c.size = file.Size();
  if (DetectExecutableKind(file.Data(), file.Size(), &c.kind, &c.length) != STATUS_OK) {
    c.failure = "not detected";
    return c;
  }
  // The container producer disassembles the detected element, not the file.
  std::vector<uint8_t> image;
  // An empty string means the round trip succeeded; anything else is the failure text.
  c.failure = qc3test::AssembleBack(file.Data(), c.length, &image);
  if (!c.failure.empty()) return c;
  // The sizes are compared first because the three-iterator std::equal reads image.size() bytes
  // from the file. If the image were longer than the element, it would read past length.
  c.reproduced = image.size() == c.length && std::equal(image.begin(), image.end(), file.Data());
  if (!c.reproduced) {
    // The comparison is bounded by the shorter side. For example, an image of 100 bytes that
    // matches a 120-byte element gives "assembled 100 bytes of 120, first difference at 100".
    const auto mismatch = std::mismatch(image.begin(), image.end(), file.Data(),
                                        file.Data() + std::min<uint64_t>(image.size(), c.length));
    c.failure = "assembled " + std::to_string(image.size()) + " bytes of " +
                std::to_string(c.length) + ", first difference at " +
                std::to_string(mismatch.first - image.begin());
  }
  return c;
}

// Whether a 64-bit ELF file keeps sections outside its address space that
// hold code-like bytes (debug information). The first model cannot walk those
// beside the loaded sections, and packs such a file plainly; the sanitizers'
// runtimes are shipped that way.
bool KeepsDebugSections(const std::string& path) {
  MappedFile file;
  if (!file.Open(path) || file.Size() < sizeof(Elf64_Ehdr)) return false;
  const uint8_t* data = file.Data();
  Elf64_Ehdr header;
  std::memcpy(&header, data, sizeof header);
  // Only 64-bit files with the standard section header size are inspected. Every other file is
  // kept in the sample.
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
    return false;
  const uint64_t table_end = header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  // This check puts every section header that the loop reads inside the mapping.
  if (header.e_shoff > file.Size() || table_end > file.Size()) return false;
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, data + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof section);
    // Only a non-loaded PROGBITS section larger than 4096 bytes excludes a file, so small unloaded
    // notes or comments do not.
    if (section.sh_type == SHT_PROGBITS && (section.sh_flags & SHF_ALLOC) == 0 &&
        section.sh_size > 4096)
      return true;
  }
  return false;
}

bool AnyName(const std::string&) { return true; }
// The match can fall anywhere in the name, so versioned names such as libfoo.so.6 pass.
bool SharedObjectName(const std::string& name) { return name.find(".so") != std::string::npos; }

std::vector<std::string> NativeSample() {
  std::vector<std::string> sample = qc3test::Spread(ElfFilesIn("/usr/bin", AnyName), 16);
  const std::vector<std::string> libs =
      qc3test::Spread(ElfFilesIn("/usr/lib/x86_64-linux-gnu", SharedObjectName), 16);
  sample.insert(sample.end(), libs.begin(), libs.end());
  // The two large libraries are appended after this filter, so KeepsDebugSections never screens
  // them.
  sample.erase(std::remove_if(sample.begin(), sample.end(), KeepsDebugSections), sample.end());
  for (const char* big : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
                          "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
    if (IsElfFile(big) && std::find(sample.begin(), sample.end(), big) == sample.end())
      sample.push_back(big);
  }
  return sample;
}

TEST(DisassemblerRealFilesTest, NativeX64FilesAreDetectedAndReproduced) {
  const std::vector<std::string> sample = NativeSample();
  // On machines without enough system binaries the test is skipped rather than failed.
  if (sample.size() < 10) GTEST_SKIP() << "too few ELF files in /usr/bin and /usr/lib";
  for (const std::string& path : sample) {
    SCOPED_TRACE(path);
    const Checked c = Check(path);
    EXPECT_EQ(c.kind, EXE_ELF_64_X64) << c.failure;
    EXPECT_GT(c.length, 0u);
    // Native elements may end before the file does; fetched files at 181 must fill it exactly.
    EXPECT_LE(c.length, c.size);
    EXPECT_TRUE(c.reproduced) << c.failure;
  }
}

// Recurses into subdirectories. Because lstat does not follow symlinked directories, the recursion
// cannot loop. The result is unsorted, so the caller sorts it.
void CollectElf(const std::string& dir, std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectElf(path, files);
    } else if (IsElfFile(path)) {
      files->push_back(path);
    }
  }
  closedir(d);
}

class FetchedFilesTest : public ::testing::TestWithParam<std::pair<const char*, ExecutableKind>> {};

TEST_P(FetchedFilesTest, AreDetectedAndDisassembled) {
  QC3_FETCH_OR_SKIP(dir, "fetch-elf-fixtures.sh", "32-bit fixtures");
  std::vector<std::string> files;
  CollectElf(dir + "/" + GetParam().first, &files);
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no ELF files under " << dir << "/" << GetParam().first;
  int reproduced = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const Checked c = Check(path);
    EXPECT_EQ(c.kind, GetParam().second);
    EXPECT_EQ(c.length, c.size);
    std::printf("%-70s %s\n", path.c_str(), c.reproduced ? "reproduced" : c.failure.c_str());
    // Reproduction is only counted and printed here, never expected. A file that does not
    // reproduce therefore does not fail this test.
    reproduced += c.reproduced;
  }
  std::printf("%d of %zu files reproduced byte for byte\n", reproduced, files.size());
}

INSTANTIATE_TEST_SUITE_P(Architectures, FetchedFilesTest,
                         ::testing::Values(std::make_pair("i386", EXE_ELF_32_X86),
                                           std::make_pair("armhf", EXE_ELF_32_ARM)),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(DisassemblerRealFilesTest, RandomBytesAreNoExecutable) {
  // A fixed seed makes the 4096 bytes the same on every run.
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(4096);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  // Non-default starting values show that a failed detection resets both outputs.
  ExecutableKind kind = EXE_ELF_32_ARM;
  uint64_t length = 1;
  EXPECT_EQ(DetectExecutableKind(bytes.data(), bytes.size(), &kind, &length),
            STATUS_UNSUPPORTED_EXECUTABLE);
  EXPECT_EQ(kind, EXE_UNKNOWN);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(KindName(kind), "UNKNOWN");
  std::unique_ptr<AsmProgram> program;
  EXPECT_EQ(ParseDetectedExecutable(bytes.data(), bytes.size(), &program),
            STATUS_UNSUPPORTED_EXECUTABLE);
  EXPECT_EQ(program, nullptr);
}

}  // namespace
}  // namespace qcpatch
