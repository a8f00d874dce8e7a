/*
 * Applies an ensemble patch to an old file through a chain of difference steps. Apply checks the
 * header and the old file's checksum, then unpacks the compressed body into a stream set and
 * builds one patcher per transformation from stream 0. It corrects the predicted parameters with
 * stream 1, transforms each element and corrects the result with stream 2, then appends every
 * reformed element to a copy of the old file. Finally it applies stream 3 to that input. Nested
 * sets are produced and extracted in the same patcher order, and the result must match the target
 * checksum.
 */
#include "ensemble_patch.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "binary_diff.h"
#include "checksum.h"
#include "engine_status.h"
#include "lzma2_blob.h"
#include "mapped_file.h"
#include "patcher.h"

namespace qcpatch {
namespace {

// These are the header fields after magic and version, in the order ReadHeader reads them;
// size_prediction is the number of bytes the reformed elements add after the old file.
struct PatchHeader {
  uint32_t source_checksum = 0;
  uint32_t target_checksum = 0;
  uint32_t size_prediction = 0;
};

int ReadHeader(ByteSource* patch, PatchHeader* header) {
  uint32_t magic = 0;
  // Magic, version and the three fields are all unsigned varints, and the first failure decides
  // the status.
  if (!patch->ReadUVarint(&magic) || magic != kEnsemblePatchMagic) return STATUS_BAD_MAGIC;
  uint32_t version = 0;
  if (!patch->ReadUVarint(&version) || version != kEnsemblePatchVersion) {
    return STATUS_BAD_VERSION;
  }
  if (!patch->ReadUVarint(&header->source_checksum) ||
      !patch->ReadUVarint(&header->target_checksum) ||
      !patch->ReadUVarint(&header->size_prediction)) {
    return STATUS_BAD_HEADER;
  }
  return STATUS_OK;
}

using Patchers = std::vector<std::unique_ptr<TransformationPatcher>>;

// Stream 0: count, kinds, then each patcher's own parameters.
int ReadTransformations(ByteSource* params, const uint8_t* old_data, uint64_t old_size,
                        Patchers* patchers) {
  uint32_t count = 0;
  if (!params->ReadUVarint(&count)) return STATUS_BAD_HEADER;
  // All kinds are read before any parameters, so every patcher exists before the first one reads;
  // a kind of zero or above kMaxTransformationKind is refused.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind = 0;
    if (!params->ReadUVarint(&kind) || kind == 0 || kind > kMaxTransformationKind) {
      return STATUS_BAD_HEADER;
    }
    std::unique_ptr<TransformationPatcher> patcher(new (std::nothrow)
                                                       PatcherX86_32(old_data, old_size));
    // A failed allocation is reported as a stream error instead of being thrown.
    if (!patcher) return STATUS_STREAM_ERROR;
    patchers->push_back(std::move(patcher));
  }
  for (auto& patcher : *patchers) {
    const int status = patcher->ReadParameters(params);
    if (status != STATUS_OK) return status;
  }
  // Bytes left in stream 0 after every patcher has read its parameters mean a damaged header.
  return params->Consumed() ? STATUS_OK : STATUS_BAD_HEADER;
}

// Serialises predicted, applies the difference in `diff` to it and parses the
// outcome into *corrected, whose streams then point into *corrected_bytes.
int Correct(ByteSinkSet* predicted, ByteSource* diff, ByteSink* corrected_bytes,
            ByteSourceSet* corrected) {
  ByteSink predicted_bytes;
  if (!predicted->Serialize(&predicted_bytes)) return STATUS_STREAM_ERROR;
  if (!ApplyBinaryDiff(predicted_bytes.Data(), predicted_bytes.Length(), diff, corrected_bytes,
                       false)) {
    return STATUS_GENERAL_ERROR;
  }
  // The predicted bytes can go once the corrected bytes exist, but corrected keeps pointing into
  // corrected_bytes, so the caller must keep that buffer alive until extraction is finished.
  predicted_bytes.Release();
  if (!corrected->ParseSet(corrected_bytes->Data(), corrected_bytes->Length())) {
    return STATUS_STREAM_ERROR;
  }
  return STATUS_OK;
}

// An element's assembled image costs at least one byte of its encoded form per
// eight bytes of output (a relocated address: one op, four bytes, an eight-byte
// table entry), so a prediction beyond that bound comes from a damaged patch and
// is not worth reserving for.
constexpr uint64_t kMaxAssembledBytesPerEncodedByte = 16;

int Apply(const uint8_t* old_data, uint64_t old_size, ByteSource* patch, ByteSink* out) {
  PatchHeader header;
  int status = ReadHeader(patch, &header);
  if (status != STATUS_OK) return status;
  // The old file is checked before the body is decompressed, so a patch made for a different file
  // fails early.
  if (Checksum(old_data, old_size) != header.source_checksum) return STATUS_BAD_CHECKSUM;

  ByteSink body;
  if (!patch->ReadLzma2Blob(&body)) return STATUS_STREAM_ERROR;
  ByteSourceSet streams;
  // Streams 0 to 3 are read below; a set with fewer than kEnsemblePatchMinStreams streams is
  // refused as a bad header.
  if (!streams.ParseSet(body.Data(), body.Length()) ||
      streams.Count() < kEnsemblePatchMinStreams) {
    return STATUS_BAD_HEADER;
  }

  Patchers patchers;
  status = ReadTransformations(streams.Stream(0), old_data, old_size, &patchers);
  if (status != STATUS_OK) return status;

  // Each patcher's prediction is appended as one nested set in patcher order, which is the order
  // the extraction loop below relies on.
  ByteSinkSet predicted_params;
  for (auto& patcher : patchers) {
    ByteSinkSet params;
    status = patcher->PredictParameters(&params);
    if (status != STATUS_OK) return status;
    if (!predicted_params.AppendNested(&params)) return STATUS_STREAM_ERROR;
  }
  ByteSink corrected_params_bytes;
  ByteSourceSet corrected_params;
  status = Correct(&predicted_params, streams.Stream(1), &corrected_params_bytes,
                   &corrected_params);
  if (status != STATUS_OK) return status;

  ByteSinkSet predicted_elements;
  for (auto& patcher : patchers) {
    ByteSourceSet params;
    // Each patcher takes the next nested set. A set it leaves unread, or sets still left after the
    // last patcher, mean the difference does not fit these transformations.
    if (!corrected_params.ExtractNested(&params)) return STATUS_STREAM_ERROR;
    ByteSinkSet element;
    status = patcher->TransformElement(&params, &element);
    if (status != STATUS_OK) return status;
    if (!params.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
    if (!predicted_elements.AppendNested(&element)) return STATUS_STREAM_ERROR;
  }
  if (!corrected_params.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
  // Nothing reads the corrected parameters after every element has been transformed, so their
  // buffer can be freed.
  corrected_params_bytes.Release();

  ByteSink corrected_elements_bytes;
  ByteSourceSet corrected_elements;
  status = Correct(&predicted_elements, streams.Stream(2), &corrected_elements_bytes,
                   &corrected_elements);
  if (status != STATUS_OK) return status;

  ByteSink patcher_input;
  // At most 16 output bytes are reserved per corrected encoded byte: with 1000 corrected bytes and
  // a header prediction of 50000, only old_size plus 16000 is reserved.
  const uint64_t plausible =
      std::min<uint64_t>(header.size_prediction,
                         corrected_elements_bytes.Length() * kMaxAssembledBytesPerEncodedByte);
  if (!patcher_input.Reserve(old_size + plausible)) return STATUS_STREAM_ERROR;
  // The patcher input starts with the whole old file, and each reformed element is appended after
  // it in patcher order.
  if (!patcher_input.Write(old_data, old_size)) return STATUS_STREAM_ERROR;
  for (auto& patcher : patchers) {
    ByteSourceSet element;
    if (!corrected_elements.ExtractNested(&element)) return STATUS_STREAM_ERROR;
    status = patcher->ReformElement(&element, &patcher_input);
    if (status != STATUS_OK) return status;
    if (!element.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
  }
  if (!corrected_elements.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
  corrected_elements_bytes.Release();

  // Stream 3 turns the patcher input into the new file, and the result must match the target
  // checksum from the header.
  if (!ApplyBinaryDiff(patcher_input.Data(), patcher_input.Length(), streams.Stream(3), out,
                       false)) {
    return STATUS_GENERAL_ERROR;
  }
  if (Checksum(out->Data(), out->Length()) != header.target_checksum) {
    return STATUS_BAD_CHECKSUM;
  }
  return STATUS_OK;
}

bool WriteWholeFile(const char* path, const uint8_t* data, uint64_t size) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  // A zero size skips fwrite, and the file is closed even when writing fails; a failed close also
  // counts as failure, since buffered data may not have reached the file.
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

}  // namespace

int ApplyEnsemblePatch(const uint8_t* old_data, uint64_t old_size, const uint8_t* patch_data,
                       uint64_t patch_size, ByteSink* out) {
  ByteSource patch(patch_data, patch_size);
  return Apply(old_data, old_size, &patch, out);
}

int ApplyEnsemblePatchFiles(const char* old_path, const char* patch_path, const char* new_path) {
  MappedFile patch_file;
  if (!patch_file.Open(patch_path)) return STATUS_READ_PATCH_ERROR;
  // A foreign or damaged patch is refused before the old file is looked at.
  ByteSource quick(patch_file.Data(), patch_file.Size());
  PatchHeader header;
  // Apply reads the header again; this pass only rejects the patch before the old file is opened.
  int status = ReadHeader(&quick, &header);
  if (status != STATUS_OK) return status;

  MappedFile old_file;
  if (!old_file.Open(old_path)) return STATUS_FILE_ERROR;
  ByteSink result;
  status = ApplyEnsemblePatch(old_file.Data(), old_file.Size(), patch_file.Data(),
                              patch_file.Size(), &result);
  if (status != STATUS_OK) return status;
  // The new path may name the old file; it must not be mapped while truncated.
  old_file.Close();
  patch_file.Close();
  if (!WriteWholeFile(new_path, result.Data(), result.Length())) return STATUS_FILE_ERROR;
  return STATUS_OK;
}

}  // namespace qcpatch
