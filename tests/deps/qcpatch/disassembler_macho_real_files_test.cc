// Real Mach-O files, prepared by scripts/fetch-macho-fixtures.sh: x86-64
// programs linked here from tests/data/macho-src (executables, libraries,
// bundles, universal files) and the 32-bit and 64-bit test files of Debian's Go
// source package. For each: the detected kind and length; the disassembled
// program assembles back to every byte; a preprocessed container unpacks to
// the file; an ensemble patch between two builds of a program applies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>
#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/lzma_container.h>
#include <qcpatch/mapped_file.h>
#include <qcpatch/streams.h>

#include "containers/container_elements.h"
#include "disassemblers/disassembler.h"
#include "disassemblers/disassembler_macho.h"
#include "fixture_script.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"
#include "round_trip.h"

namespace qcpatch {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  MappedFile file;
  if (!file.Open(path)) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  return Bytes(file.Data(), file.Data() + file.Size());
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1] << 16 | p[2] << 8 | p[3]);
}

// What the image is expected to cover: a 64-bit image ends where the link-edit
// data (a segment without sections) begins; in a 32-bit image every segment
// counts, and the link-edit data end the file.
uint64_t ExpectedLength(const Bytes& file) {
  if (Le32(file.data()) == 0xFEEDFACE) return file.size();
  const char name[] = "__LINKEDIT";
  auto at = std::search(file.begin(), file.begin() + std::min<size_t>(file.size(), 0x1000), name,
                        name + sizeof name - 1);
  if (at == file.end()) return 0;
  return Le32(&*at + 32);  // fileoff, below 2^32 in these files
}

// The producer's and the applier's steps. Empty on success, else the failing
// step.
std::string AssembleBack(const uint8_t* data, size_t length, Bytes* image, size_t* rel32_labels) {
  return qc3test::AssembleBack(data, length, image, [&](const AsmProgram& program) {
    *rel32_labels = program.rel32_labels().size();
    return program.abs32_labels().empty() ? std::string() : "abs32 labels in a Mach-O program";
  });
}

// Packs with preprocessing and unpacks; the container's directive, or 0 when
// a step failed or the unpacked bytes differ.
uint32_t ContainerRoundTrip(const Bytes& file) {
  ByteSink container;
  if (!PackLzmaBufferPreprocessed(file.data(), file.size(), &container)) return 0;
  ByteSink unpacked;
  if (!UnpackLzmaBuffer(container.Data(), container.Length(), &unpacked)) return 0;
  if (Bytes(unpacked.Data(), unpacked.Data() + unpacked.Length()) != file) return 0;
  ByteSource header(container.Data(), container.Length());
  uint32_t magic = 0, crc = 0, directive = 0;
  if (!header.ReadUVarint(&magic) || !header.ReadUVarint(&crc) || !header.ReadUVarint(&directive))
    return 0;
  return directive;
}

struct ThinCase {
  const char* path;  // under the fixture directory
  ExecutableKind kind;
  const char* reason;  // of the Mach-O class when kind is 0
};

const ThinCase kThinFiles[] = {
    {"built/tally-exe-v1", EXE_MACHO_X64, nullptr},
    {"built/tally-exe-v2", EXE_MACHO_X64, nullptr},
    {"built/shapes-dylib-v1", EXE_MACHO_X64, nullptr},
    {"built/shapes-dylib-v2", EXE_MACHO_X64, nullptr},
    {"built/shapes-bundle-v1", EXE_MACHO_X64, nullptr},
    {"built/shapes-bundle-v2", EXE_MACHO_X64, nullptr},
    {"built/bulk-dylib-v1", EXE_MACHO_X64, nullptr},
    {"built/bulk-dylib-v2", EXE_MACHO_X64, nullptr},
    {"go/gcc-386-darwin-exec", EXE_MACHO_X86, nullptr},
    {"go/clang-386-darwin-exec-with-rpath", EXE_MACHO_X86, nullptr},
    // Executables at the usual 4 GiB base have section addresses beyond 32 bits.
    {"built/tally-exe-4g-v1", EXE_UNKNOWN, "overflow"},
    {"go/gcc-amd64-darwin-exec", EXE_UNKNOWN, "overflow"},
    {"go/clang-amd64-darwin-exec-with-rpath", EXE_UNKNOWN, "overflow"},
    {"go/clang-386-darwin.obj", EXE_UNKNOWN, "Unsupported filetype in header"},
    {"go/clang-amd64-darwin.obj", EXE_UNKNOWN, "Unsupported filetype in header"},
    {"go/gcc-amd64-darwin-exec-debug", EXE_UNKNOWN, "Unsupported filetype in header"},
    // A Go program whose code section lacks the pure-instructions attribute.
    {"go/a.macho", EXE_UNKNOWN, "Resource-only executables are not yet supported"},
};

TEST(MachoRealFilesTest, ThinFilesAreDetectedReproducedAndPacked) {
  QC3_FETCH_OR_SKIP(dir, "fetch-macho-fixtures.sh", "Mach-O fixtures");
  int reproduced = 0, detected_files = 0;
  for (const ThinCase& c : kThinFiles) {
    SCOPED_TRACE(c.path);
    const Bytes file = ReadFile(dir + "/" + c.path);
    ASSERT_FALSE(file.empty());
    DisassemblerMacho macho(file.data(), file.size());
    const bool read = macho.ReadHeader();
    ExecutableKind kind = EXE_UNKNOWN;
    uint64_t length = 0;
    const int status = DetectExecutableKind(file.data(), file.size(), &kind, &length);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(ContainerRoundTrip(file), c.kind == EXE_UNKNOWN ? 1u : 2u);
    if (c.kind == EXE_UNKNOWN) {
      EXPECT_FALSE(read);
      EXPECT_STREQ(macho.failure_message(), c.reason);
      EXPECT_EQ(status, STATUS_UNSUPPORTED_EXECUTABLE);
      continue;
    }
    ++detected_files;
    ASSERT_TRUE(read) << macho.failure_message();
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(length, ExpectedLength(file));
    Bytes image;
    size_t rel32_labels = 0;
    ASSERT_EQ(AssembleBack(file.data(), length, &image, &rel32_labels), "");
    EXPECT_NE(rel32_labels, 0u) << "no call or jump found in the code";
    const bool same = image == Bytes(file.begin(), file.begin() + length);
    EXPECT_TRUE(same);
    reproduced += same;
  }
  std::printf("thin Mach-O files: %d of %d detected programs reproduced byte for byte\n",
              reproduced, detected_files);
}

struct UniversalCase {
  const char* path;
  std::vector<ExecutableKind> kinds;  // of the slices that become elements
  std::vector<int> records;           // their architecture records
};

const UniversalCase kUniversalFiles[] = {
    {"built/tally-universal-v1", {EXE_MACHO_X64, EXE_MACHO_X64}, {0, 1}},
    {"built/tally-universal-v2", {EXE_MACHO_X64, EXE_MACHO_X64}, {0, 1}},
    // An arm64 slice (record 1), or one the disassembler refuses (the x86-64
    // slice at the 4 GiB base, record 1), is passed over.
    {"built/tally-universal-arm64-v1", {EXE_MACHO_X64}, {0}},
    {"built/tally-universal-4g-v1", {EXE_MACHO_X64}, {0}},
    {"go/fat-gcc-386-amd64-darwin-exec", {EXE_MACHO_X86}, {0}},
};

TEST(MachoRealFilesTest, UniversalFilesGiveTheirSlicesAsElements) {
  QC3_FETCH_OR_SKIP(dir, "fetch-macho-fixtures.sh", "Mach-O fixtures");
  int reproduced = 0, elements = 0;
  for (const UniversalCase& c : kUniversalFiles) {
    SCOPED_TRACE(c.path);
    const Bytes file = ReadFile(dir + "/" + c.path);
    ASSERT_GT(file.size(), 4095u);
    ASSERT_EQ(Be32(file.data()), 0xCAFEBABEu);
    // The universal file as a whole is no executable.
    EXPECT_EQ(DetectExecutableKind(file.data(), file.size(), nullptr, nullptr),
              STATUS_UNSUPPORTED_EXECUTABLE);

    const std::vector<ContainerElement> found = FindContainerElements(file.data(), file.size());
    ASSERT_EQ(found.size(), c.kinds.size());
    for (size_t i = 0; i < found.size(); ++i) {
      const uint8_t* record = file.data() + 8 + 20 * c.records[i];
      EXPECT_EQ(found[i].kind, c.kinds[i]);
      EXPECT_EQ(found[i].offset, Be32(record + 8));
      EXPECT_EQ(found[i].size, Be32(record + 12));
      // The slice's own image, without its trailing link-edit data.
      const Bytes slice(file.begin() + found[i].offset,
                        file.begin() + found[i].offset + found[i].size);
      uint64_t length = 0;
      ASSERT_EQ(DetectExecutableKind(slice.data(), slice.size(), nullptr, &length), STATUS_OK);
      EXPECT_EQ(length, ExpectedLength(slice));
      Bytes image;
      size_t rel32_labels = 0;
      ASSERT_EQ(AssembleBack(slice.data(), slice.size(), &image, &rel32_labels), "");
      const bool same = image == Bytes(slice.begin(), slice.begin() + length);
      EXPECT_TRUE(same);
      reproduced += same;
      ++elements;
    }
    EXPECT_EQ(ContainerRoundTrip(file), 2u);
  }
  std::printf("universal Mach-O files: %d of %d slices reproduced byte for byte\n", reproduced,
              elements);
}

// Two builds of the same program: the second inserts code, so most calls in
// the first build's code change their displacement.
TEST(MachoRealFilesTest, PatchesBetweenTwoBuildsApply) {
  QC3_FETCH_OR_SKIP(dir, "fetch-macho-fixtures.sh", "Mach-O fixtures");
  const struct {
    const char* old_path;
    const char* new_path;
  } pairs[] = {
      {"built/tally-exe-v1", "built/tally-exe-v2"},
      {"built/shapes-dylib-v1", "built/shapes-dylib-v2"},
      {"built/shapes-bundle-v1", "built/shapes-bundle-v2"},
      {"built/bulk-dylib-v1", "built/bulk-dylib-v2"},
      {"built/tally-universal-v1", "built/tally-universal-v2"},
      {"built/tally-universal-arm64-v1", "built/tally-universal-arm64-v2"},
      {"built/tally-exe-4g-v1", "built/tally-exe-4g-v2"},  // no element
      // The same program from two compilers.
      {"go/gcc-386-darwin-exec", "go/clang-386-darwin-exec-with-rpath"},
      {"built/tally-universal-v2", "built/tally-universal-v1"},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(std::string(pair.old_path) + " -> " + pair.new_path);
    const Bytes old_file = ReadFile(dir + "/" + pair.old_path);
    const Bytes new_file = ReadFile(dir + "/" + pair.new_path);
    ByteSink patch;
    EnsemblePatchStats stats;
    ASSERT_TRUE(GenerateEnsemblePatch(old_file.data(), old_file.size(), new_file.data(),
                                      new_file.size(), &patch, &stats));
    EXPECT_LE(patch.Length(), stats.plain_patch_bytes);
    ByteSink result;
    ASSERT_EQ(ApplyEnsemblePatch(old_file.data(), old_file.size(), patch.Data(), patch.Length(),
                                 &result),
              STATUS_OK);
    EXPECT_TRUE(Bytes(result.Data(), result.Data() + result.Length()) == new_file);

    // Every element here has a partner of its kind in the other file, so when
    // the producer keeps the transformations (it drops them where the plain
    // difference is smaller) the applier appends each new element's image to
    // the old file: the header's size prediction is the sum of their lengths.
    bool transformed = false;
    for (const EnsemblePatchStats::Pair& p : stats.pairs) transformed = transformed || p.transformed;
    uint64_t expected_prediction = 0;
    for (const ContainerElement& e : FindContainerElements(new_file.data(), new_file.size())) {
      if (!transformed) break;
      uint64_t length = 0;
      DetectExecutableKind(new_file.data() + e.offset, e.size, nullptr, &length);
      expected_prediction += length;
    }
    ByteSource header(patch.Data(), patch.Length());
    uint32_t fields[5] = {};
    for (uint32_t& field : fields) ASSERT_TRUE(header.ReadUVarint(&field));
    EXPECT_EQ(fields[4], expected_prediction);
    std::printf("%s -> %s: patch of %llu bytes\n", pair.old_path, pair.new_path,
                static_cast<unsigned long long>(patch.Length()));
  }
}

}  // namespace
}  // namespace qcpatch
