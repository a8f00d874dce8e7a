/*
 * Builds an ensemble patch that the applier can replay step by step. Elements found in both files
 * are paired by kind. Each pair that disassembles yields a predicted set from the old program and
 * a corrected set from the new one. Stream 0 holds the transformations, stream 1 an identity
 * parameter diff and stream 2 the element diff. Stream 3 holds the diff from the patcher input,
 * rebuilt exactly as the applier builds it, to the new file. The header carries both checksums and
 * the size the reformed elements add, followed by the compressed body.
 */
#include "ensemble_patch_generator.h"

#include <memory>
#include <string>
#include <vector>

#include "asm_program.h"
#include "binary_diff.h"
#include "checksum.h"
#include "disassembler.h"
#include "encoded_program.h"
#include "engine_status.h"
#include "ensemble_patch.h"
#include "label_numbering.h"
#include "log.h"
#include "lzma2_blob.h"
#include "lzma_container.h"
#include "patcher.h"

namespace qcpatch {
namespace {

// It logs the message and returns false, so callers can write return Error(...) or chain it after
// ||.
bool Error(const std::string& message) {
  qclog::LogMessage(message, qclog::LOG_ERROR);
  return false;
}

struct ElementPair {
  ContainerElement old_element;
  ContainerElement new_element;
};

// Pairs elements of the same kind in the order both files hold them: each old
// element takes the first unpaired new element of its kind after the previous
// pair's.
std::vector<ElementPair> PairElements(const std::vector<ContainerElement>& old_elements,
                                      const std::vector<ContainerElement>& new_elements) {
  std::vector<ElementPair> pairs;
  // Pairing is greedy and in order: with old kinds [A, B] and new kinds [B, A], old A takes new
  // index 1, next becomes 2, and old B finds no partner; unpaired elements are covered only by the
  // final diff.
  size_t next = 0;
  for (const ContainerElement& old_element : old_elements) {
    for (size_t j = next; j < new_elements.size(); ++j) {
      if (new_elements[j].kind != old_element.kind) continue;
      pairs.push_back({old_element, new_elements[j]});
      next = j + 1;
      break;
    }
  }
  return pairs;
}

bool EncodeInto(const AsmProgram& program, ByteSinkSet* out) {
  std::unique_ptr<EncodedProgram> encoded = program.Encode();
  return encoded && encoded->WriteTo(out);
}

// The element's program as the applier will predict it (old) and as it must be
// corrected to (new). False when either element cannot take part, for instance
// because it does not disassemble; the pair is then left to the final
// difference.
bool MakeElementSets(const uint8_t* old_data, const uint8_t* new_data, const ElementPair& pair,
                     ByteSinkSet* predicted, ByteSinkSet* corrected) {
  std::unique_ptr<AsmProgram> old_program;
  std::unique_ptr<AsmProgram> new_program;
  if (DisassembleElement(old_data + pair.old_element.offset, pair.old_element.size,
                         &old_program) != STATUS_OK ||
      DisassembleElement(new_data + pair.new_element.offset, pair.new_element.size,
                         &new_program) != STATUS_OK) {
    return false;
  }
  // The new program's labels are numbered from the old program before either is encoded, and a
  // failure here drops the pair just as a failed disassembly does.
  if (!NumberNewProgramLabels(*old_program, new_program.get())) return false;
  return EncodeInto(*old_program, predicted) && EncodeInto(*new_program, corrected);
}

// Serialised form of a set and, for the elements, the parsed view the applier
// will have of it.
bool SerializeSet(ByteSinkSet* set, ByteSink* out) {
  return set->Serialize(out) || Error("could not combine streams");
}

// The patcher input the applier will build: the old file followed by every
// corrected element assembled from its serialised form.
bool BuildPatcherInput(const uint8_t* old_data, size_t old_size, const ByteSink& corrected_bytes,
                       size_t transformations, ByteSink* input) {
  // This mirrors the applier: the whole old file comes first, then each corrected element is
  // assembled in the same order, so stream 3 is diffed against the bytes the applier will hold.
  if (!input->Write(old_data, old_size)) return Error("could not allocate patcher input");
  ByteSourceSet corrected;
  if (!corrected.ParseSet(corrected_bytes.Data(), corrected_bytes.Length())) {
    return Error("could not parse corrected elements");
  }
  for (size_t i = 0; i < transformations; ++i) {
    ByteSourceSet element;
    if (!corrected.ExtractNested(&element)) return Error("could not extract element");
    std::unique_ptr<EncodedProgram> program = EncodedProgram::ReadFrom(&element);
    if (!program || !program->Assemble(input)) return Error("could not assemble program");
  }
  return true;
}

}  // namespace

bool GenerateEnsemblePatch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                           size_t new_size, ByteSink* out) {
  if (out == nullptr || (old_data == nullptr && old_size != 0) ||
      (new_data == nullptr && new_size != 0)) {
    return Error("invalid arguments");
  }
  // The comparison uses >=, so a size equal to kMaxBinaryDiffInput is refused too; the same limit
  // is checked before each later diff.
  if (old_size >= kMaxBinaryDiffInput) return Error("old file too large");
  if (new_size >= kMaxBinaryDiffInput) return Error("new file too large");

  const std::vector<ElementPair> candidates =
      PairElements(FindContainerElements(old_data, old_size),
                   FindContainerElements(new_data, new_size));

  std::vector<ElementPair> pairs;
  ByteSinkSet predicted_params;
  ByteSinkSet predicted_elements;
  ByteSinkSet corrected_elements;
  for (const ElementPair& pair : candidates) {
    ByteSinkSet predicted;
    ByteSinkSet corrected;
    // A failing pair is logged and left out entirely, so pairs, stream 0 and the three nested sets
    // keep the same length and order.
    if (!MakeElementSets(old_data, new_data, pair, &predicted, &corrected)) {
      qclog::LogMessage(std::string("element not transformed: ") + KindName(pair.old_element.kind),
                        qclog::LOG_DEBUG);
      continue;
    }
    // The patcher takes no parameters: its predicted set is empty and right.
    ByteSinkSet params;
    if (!predicted_params.AppendNested(&params) || !predicted_elements.AppendNested(&predicted) ||
        !corrected_elements.AppendNested(&corrected)) {
      return Error("could not combine streams");
    }
    pairs.push_back(pair);
  }

  ByteSinkSet patch;
  if (!patch.SetCount(kEnsemblePatchMinStreams)) return Error("could not combine streams");
  ByteSink* transformations = patch.Stream(0);
  // Stream 0 follows the layout the applier reads: the count, every kind, then an offset and size
  // per pair, which each patcher's ReadParameters takes as its element.
  bool ok = transformations->WriteSize(pairs.size());
  for (const ElementPair& pair : pairs) ok = ok && transformations->WriteUVarint(pair.old_element.kind);
  for (const ElementPair& pair : pairs) {
    ok = ok && transformations->WriteSize(pair.old_element.offset) &&
         transformations->WriteSize(pair.old_element.size);
  }
  if (!ok) return Error("could not write transformations");

  ByteSink params_bytes;
  if (!SerializeSet(&predicted_params, &params_bytes)) return false;
  // Corrected parameters equal the predicted ones.
  if (!GenerateBinaryDiff(params_bytes.Data(), params_bytes.Length(), params_bytes.Data(),
                          params_bytes.Length(), patch.Stream(1), false, kDiffMethodRaw)) {
    return Error("could not generate parameter diff");
  }
  params_bytes.Release();

  ByteSink predicted_bytes;
  ByteSink corrected_bytes;
  if (!SerializeSet(&predicted_elements, &predicted_bytes) ||
      !SerializeSet(&corrected_elements, &corrected_bytes)) {
    return false;
  }
  // Both serialised sets are bounded before diffing; predicted_bytes can be freed afterwards, but
  // corrected_bytes is still needed to build the patcher input.
  if (predicted_bytes.Length() >= kMaxBinaryDiffInput ||
      corrected_bytes.Length() >= kMaxBinaryDiffInput ||
      !GenerateBinaryDiff(predicted_bytes.Data(), predicted_bytes.Length(), corrected_bytes.Data(),
                          corrected_bytes.Length(), patch.Stream(2), false, kDiffMethodRaw)) {
    return Error("could not generate element diff");
  }
  predicted_bytes.Release();

  ByteSink patcher_input;
  if (!BuildPatcherInput(old_data, old_size, corrected_bytes, pairs.size(), &patcher_input)) {
    return false;
  }
  corrected_bytes.Release();
  // This counts the bytes the assembled elements add beyond the old file; the applier reads it as
  // size_prediction when sizing its reservation.
  const uint64_t prediction = patcher_input.Length() - old_size;
  if (patcher_input.Length() >= kMaxBinaryDiffInput ||
      !GenerateBinaryDiff(patcher_input.Data(), patcher_input.Length(), new_data, new_size,
                          patch.Stream(3), false, kDiffMethodRaw)) {
    return Error("could not generate final diff");
  }
  patcher_input.Release();

  ByteSink body;
  if (!SerializeSet(&patch, &body)) return false;
  // The header fields are written uncompressed, in the order ReadHeader expects, ahead of the
  // LZMA2 body, so the applier can check magic and version without decompressing.
  if (!out->WriteUVarint(kEnsemblePatchMagic) || !out->WriteUVarint(kEnsemblePatchVersion) ||
      !out->WriteUVarint(Checksum(old_data, old_size)) ||
      !out->WriteUVarint(Checksum(new_data, new_size)) || !out->WriteSize(prediction)) {
    return Error("could not write patch header");
  }
  if (!WriteLzma2Blob(body.Data(), body.Length(), out)) return Error("could not compress patch");
  return true;
}

}  // namespace qcpatch
