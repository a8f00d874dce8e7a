/*
 * Applies an ensemble patch to old data in a fixed order of phases. It reads a header (magic, a
 * version that picks the program model, two checksums and a size prediction), checks the old
 * data's checksum, then unpacks an LZMA2 body into a set of streams. Stream 0 names the
 * transformations over elements of the old file. Each patcher predicts parameters that stream 1
 * corrects, then predicts an element that stream 2 corrects, and reforms it after a copy of the
 * old data. Stream 3 is the difference from that combined input to the new file, whose checksum is
 * checked last; the patchers are visited in the same order in every phase.
 */
#include <qcpatch/ensemble_patch.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <qcpatch/binary_diff.h>
#include <qcpatch/engine_status.h>
#include <qcpatch/file_replacement.h>
#include <qcpatch/mapped_file.h>

#include "ensemble/patcher.h"
#include "lzma2/lzma2_blob.h"
#include "status/failure.h"
#include "streams/checksum.h"

namespace qcpatch {
namespace {

struct PatchHeader {
  ProgramModel model = ProgramModel::kFirst;
  uint32_t source_checksum = 0;
  uint32_t target_checksum = 0;
  // Only one of the bounds on how much is reserved for the reformed elements; it is never trusted
  // alone.
  uint32_t size_prediction = 0;
};

// Varints are read in order: magic, version, source checksum, target checksum, size prediction.
// Each failing step returns its own status, and model is set only for a known version.
EngineStatus ReadHeader(ByteSource* patch, PatchHeader* header) {
  uint32_t magic = 0;
  if (!patch->ReadUVarint(&magic) || magic != kEnsemblePatchMagic) return STATUS_BAD_MAGIC;
  uint32_t version = 0;
  if (!patch->ReadUVarint(&version)) return STATUS_BAD_VERSION;
  if (version == kEnsemblePatchVersion) {
    header->model = ProgramModel::kFirst;
  } else if (version == kEnsemblePatchVersion2) {
    header->model = ProgramModel::kSecond;
  } else {
    return STATUS_BAD_VERSION;
  }
  if (!patch->ReadUVarint(&header->source_checksum) ||
      !patch->ReadUVarint(&header->target_checksum) ||
      !patch->ReadUVarint(&header->size_prediction)) {
    return STATUS_BAD_HEADER;
  }
  return STATUS_OK;
}

// Logs the sizes and returns STATUS_OUTPUT_TOO_LARGE, so callers can return its result directly.
EngineStatus RefuseOutput(const char* what, uint64_t size, uint64_t limit) {
  LogFailure(std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
             std::to_string(limit) + " bytes");
  return STATUS_OUTPUT_TOO_LARGE;
}

using Patchers = std::vector<std::unique_ptr<TransformationPatcher>>;

// Each transformation disassembles its element of the old file: elements that
// overlap would let a small patch make the applier redo the same work (and hold
// its encoded program) again and again.
bool ElementsAreDisjoint(std::vector<std::pair<uint64_t, uint64_t>> elements) {
  // Pairs sort by offset, then by length. For example (0,10),(5,4) fails because 5 is below the
  // end 10, while (0,10),(10,5) passes. Empty elements neither fail nor move the end.
  std::sort(elements.begin(), elements.end());
  uint64_t end = 0;
  for (const auto& element : elements) {
    if (element.second == 0) continue;  // covers nothing
    if (element.first < end) return false;
    end = element.first + element.second;
  }
  return true;
}

// Stream 0: count, kinds, then each patcher's own parameters.
EngineStatus ReadTransformations(ByteSource* params, ProgramModel model, const uint8_t* old_data,
                                 uint64_t old_size, Patchers* patchers) {
  uint32_t count = 0;
  // The count is bounded before any patcher is allocated.
  if (!params->ReadUVarint(&count) || count > kMaxTransformations) return STATUS_BAD_HEADER;
  const uint32_t max_kind =
      model == ProgramModel::kSecond ? kMaxTransformationKind2 : kMaxTransformationKind;
  std::vector<ElementPatcher*> elements;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t kind = 0;
    // Kind 0 is rejected; the upper bound depends on the model.
    if (!params->ReadUVarint(&kind) || kind == 0 || kind > max_kind) return STATUS_BAD_HEADER;
    std::unique_ptr<ElementPatcher> patcher(new (std::nothrow)
                                                ElementPatcher(old_data, old_size, model));
    // A failed allocation is reported as a stream error rather than thrown.
    if (!patcher) return STATUS_STREAM_ERROR;
    // The raw pointers stay valid because *patchers owns each patcher for the rest of Apply.
    elements.push_back(patcher.get());
    patchers->push_back(std::move(patcher));
  }
  // Stream 0 holds every kind before any parameters, so the parameters are read only after all the
  // patchers exist.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (ElementPatcher* element : elements) {
    const EngineStatus status = element->ReadParameters(params);
    if (status != STATUS_OK) return status;
    ranges.emplace_back(element->offset(), element->length());
  }
  if (!ElementsAreDisjoint(std::move(ranges))) return STATUS_BAD_ELEMENT;
  // Bytes left over in stream 0 make the header bad.
  return params->Consumed() ? STATUS_OK : STATUS_BAD_HEADER;
}

// Refuses a difference whose declared new size is above limit before any of
// its work is done.
EngineStatus CheckDeclaredOutput(const ByteSource& diff, const char* what, uint64_t limit) {
  // A copy is read, so diff is not advanced. The method byte comes first and the declared new size
  // follows it.
  ByteSource peek = diff;
  uint8_t method = 0;
  uint32_t new_size = 0;
  // An unreadable prefix passes here and is rejected by ApplyBinaryDiff.
  if (!peek.Read(&method, 1) || !peek.ReadUVarint(&new_size)) return STATUS_OK;  // fails later
  return new_size > limit ? RefuseOutput(what, new_size, limit) : STATUS_OK;
}

// Serialises predicted, applies the difference in `diff` to it and parses the
// outcome into *corrected, whose streams then point into *corrected_bytes.
EngineStatus Correct(ByteSinkSet* predicted, ByteSource* diff, uint64_t limit,
                     ByteSink* corrected_bytes, ByteSourceSet* corrected) {
  const EngineStatus status = CheckDeclaredOutput(*diff, "Corrected set", limit);
  if (status != STATUS_OK) return status;
  ByteSink predicted_bytes;
  if (!predicted->Serialize(&predicted_bytes)) return STATUS_STREAM_ERROR;
  if (!ApplyBinaryDiff(predicted_bytes.Data(), predicted_bytes.Length(), diff, corrected_bytes,
                       false, limit)) {
    return STATUS_GENERAL_ERROR;
  }
  // The serialised prediction is freed before parsing. The parsed streams point into
  // *corrected_bytes, which the caller must keep alive while *corrected is used.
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

EngineStatus Apply(const uint8_t* old_data, uint64_t old_size, ByteSource* patch,
                   uint64_t max_output, ByteSink* out) {
  PatchHeader header;
  EngineStatus status = ReadHeader(patch, &header);
  if (status != STATUS_OK) return status;
  // The source checksum is checked before the body is decompressed.
  if (Checksum(old_data, old_size) != header.source_checksum) return STATUS_BAD_CHECKSUM;

  // Every part of the body is bounded by what the result may be.
  const uint64_t work_limit = DifferenceWorkLimit(max_output);
  uint32_t body_size = 0;
  // When the size can be peeked, an oversized body is refused without decompressing. ReadLzma2Blob
  // still applies the same limit when the peek fails.
  if (PeekLzma2BlobSize(*patch, &body_size) && body_size > work_limit) {
    return RefuseOutput("Patch body", body_size, work_limit);
  }
  ByteSink body;
  if (!patch->ReadLzma2Blob(&body, work_limit)) return STATUS_STREAM_ERROR;
  ByteSourceSet streams;
  // Streams 0 to 3 are used below, so fewer than the minimum streams means a bad header.
  if (!streams.ParseSet(body.Data(), body.Length()) ||
      streams.Count() < kEnsemblePatchMinStreams) {
    return STATUS_BAD_HEADER;
  }
  // The final size is checked before any element is disassembled.
  status = CheckDeclaredOutput(*streams.Stream(3), "Patch new size", max_output);
  if (status != STATUS_OK) return status;

  Patchers patchers;
  status = ReadTransformations(streams.Stream(0), header.model, old_data, old_size, &patchers);
  if (status != STATUS_OK) return status;

  ByteSinkSet predicted_params;
  for (auto& patcher : patchers) {
    ByteSinkSet params;
    status = patcher->PredictParameters(&params);
    if (status != STATUS_OK) return status;
    // The predictions are nested in patcher order, the order that corrected_params is extracted in
    // later.
    if (!predicted_params.AppendNested(&params)) return STATUS_STREAM_ERROR;
  }
  ByteSink corrected_params_bytes;
  ByteSourceSet corrected_params;
  status = Correct(&predicted_params, streams.Stream(1), work_limit, &corrected_params_bytes,
                   &corrected_params);
  if (status != STATUS_OK) return status;

  ByteSinkSet predicted_elements;
  for (auto& patcher : patchers) {
    ByteSourceSet params;
    if (!corrected_params.ExtractNested(&params)) return STATUS_STREAM_ERROR;
    ByteSinkSet element;
    status = patcher->TransformElement(&params, &element);
    if (status != STATUS_OK) return status;
    // Each patcher must use up its own nested set, and the outer set must be used up afterwards.
    if (!params.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
    if (!predicted_elements.AppendNested(&element)) return STATUS_STREAM_ERROR;
  }
  if (!corrected_params.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
  // This is released only after every nested set is extracted, since corrected_params points into
  // it.
  corrected_params_bytes.Release();

  ByteSink corrected_elements_bytes;
  ByteSourceSet corrected_elements;
  status = Correct(&predicted_elements, streams.Stream(2), work_limit, &corrected_elements_bytes,
                   &corrected_elements);
  if (status != STATUS_OK) return status;

  ByteSink patcher_input;
  // A damaged prediction cannot force a large reservation. For example, a prediction of 50 MB with
  // 1 MB of corrected elements (16 MB) and a max_output of 100 MB gives a reservation of old_size
  // plus 16 MB.
  const uint64_t plausible = std::min<uint64_t>(
      {header.size_prediction,
       corrected_elements_bytes.Length() * kMaxAssembledBytesPerEncodedByte, max_output});
  if (!patcher_input.Reserve(old_size + plausible)) return STATUS_STREAM_ERROR;
  // The old data comes first, so each reformed element lands at old_size or later.
  if (!patcher_input.Write(old_data, old_size)) return STATUS_STREAM_ERROR;
  for (auto& patcher : patchers) {
    ByteSourceSet element;
    if (!corrected_elements.ExtractNested(&element)) return STATUS_STREAM_ERROR;
    status = patcher->ReformElement(&element, &patcher_input);
    if (status != STATUS_OK) return status;
    if (!element.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
    // The reformed elements are the new file's executables: together never
    // longer than the new file.
    const uint64_t reformed = patcher_input.Length() - old_size;
    if (reformed > max_output) return RefuseOutput("Reformed element data", reformed, max_output);
  }
  if (!corrected_elements.AllConsumed()) return STATUS_STREAM_NOT_CONSUMED;
  corrected_elements_bytes.Release();

  // The final difference reads from the old data and the reformed elements together, and is
  // bounded by max_output.
  if (!ApplyBinaryDiff(patcher_input.Data(), patcher_input.Length(), streams.Stream(3), out,
                       false, max_output)) {
    return STATUS_GENERAL_ERROR;
  }
  if (Checksum(out->Data(), out->Length()) != header.target_checksum) {
    return STATUS_BAD_CHECKSUM;
  }
  return STATUS_OK;
}

}  // namespace

EngineStatus ApplyEnsemblePatch(const uint8_t* old_data, uint64_t old_size,
                                const uint8_t* patch_data, uint64_t patch_size, ByteSink* out,
                                uint64_t max_output, std::string* reason) {
  FailureReason failure(reason);
  // A null old_data is accepted only with a size of zero.
  if (out == nullptr || (old_data == nullptr && old_size != 0)) {
    return failure.Finish(STATUS_GENERAL_ERROR);
  }
  ByteSource patch(patch_data, patch_size);
  return failure.Finish(Apply(old_data, old_size, &patch, max_output, out));
}

EngineStatus ApplyEnsemblePatchFiles(const char* old_path, const char* patch_path,
                                     const char* new_path, uint64_t max_output,
                                     std::string* reason, Sync sync) {
  FailureReason failure(reason);
  if (old_path == nullptr || patch_path == nullptr || new_path == nullptr) {
    return failure.Finish(STATUS_GENERAL_ERROR);
  }
  MappedFile patch_file;
  if (!patch_file.Open(patch_path)) return failure.Finish(STATUS_READ_PATCH_ERROR);
  // A foreign or damaged patch is refused before the old file is looked at.
  ByteSource quick(patch_file.Data(), patch_file.Size());
  // Apply reads the header again; this read only rejects a patch early.
  PatchHeader header;
  EngineStatus status = ReadHeader(&quick, &header);
  if (status != STATUS_OK) return failure.Finish(status);

  MappedFile old_file;
  if (!old_file.Open(old_path)) {
    RecordFailure(std::string("could not open the old file ") + old_path);
    return failure.Finish(STATUS_FILE_ERROR);
  }
  ByteSink result;
  status = ApplyEnsemblePatch(old_file.Data(), old_file.Size(), patch_file.Data(),
                              patch_file.Size(), &result, max_output);
  if (status != STATUS_OK) return failure.Finish(status);
  // The mappings are closed after the result is complete and before the new path is written.
  old_file.Close();
  patch_file.Close();
  // Only the complete, verified result is renamed into place; the new path may
  // even name the old file, which is replaced, never truncated.
  std::string error;
  if (!WriteFileReplacing(new_path, result.Data(), result.Length(), &error, sync)) {
    RecordFailure(std::string("could not write ") + new_path + ": " + error);
    return failure.Finish(STATUS_FILE_ERROR);
  }
  return STATUS_OK;
}

}  // namespace qcpatch
