// Detection and disassembly of real PE files that nobody here wrote: wine's
// 32-bit and 64-bit Windows modules and the x86-64 EFI boot programs of Debian,
// fetched by scripts/fetch-pe-fixtures.sh. The core property: disassembling,
// encoding, writing, reading and assembling a module gives back every byte of
// it, except that a relocation table not in the regenerated form (padding
// entries, dummy blocks) comes back in that form.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/mapped_file.h>
#include <qcpatch/streams.h>

#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_win32_x64.h"
#include "disassemblers/disassembler_win32_x86.h"
#include "fixture_script.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"
#include "round_trip.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

bool StartsWithMz(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 64) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char magic[2] = {};
  const bool ok = std::fread(magic, 1, 2, f) == 2 && magic[0] == 'M' && magic[1] == 'Z';
  std::fclose(f);
  return ok;
}

// The PE files directly in dir, sorted by name.
std::vector<std::string> PeFilesIn(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    if (StartsWithMz(path)) files.push_back(path);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// Every n-th file, so that the sample spreads over the whole directory, plus
// the named files that show particular forms.
std::vector<std::string> Sample(const std::vector<std::string>& files, size_t count,
                                const std::vector<std::string>& named) {
  std::vector<std::string> sample;
  for (size_t i = 0; i < count && i < files.size(); ++i)
    sample.push_back(files[files.size() <= count ? i : i * files.size() / count]);
  for (const std::string& name : named) {
    for (const std::string& path : files) {
      if (path.size() > name.size() && path.compare(path.size() - name.size() - 1, std::string::npos,
                                                    "/" + name) == 0 &&
          std::find(sample.begin(), sample.end(), path) == sample.end()) {
        sample.push_back(path);
      }
    }
  }
  return sample;
}

// The producer's steps and then the applier's; the first failing step.
std::string RoundTrip(const uint8_t* data, size_t length, Bytes* image, size_t* abs32_labels) {
  return qc3test::AssembleBack(data, length, image, [&](const AsmProgram& program) {
    *abs32_labels = program.abs32_labels().size();
    return std::string();
  });
}

std::string FirstDifference(const Bytes& got, const uint8_t* want, size_t want_length) {
  const size_t n = std::min(got.size(), want_length);
  const size_t at = std::mismatch(got.begin(), got.begin() + n, want).first - got.begin();
  return "assembled " + std::to_string(got.size()) + " bytes of " + std::to_string(want_length) +
         ", first difference at " + std::to_string(at);
}

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// The input as assembly must give it back: the relocation table at
// [table, table + table_size) replaced by the regenerated form of its
// non-padding entries.
Bytes ExpectedImage(const uint8_t* data, size_t length, uint64_t table, uint32_t table_size) {
  std::vector<uint32_t> rvas;
  uint16_t type = kPeRelocDir64;
  for (uint64_t block = table; block + 8 < table + table_size;) {
    const uint32_t page = U32(data + block);
    const uint32_t size = U32(data + block + 4);
    for (uint64_t at = block + 8; at < block + size; at += 2) {
      const uint16_t entry = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
      if (entry >> 12 == 0) continue;
      type = entry >> 12;
      rvas.push_back(page + (entry & 0xFFF));
    }
    block += size;
  }
  ByteSink regenerated;
  EXPECT_TRUE(WritePeRelocationTable(rvas.data(), rvas.size(), type, &regenerated));
  Bytes expected(data, data + table);
  expected.insert(expected.end(), regenerated.Data(), regenerated.Data() + regenerated.Length());
  expected.insert(expected.end(), data + table + table_size, data + length);
  return expected;
}

template <class Own, class Other>
void CheckWineModules(const std::string& subdir, ExecutableKind kind, const char* other_reason,
                      const std::vector<std::string>& named, bool expect_module_without_relocations) {
  QC3_FETCH_OR_SKIP(dir, "fetch-pe-fixtures.sh", "PE fixtures");
  const std::vector<std::string> files = PeFilesIn(dir + "/" + subdir);
  ASSERT_FALSE(files.empty()) << "no PE files under " << dir << "/" << subdir;
  bool with_relocations = false;
  bool without_relocations = false;
  bool resource_only = false;
  int reproduced = 0;
  const std::vector<std::string> sample = Sample(files, 48, named);
  for (const std::string& path : sample) {
    SCOPED_TRACE(path);
    MappedFile file;
    ASSERT_TRUE(file.Open(path));
    Own own(file.Data(), file.Size());
    Other other(file.Data(), file.Size());
    EXPECT_FALSE(other.ReadHeader());
    if (!own.ReadHeader()) {
      // Modules holding only resources (type libraries, message tables).
      EXPECT_STREQ(own.failure_message(), "Resource-only executables are not yet supported");
      EXPECT_STREQ(other.failure_message(), other_reason);
      ExecutableKind detected = kind;
      uint64_t length = 1;
      EXPECT_EQ(DetectExecutableKind(file.Data(), file.Size(), &detected, &length),
                STATUS_UNSUPPORTED_EXECUTABLE);
      resource_only = true;
      continue;
    }
    EXPECT_STREQ(other.failure_message(), other_reason);
    ExecutableKind detected = EXE_UNKNOWN;
    uint64_t length = 0;
    ASSERT_EQ(DetectExecutableKind(file.Data(), file.Size(), &detected, &length), STATUS_OK);
    EXPECT_EQ(detected, kind);
    EXPECT_EQ(length, own.length());
    EXPECT_LE(length, file.Size());
    // The container producer disassembles the detected element, not the file.
    Bytes image;
    size_t abs32_labels = 0;
    const std::string failure = RoundTrip(file.Data(), length, &image, &abs32_labels);
    ASSERT_EQ(failure, "");
    const bool same = image.size() == length && std::equal(image.begin(), image.end(), file.Data());
    EXPECT_TRUE(same) << FirstDifference(image, file.Data(), length);
    if (!same) continue;
    ++reproduced;
    if (own.image().base_relocation_table().size == 0) {
      without_relocations = true;
    } else {
      with_relocations = true;
      EXPECT_NE(abs32_labels, 0u);
    }
  }
  std::printf("%s: %d of %zu sampled modules reproduced byte for byte\n", subdir.c_str(),
              reproduced, sample.size());
  EXPECT_TRUE(with_relocations) << "no module with base relocations reproduced";
  if (expect_module_without_relocations) {
    EXPECT_TRUE(without_relocations) << "no module without base relocations reproduced";
  }
  EXPECT_TRUE(resource_only) << "no resource-only module in the sample";
}

TEST(PeRealFilesTest, Wine32BitModulesAreDetectedAndReproduced) {
  CheckWineModules<DisassemblerWin32X86, DisassemblerWin32X64>(
      "pe32", EXE_WIN_32_X86, "32 bit executables are not supported by this disassembler",
      {"stdole2.tlb", "icmp.dll", "hidparse.sys", "notepad.exe", "ntdll.dll", "kernelbase.dll"},
      false);
}

TEST(PeRealFilesTest, Wine64BitModulesAreDetectedAndReproduced) {
  CheckWineModules<DisassemblerWin32X64, DisassemblerWin32X86>(
      "pe32plus", EXE_WIN_32_X64, "64 bit executables are not supported by this disassembler",
      {"stdole2.tlb", "icmp.dll", "hidparse.sys", "adsldpc.dll", "clock.exe", "notepad.exe",
       "ntdll.dll", "kernelbase.dll"},
      true);
}

// The boot programs are linked by tools that pad their relocation blocks
// differently (grub), write a block of padding entries only (systemd-boot), or
// a block whose size is not a multiple of four (shim).
TEST(PeRealFilesTest, EfiProgramsKeepEveryByteOutsideTheRelocationTable) {
  QC3_FETCH_OR_SKIP(dir, "fetch-pe-fixtures.sh", "PE fixtures");
  const std::vector<std::string> files = PeFilesIn(dir + "/efi");
  ASSERT_FALSE(files.empty()) << "no EFI programs under " << dir << "/efi";
  int reproduced = 0;
  int unreasonable = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    MappedFile file;
    ASSERT_TRUE(file.Open(path));
    DisassemblerWin32X64 pe(file.Data(), file.Size());
    ASSERT_TRUE(pe.ReadHeader()) << pe.failure_message();
    ExecutableKind detected = EXE_UNKNOWN;
    uint64_t length = 0;
    ASSERT_EQ(DetectExecutableKind(file.Data(), file.Size(), &detected, &length), STATUS_OK);
    EXPECT_EQ(detected, EXE_WIN_32_X64);
    EXPECT_EQ(length, pe.length());

    AsmProgram program(EXE_WIN_32_X64);
    if (!pe.BuildProgram(&program)) {
      EXPECT_STREQ(pe.failure_message(), "unreasonable relocs block");
      std::unique_ptr<AsmProgram> none;
      EXPECT_EQ(ParseDetectedExecutable(file.Data(), length, &none), STATUS_DISASSEMBLY_FAILED);
      ++unreasonable;
      continue;
    }
    Bytes image;
    size_t abs32_labels = 0;
    ASSERT_EQ(RoundTrip(file.Data(), length, &image, &abs32_labels), "");
    const PeDataDirectory& table = pe.image().base_relocation_table();
    uint64_t table_offset = 0;
    ASSERT_TRUE(pe.RVAToFileOffset(table.rva, &table_offset));
    const Bytes expected = ExpectedImage(file.Data(), length, table_offset, table.size);
    EXPECT_TRUE(image == expected) << FirstDifference(image, expected.data(), expected.size());
    reproduced += image.size() == length && std::equal(image.begin(), image.end(), file.Data());
  }
  std::printf("efi: %d of %zu programs reproduced byte for byte, %d refused\n", reproduced,
              files.size(), unreasonable);
}

}  // namespace
}  // namespace qcpatch
