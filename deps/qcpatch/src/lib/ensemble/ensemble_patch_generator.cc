#include <qcpatch/ensemble_patch_generator.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/binary_diff.h>
#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>

#include "containers/container_elements.h"
#include "diff/binary_diff_generate.h"
#include "disassemblers/disassembler.h"
#include "ensemble/patcher.h"
#include "lzma2/lzma2_blob.h"
#include "lzma2/lzma2_blob_writer.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"
#include "programs/label_alignment.h"
#include "status/failure.h"
#include "streams/checksum.h"

namespace qcpatch {
namespace {

bool Error(const std::string& message) { return LogFailure(message); }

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

// A pair whose programs are encoded: the element's ten streams as the applier
// will predict them (old) and as they must be corrected to (new).
struct PreparedElement {
  ElementPair pair;
  ByteSinkSet predicted;
  ByteSinkSet corrected;
};

bool EncodeInto(const AsmProgram& program, ByteSinkSet* out) {
  std::unique_ptr<EncodedProgram> encoded = program.Encode();
  return encoded && encoded->WriteTo(out);
}

uint64_t SetBytes(ByteSinkSet* set) {
  uint64_t total = 0;
  for (size_t i = 0; i < set->Count(); ++i) total += set->Stream(i)->Length();
  return total;
}

// Numbers the labels of the new element's program (disassembled from
// new_bytes into *new_program) against the old side. The alignment runs with
// no program alive: the new one is disassembled for it, destroyed once its
// comparison stream is taken, and disassembled again to receive the indexes.
// That costs a few percent of the time; the program is several times the size
// of its element and would otherwise be held through the alignment's suffix
// array, the producer's peak. Without an alignment the default numbering
// (ascending rva, as the applier numbers the old program) still gives a valid,
// only larger, difference.
bool DisassembleAligned(const LabelAlignment& old_side, const uint8_t* new_bytes, size_t size,
                        ProgramModel model, std::unique_ptr<AsmProgram>* new_program,
                        LabelAlignmentStats* stats) {
  if (DisassembleElement(new_bytes, size, model, new_program) != STATUS_OK) return false;
  LabelIndexes indexes;
  const bool aligned = old_side.Align(std::move(*new_program), &indexes, stats);
  if (DisassembleElement(new_bytes, size, model, new_program) != STATUS_OK) return false;
  if (aligned && indexes.ApplyTo(new_program->get())) return true;
  qclog::LogMessage("labels not aligned: default numbering kept", qclog::LOG_WARNING);
  *stats = LabelAlignmentStats();
  (*new_program)->AssignDefaultIndexes();
  return true;
}

// False when either element cannot take part, for instance because it does not
// disassemble; the pair is then left to the final difference.
// The references of each kind in program.
void CountReferences(const AsmProgram& program, uint64_t* counts) {
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    switch (program.instruction(i).op) {
      case ASM_REL32: ++counts[kReferenceRel32]; break;
      case ASM_REL32_TAIL: ++counts[kReferenceRel32Tail]; break;
      case ASM_REL32_FROM: ++counts[kReferenceRel32Data]; break;
      case ASM_ABS32: ++counts[kReferenceAbs32]; break;
      case ASM_ABS64: ++counts[kReferenceAbs64]; break;
      case ASM_REL32ARM: ++counts[kReferenceArm]; break;
      case ASM_AARCH64: ++counts[kReferenceAarch64]; break;
      default: break;
    }
  }
}

bool PrepareElement(const uint8_t* old_data, const uint8_t* new_data, ProgramModel model,
                    PreparedElement* element, EnsemblePatchStats::Pair* stats) {
  const ElementPair& pair = element->pair;
  const uint8_t* old_bytes = old_data + pair.old_element.offset;
  // One program alive at a time: the old one gives its side of the alignment
  // and is destroyed before the new one is built.
  LabelAlignment old_side;
  {
    std::unique_ptr<AsmProgram> old_program;
    if (DisassembleElement(old_bytes, pair.old_element.size, model, &old_program) != STATUS_OK) {
      return false;
    }
    if (!old_side.Prepare(*old_program)) return false;
  }
  {
    std::unique_ptr<AsmProgram> new_program;
    if (!DisassembleAligned(old_side, new_data + pair.new_element.offset, pair.new_element.size,
                            model, &new_program, &stats->labels)) {
      return false;
    }
    old_side = LabelAlignment();
    if (!EncodeInto(*new_program, &element->corrected)) return false;
    CountReferences(*new_program, stats->references);
  }
  stats->program_bytes = SetBytes(&element->corrected);
  for (size_t i = 0; i < element->corrected.Count() && i < 10; ++i)
    stats->program_stream_bytes[i] = element->corrected.Stream(i)->Length();
  // The old program is disassembled a second time for its encoded form, as
  // the applier will predict it, for the same reason.
  std::unique_ptr<AsmProgram> old_program;
  return DisassembleElement(old_bytes, pair.old_element.size, model, &old_program) == STATUS_OK &&
         EncodeInto(*old_program, &element->predicted);
}

// A copy of a ten-stream set, since appending one to another empties it.
bool CopySet(ByteSinkSet* from, ByteSinkSet* to) {
  if (!to->SetCount(from->Count())) return false;
  for (size_t i = 0; i < from->Count(); ++i) {
    const ByteSink& stream = *from->Stream(i);
    if (!to->Stream(i)->Write(stream.Data(), stream.Length())) return false;
  }
  return true;
}

bool SerializeSet(ByteSinkSet* set, ByteSink* out) {
  return set->Serialize(out) || Error("could not combine streams");
}

// The serialised set holding one nested set per chosen element: its predicted
// or its corrected streams.
// With last_use the elements' sets are moved in (and left empty) rather than
// copied.
bool SerializeElements(const std::vector<PreparedElement*>& chosen, bool corrected,
                       bool last_use, ByteSink* out) {
  ByteSinkSet elements;
  for (PreparedElement* element : chosen) {
    ByteSinkSet* set = corrected ? &element->corrected : &element->predicted;
    ByteSinkSet copy;
    if ((!last_use && !CopySet(set, &copy)) || !elements.AppendNested(last_use ? set : &copy)) {
      return Error("could not combine streams");
    }
  }
  return SerializeSet(&elements, out);
}

// The patcher input the applier will build: the old file followed by every
// corrected element assembled from its serialised form. With with_old false
// only the elements are appended to input (what follows the old file).
bool BuildPatcherInput(const uint8_t* old_data, size_t old_size, ProgramModel model, bool with_old,
                       const ByteSink& corrected_bytes, size_t transformations,
                       uint64_t expected_elements, ByteSink* input) {
  if (!input->Reserve((with_old ? old_size : 0) + expected_elements) ||
      (with_old && !input->Write(old_data, old_size))) {
    return Error("could not allocate patcher input");
  }
  ByteSourceSet corrected;
  if (!corrected.ParseSet(corrected_bytes.Data(), corrected_bytes.Length())) {
    return Error("could not parse corrected elements");
  }
  for (size_t i = 0; i < transformations; ++i) {
    ByteSourceSet element;
    if (!corrected.ExtractNested(&element)) return Error("could not extract element");
    std::unique_ptr<EncodedProgram> program = EncodedProgram::ReadFrom(&element, model);
    if (!program || !program->Assemble(input)) return Error("could not assemble program");
  }
  return true;
}

bool Diff(const ByteSink& from, const uint8_t* to, uint64_t to_size, ByteSink* out) {
  return from.Length() < kMaxBinaryDiffInput && to_size < kMaxBinaryDiffInput &&
         GenerateBinaryDiff(from.Data(), from.Length(), to, to_size, out, false, kDiffMethodRaw);
}

struct Inputs {
  const uint8_t* old_data;
  size_t old_size;
  const uint8_t* new_data;
  size_t new_size;
  EnsemblePatchFormat format;

  ProgramModel model() const {
    return format == kEnsemblePatchFormat2 ? ProgramModel::kSecond : ProgramModel::kFirst;
  }
  uint32_t version() const {
    return format == kEnsemblePatchFormat2 ? kEnsemblePatchVersion2 : kEnsemblePatchVersion;
  }
};

// A patch that a quick compression already estimates at more than this many
// times the best one so far is not compressed at level 9, as it would not
// win. The patch without transformations is compressed with level 9's own
// settings, which make its body at most 1.24 times smaller than the estimate
// on the benchmark's pairs (libc-x86_64); a body with transformations takes
// the long matches of kPatchBodyNiceLength, which make it at most 1.26 times
// smaller (libc-i386), and the plain body up to 1.5 times (sshd-x86_64).
constexpr double kPlainEstimateRatio = 1.3;
constexpr double kTransformedEstimateRatio = 1.6;

// The plain patch is not made at all when the quick estimate of a quick
// difference from the old file to the new one (GenerateQuickBinaryDiff) is
// more than this many times the best patch. That estimate is at most 1.24
// times the plain patch on the benchmark's pairs (sshd-x86_64).
constexpr double kQuickPlainRatio = 1.4;

// The plain patch is the fallback where transformations do not pay, so it
// gets level 9's own settings: the long matches would cost it as much time
// as the patch with transformations.
uint32_t NiceLength(const std::vector<PreparedElement*>& chosen) {
  return chosen.empty() ? 0 : kPatchBodyNiceLength;
}

// Writes the whole patch with the chosen transformations to out. Each phase
// frees what the next does not need, so that only one suffix array or one
// compressor is alive at a time. stats, when set, receives the stream sizes.
// With last_use the chosen elements' sets are used up. When beat is not 0 and
// the quick estimate of the body exceeds beat by more than its ratio above,
// the patch is abandoned: true with nothing written to out.
bool WritePatch(const Inputs& in, const std::vector<PreparedElement*>& chosen, bool last_use,
                uint64_t beat, ByteSink* out, EnsemblePatchStats* stats) {
  ByteSinkSet patch;
  if (!patch.SetCount(kEnsemblePatchMinStreams)) return Error("could not combine streams");
  ByteSink* transformations = patch.Stream(0);
  bool ok = transformations->WriteSize(chosen.size());
  for (const PreparedElement* e : chosen) {
    ok = ok && transformations->WriteUVarint(e->pair.old_element.kind);
  }
  for (const PreparedElement* e : chosen) {
    ok = ok && transformations->WriteSize(e->pair.old_element.offset) &&
         transformations->WriteSize(e->pair.old_element.size);
  }
  if (!ok) return Error("could not write transformations");

  {
    // The patcher takes no parameters: every predicted set is empty and right.
    ByteSinkSet params;
    for (size_t i = 0; i < chosen.size(); ++i) {
      ByteSinkSet none;
      if (!params.AppendNested(&none)) return Error("could not combine streams");
    }
    ByteSink params_bytes;
    if (!SerializeSet(&params, &params_bytes)) return false;
    if (!Diff(params_bytes, params_bytes.Data(), params_bytes.Length(), patch.Stream(1))) {
      return Error("could not generate parameter diff");
    }
  }

  ByteSink corrected_bytes;
  {
    ByteSink predicted_bytes;
    if (!SerializeElements(chosen, false, last_use, &predicted_bytes) ||
        !SerializeElements(chosen, true, last_use, &corrected_bytes)) {
      return false;
    }
    if (!Diff(predicted_bytes, corrected_bytes.Data(), corrected_bytes.Length(),
              patch.Stream(2))) {
      return Error("could not generate element diff");
    }
  }

  uint64_t prediction = 0;
  {
    // When the elements make up the new file, the final difference copies
    // from the assembled elements alone: the old file need not be held again,
    // nor indexed.
    uint64_t covered = 0;
    for (const PreparedElement* e : chosen) covered += e->pair.new_element.size;
    const bool elements_only = !chosen.empty() && covered >= in.new_size;
    ByteSink patcher_input;
    if (!BuildPatcherInput(in.old_data, in.old_size, in.model(), !elements_only, corrected_bytes,
                           chosen.size(), covered, &patcher_input)) {
      return false;
    }
    corrected_bytes.Release();
    prediction = patcher_input.Length() - (elements_only ? 0 : in.old_size);
    const bool made =
        elements_only
            ? GenerateBinaryDiffFromTail(patcher_input.Data(), patcher_input.Length(),
                                         in.old_size, in.new_data, in.new_size, patch.Stream(3))
            : Diff(patcher_input, in.new_data, in.new_size, patch.Stream(3));
    if (!made) return Error("could not generate final diff");
  }

  if (stats != nullptr) {
    for (size_t i = 0; i < 4; ++i) {
      const ByteSink& stream = *patch.Stream(i);
      ByteSink compressed;
      stats->stream_bytes[i] = stream.Length();
      stats->stream_compressed_bytes[i] =
          WriteLzma2BlobWithDictionary(stream.Data(), stream.Length(), kPatchBodyDictionary,
                                       NiceLength(chosen), &compressed)
              ? compressed.Length()
              : 0;
    }
  }

  ByteSink body;
  if (!SerializeSet(&patch, &body)) return false;
  const double ratio = chosen.empty() ? kPlainEstimateRatio : kTransformedEstimateRatio;
  if (beat != 0 &&
      static_cast<double>(
          EstimateLzma2BlobLength(body.Data(), body.Length(), kPatchBodyDictionary)) >
          ratio * static_cast<double>(beat)) {
    return true;
  }
  if (!out->WriteUVarint(kEnsemblePatchMagic) || !out->WriteUVarint(in.version()) ||
      !out->WriteUVarint(Checksum(in.old_data, in.old_size)) ||
      !out->WriteUVarint(Checksum(in.new_data, in.new_size)) || !out->WriteSize(prediction)) {
    return Error("could not write patch header");
  }
  if (!WriteLzma2BlobWithDictionary(body.Data(), body.Length(), kPatchBodyDictionary,
                                    NiceLength(chosen), out)) {
    return Error("could not compress patch");
  }
  return true;
}

// Whether the patch without transformations would surely be larger than beat
// bytes, judged without its suffix array and its compression. Its body is
// the difference from the old file to the new one and next to nothing else.
bool PlainPatchClearlyLarger(const Inputs& in, uint64_t beat) {
  ByteSink quick;
  if (!GenerateQuickBinaryDiff(in.old_data, in.old_size, in.new_data, in.new_size, &quick)) {
    return false;  // the real difference will tell
  }
  const uint64_t estimate =
      EstimateLzma2BlobLength(quick.Data(), quick.Length(), kPatchBodyDictionary);
  return static_cast<double>(estimate) > kQuickPlainRatio * static_cast<double>(beat);
}

// A patch made for a choice of transformations, with its stream sizes; no
// bytes when it was abandoned.
struct Candidate {
  ByteSink bytes;
  EnsemblePatchStats streams;
  std::vector<PreparedElement*> chosen;
};

bool MakeCandidate(const Inputs& in, std::vector<PreparedElement*> chosen, bool last_use,
                   bool with_stats, uint64_t beat, Candidate* candidate) {
  candidate->bytes.Release();
  candidate->chosen = std::move(chosen);
  return WritePatch(in, candidate->chosen, last_use, beat, &candidate->bytes,
                    with_stats ? &candidate->streams : nullptr);
}

void Keep(Candidate* best, Candidate* tried) {
  if (tried->bytes.Length() == 0) return;
  if (best->bytes.Length() != 0 && tried->bytes.Length() >= best->bytes.Length()) return;
  std::swap(best->bytes, tried->bytes);
  std::swap(best->streams, tried->streams);
  std::swap(best->chosen, tried->chosen);
}

}  // namespace

const char* ReferenceKindName(size_t kind) {
  static const char* const kNames[kReferenceKinds] = {
      "rel32", "rel32+imm", "abs32", "abs64", "arm", "aarch64", "rel32 data"};
  return kind < kReferenceKinds ? kNames[kind] : "unknown";
}

bool GenerateEnsemblePatch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                           size_t new_size, ByteSink* out, EnsemblePatchStats* stats,
                           std::string* reason, EnsemblePatchFormat format) {
  FailureReason failure(reason);
  if (out == nullptr || (old_data == nullptr && old_size != 0) ||
      (new_data == nullptr && new_size != 0)) {
    return Error("invalid arguments");
  }
  if (old_size >= kMaxBinaryDiffInput) return Error("old file too large");
  if (new_size >= kMaxBinaryDiffInput) return Error("new file too large");
  if (format != kEnsemblePatchFormat1 && format != kEnsemblePatchFormat2)
    return Error("unknown patch format " + std::to_string(format));
  const Inputs in = {old_data, old_size, new_data, new_size, format};
  EnsemblePatchStats found;
  found.format = format;

  const std::vector<ContainerElement> old_elements =
      FindContainerElements(old_data, old_size, in.model());
  const std::vector<ContainerElement> new_elements =
      FindContainerElements(new_data, new_size, in.model());
  found.old_elements = old_elements.size();
  found.new_elements = new_elements.size();

  std::vector<std::unique_ptr<PreparedElement>> prepared;
  std::vector<size_t> stats_of_prepared;
  for (const ElementPair& pair : PairElements(old_elements, new_elements)) {
    EnsemblePatchStats::Pair pair_stats;
    pair_stats.kind = pair.old_element.kind;
    pair_stats.old_offset = pair.old_element.offset;
    pair_stats.old_size = pair.old_element.size;
    pair_stats.new_offset = pair.new_element.offset;
    pair_stats.new_size = pair.new_element.size;
    std::unique_ptr<PreparedElement> element(new PreparedElement{pair, {}, {}});
    if (PrepareElement(old_data, new_data, in.model(), element.get(), &pair_stats)) {
      pair_stats.encoded = true;
      prepared.push_back(std::move(element));
      stats_of_prepared.push_back(found.pairs.size());
    } else {
      qclog::LogMessage(std::string("element not transformed: ") + KindName(pair.old_element.kind),
                        qclog::LOG_DEBUG);
    }
    found.pairs.push_back(pair_stats);
  }

  const bool with_stats = stats != nullptr;
  Candidate best;
  Candidate tried;
  if (!prepared.empty()) {
    std::vector<PreparedElement*> all;
    for (const auto& element : prepared) all.push_back(element.get());
    // A single element is tried once; several are tried again in subsets.
    if (!MakeCandidate(in, all, all.size() == 1, with_stats, 0, &best)) return false;
    found.transformed_patch_bytes = best.bytes.Length();
    // With several transformations, drop each one that does not pay for itself.
    for (size_t i = 0; all.size() > 1 && i < all.size(); ++i) {
      std::vector<PreparedElement*> fewer;
      for (PreparedElement* e : best.chosen) {
        if (e != all[i]) fewer.push_back(e);
      }
      if (fewer.size() == best.chosen.size()) continue;
      const uint64_t beat = with_stats ? 0 : best.bytes.Length();
      if (!MakeCandidate(in, fewer, false, with_stats, beat, &tried)) return false;
      Keep(&best, &tried);
    }
  }
  // The plain difference is the bound every transformation has to beat. It is
  // made last, so that it, or its compression, can be skipped when a quick
  // estimate shows it losing by far (the statistics report its real size).
  const uint64_t beat = with_stats ? 0 : best.bytes.Length();
  if (beat == 0 || !PlainPatchClearlyLarger(in, beat)) {
    if (!MakeCandidate(in, {}, false, with_stats, beat, &tried)) return false;
    found.plain_patch_bytes = tried.bytes.Length();
    Keep(&best, &tried);
    tried.bytes.Release();
  }

  if (with_stats) {
    for (size_t i = 0; i < prepared.size(); ++i) {
      for (const PreparedElement* e : best.chosen) {
        if (e == prepared[i].get()) found.pairs[stats_of_prepared[i]].transformed = true;
      }
    }
    for (size_t i = 0; i < 4; ++i) {
      found.stream_bytes[i] = best.streams.stream_bytes[i];
      found.stream_compressed_bytes[i] = best.streams.stream_compressed_bytes[i];
    }
    found.patch_bytes = best.bytes.Length();
    *stats = found;
  }
  if (!out->Write(best.bytes.Data(), best.bytes.Length())) return Error("could not write patch");
  return true;
}

}  // namespace qcpatch
