// Reading an LZMA2 file container (see lzma_container.h for the layout).
#include <algorithm>
#include <memory>
#include <string>

#include <qcpatch/binary_diff.h>
#include <qcpatch/file_replacement.h>
#include <qcpatch/lzma_container.h>
#include <qcpatch/mapped_file.h>
#include <qcpatch/streams.h>

#include "lzma2/lzma2_blob.h"
#include "programs/encoded_program.h"
#include "status/failure.h"
#include "streams/checksum.h"

namespace qcpatch {
namespace {

bool Error(const std::string& message) { return LogFailure(message); }

// Rebuilds the file from a dis_and_diff body: every element program is read and
// assembled in turn (only one is held at a time), then the difference turns the
// assembled elements into the file.
bool UnpackDisAndDiff(ByteSource* body, ByteSink* result, uint64_t max_output) {
  ByteSink work;
  if (!ReadLzma2Blob(body, &work, DifferenceWorkLimit(max_output))) {
    return Error("could not decompress file");
  }

  ByteSourceSet outer;
  if (!outer.ParseSet(work.Data(), work.Length())) {
    return Error("could not init dif_and_dis set");
  }
  if (outer.Count() < 2) return Error("dis_and_diff too small");

  ByteSink elements;
  const size_t programs = static_cast<size_t>(outer.Count() - 1);
  // The elements are usually about as long as the file the difference makes,
  // so size their sink once instead of growing it by copies. The declared size
  // is not trusted beyond what the programs could possibly assemble to (every
  // body byte at most 12 image bytes: a one-byte index for a four-byte address
  // plus its eight-byte relocation entry).
  {
    ByteSource diff_header = *outer.Stream(programs);
    uint8_t method = 0;
    uint32_t new_size = 0;
    if (diff_header.Read(&method, 1) && diff_header.ReadUVarint(&new_size)) {
      const uint64_t bound = std::min<uint64_t>(12 * work.Length(), max_output);
      elements.Reserve(new_size < bound ? new_size : bound);
    }
  }
  for (size_t i = 0; i < programs; ++i) {
    const ByteSource* stream = outer.Stream(i);
    ByteSourceSet program_source;
    if (!program_source.ParseSet(stream->Start(), stream->Remaining())) {
      return Error("could not init program_source set");
    }
    std::unique_ptr<EncodedProgram> program = EncodedProgram::ReadFrom(&program_source);
    if (program == nullptr) return Error("could not read encoded program");
    if (!program->Assemble(&elements)) return Error("could not assemble program");
    // The elements are slices of the file, so together they are never longer.
    if (elements.Length() > max_output) {
      return Error("assembled programs of " + std::to_string(elements.Length()) +
                   " bytes exceed the limit of " + std::to_string(max_output) + " bytes");
    }
  }

  if (!ApplyBinaryDiff(elements.Data(), elements.Length(), outer.Stream(programs), result,
                       false, max_output)) {
    return Error("could not apply diff");
  }
  return true;
}

}  // namespace

namespace {

bool UnpackContainer(const uint8_t* data, size_t size, ByteSink* out, uint64_t max_output,
                     bool plain_only) {
  if (out == nullptr) return false;
  ByteSource source(data, data == nullptr ? 0 : size);
  uint32_t magic = 0;
  uint32_t crc = 0;
  uint32_t directive = 0;
  if (!source.ReadUVarint(&magic) || !source.ReadUVarint(&crc) ||
      !source.ReadUVarint(&directive)) {
    return Error("could not read lzma header");
  }
  if (magic != kLzmaContainerMagic) return Error("not lzma file");
  if (plain_only && directive != kLzmaPlain) {
    return Error("only a plain container is accepted here");
  }

  const uint64_t start = out->Length();
  if (directive == kLzmaPlain) {
    if (!ReadLzma2Blob(&source, out, max_output)) return Error("could not decompress file");
  } else if (directive == kLzmaDisAndDiff) {
    if (!UnpackDisAndDiff(&source, out, max_output)) return false;
  } else {
    return Error("Unknown preprocessing dirrective");
  }

  if (Checksum(out->Data() + start, static_cast<size_t>(out->Length() - start)) != crc) {
    return Error("crc mismatch");
  }
  return true;
}

}  // namespace

bool UnpackLzmaBuffer(const uint8_t* data, size_t size, ByteSink* out, uint64_t max_output,
                      std::string* reason) {
  FailureReason failure(reason);
  return UnpackContainer(data, size, out, max_output, false);
}

bool UnpackPlainLzmaBuffer(const uint8_t* data, size_t size, ByteSink* out,
                           uint64_t max_output, std::string* reason) {
  FailureReason failure(reason);
  return UnpackContainer(data, size, out, max_output, true);
}

bool UnpackLzmaFile(const char* input_path, const char* output_path, uint64_t max_output,
                    std::string* reason, Sync sync) {
  FailureReason failure(reason);
  ByteSink result;
  {
    MappedFile input;
    if (input_path == nullptr || !input.Open(input_path)) {
      return Error("could not open lzma file");
    }
    if (!UnpackLzmaBuffer(input.Data(), static_cast<size_t>(input.Size()), &result,
                          max_output)) {
      return false;
    }
  }  // the container is unmapped before the (possibly large) write
  if (output_path == nullptr ||
      !WriteFileReplacing(output_path, result.Data(), result.Length(), nullptr, sync)) {
    return Error("could not write output file");
  }
  return true;
}

}  // namespace qcpatch
