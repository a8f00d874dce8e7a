#include "programs/label_alignment.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "diff/binary_diff_generate.h"

namespace qcpatch {
namespace {

using ComparisonStream = LabelAlignment::ComparisonStream;
using Reference = LabelAlignment::Reference;
using Segment = LabelAlignment::Segment;

enum MapKind : uint8_t { kAbs32 = 0, kRel32 = 1, kMapKinds = 2 };

// Rounds of extending accepted pairs to their neighbours.
constexpr int kPropagationRounds = 8;

// Position of rva in ascending rvas; -1 when it is not there.
int64_t PositionOfLabel(const std::vector<uint32_t>& rvas, uint32_t rva) {
  auto it = std::lower_bound(rvas.begin(), rvas.end(), rva);
  if (it == rvas.end() || *it != rva) return -1;
  return it - rvas.begin();
}

// Which old label (by sorted position) each new label is paired with, per map.
struct Pairing {
  std::vector<int64_t> old_of_new[kMapKinds];  // -1: not paired
  std::vector<int64_t> new_of_old[kMapKinds];
};

void AppendTag(uint8_t a, uint8_t b, uint8_t c, uint8_t d, std::vector<uint8_t>* out) {
  out->insert(out->end(), {a, b, c, d});
}

// The four bytes standing for a reference: the placeholder of its map. A
// second round of comparison that wrote the pairs of the first as identities
// here matched 0.1 % more labels on libcrypto (x86-64, i386, armhf), changed
// the patches by -0.3 % to +0.2 % and doubled the alignment's time, so there
// is one round.
void AppendReference(uint8_t map, std::vector<uint8_t>* out) {
  AppendTag(0xF7, map == kAbs32 ? 0xA5 : 0x5A, 0x7F, 0xF7, out);
}

size_t StreamLength(const AsmProgram& program) {
  size_t length = 0;
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    const AsmInstruction& instruction = program.instruction(i);
    switch (instruction.op) {
      case ASM_BYTE:
        length += 1;
        break;
      case ASM_BYTES:
        length += instruction.length;
        break;
      case ASM_REL32ARM:
        length += 6;
        break;
      case ASM_ABS64:
      case ASM_AARCH64:
        length += 8;
        break;
      default:
        length += 4;
        break;
    }
  }
  return length;
}

// The instruction stream of a program as bytes, every label reference
// replaced by a placeholder that does not depend on the label's rva or index.
// rvas: each label map's rvas, ascending.
bool BuildStream(const AsmProgram& program, const std::vector<uint32_t>* rvas,
                 LabelAlignment::ComparisonStream* out) {
  out->bytes.clear();
  out->references.clear();
  out->segments.clear();
  out->bytes.reserve(StreamLength(program));
  if (out->bytes.capacity() >= UINT32_MAX - 8) return false;
  uint32_t rva = 0;
  for (size_t i = 0; i < program.instruction_count(); ++i) {
    const AsmInstruction& instruction = program.instruction(i);
    const uint32_t position = static_cast<uint32_t>(out->bytes.size());
    uint8_t map = kRel32;
    switch (instruction.op) {
      case ASM_BYTE:
        out->Map(rva, position, 1);
        ++rva;
        out->bytes.push_back(instruction.byte);
        continue;
      case ASM_BYTES:
        if (instruction.data == nullptr && instruction.length != 0) return false;
        out->Map(rva, position, static_cast<uint32_t>(instruction.length));
        rva += static_cast<uint32_t>(instruction.length);
        out->bytes.insert(out->bytes.end(), instruction.data, instruction.data + instruction.length);
        continue;
      case ASM_ORIGIN:
        // Sections move; their start is still a landmark.
        rva = instruction.rva;
        AppendTag(0x0F, 0x4F, 0x52, 0x47, &out->bytes);
        continue;
      case ASM_MAKE_PE_RELOCATION_TABLE:
      case ASM_MAKE_ELF_RELOCATION_TABLE:
      case ASM_MAKE_ELF_ARM_RELOCATION_TABLE:
        AppendTag(0x0F, 0x52, 0x45, instruction.op, &out->bytes);
        continue;
      case ASM_ABS32:
        map = kAbs32;
        out->Map(rva, position, 4);
        rva += 4;
        break;
      case ASM_REL32:
      case ASM_REL32_TAIL:
      case ASM_REL32_FROM:
        out->Map(rva, position, 4);
        rva += 4;
        break;
      case ASM_ABS64:
        // The upper half of a 64-bit address is part of the code around it.
        map = kAbs32;
        out->Map(rva, position, 8);
        AppendTag(0x0F, 0x36, 0x34, 0x41, &out->bytes);
        rva += 8;
        break;
      case ASM_AARCH64:
        // The rest of the instruction (opcode, registers) is the code around it.
        out->Map(rva, position, 4);
        for (unsigned shift = 0; shift < 32; shift += 8)
          out->bytes.push_back(static_cast<uint8_t>(instruction.templ >> shift));
        rva += 4;
        break;
      case ASM_REL32ARM:
        // The branch's kind and condition are part of the code around it.
        out->bytes.push_back(static_cast<uint8_t>(instruction.c_op));
        out->bytes.push_back(static_cast<uint8_t>(instruction.c_op >> 8));
        rva += instruction.arm_size;
        break;
      default:
        return false;
    }
    if (instruction.label == nullptr) return false;
    // Every reference is to a label of the map (trimming turned the others
    // into bytes).
    const int64_t label = PositionOfLabel(rvas[map], instruction.label->rva);
    if (label < 0) return false;
    out->references.push_back(
        {static_cast<uint32_t>(out->bytes.size()), map, static_cast<uint32_t>(label)});
    AppendReference(map, &out->bytes);
  }
  return true;
}

// A vote: a reference of the new program lined up with one of the old.
struct Vote {
  uint8_t map;
  uint32_t new_label;
  uint32_t old_label;
  bool operator<(const Vote& o) const {
    return std::tie(map, new_label, old_label) < std::tie(o.map, o.new_label, o.old_label);
  }
  bool operator==(const Vote& o) const {
    return map == o.map && new_label == o.new_label && old_label == o.old_label;
  }
};

std::vector<Vote> CollectVotes(const ComparisonStream& old_stream,
                               const ComparisonStream& new_stream,
                               const std::vector<CopyRun>& runs) {
  std::vector<Vote> votes;
  const std::vector<Reference>& old_refs = old_stream.references;
  const std::vector<Reference>& new_refs = new_stream.references;
  auto by_position = [](const Reference& r, int64_t p) { return r.position < p; };
  size_t next = 0;
  for (const CopyRun& run : runs) {
    auto it = std::lower_bound(new_refs.begin() + next, new_refs.end(), run.new_start, by_position);
    next = static_cast<size_t>(it - new_refs.begin());
    for (; next < new_refs.size(); ++next) {
      const Reference& ref = new_refs[next];
      // The whole placeholder must lie inside the run.
      if (ref.position + 4 > run.new_start + run.length) break;
      const int64_t old_position = run.old_start + (ref.position - run.new_start);
      auto old_it = std::lower_bound(old_refs.begin(), old_refs.end(), old_position, by_position);
      if (old_it == old_refs.end() || old_it->position != old_position ||
          old_it->map != ref.map) {
        continue;
      }
      votes.push_back({ref.map, ref.label, old_it->label});
    }
  }
  return votes;
}

struct Candidate {
  size_t count;
  Vote vote;
  bool clear;  // the strict favourite of both its labels
};

// The distinct votes with their counts, most votes first. Among equal counts
// the lower new label goes first, so the outcome does not depend on the sort's
// implementation.
std::vector<Candidate> CountVotes(std::vector<Vote> votes, const Pairing& pairing) {
  std::sort(votes.begin(), votes.end());
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < votes.size();) {
    size_t j = i;
    while (j < votes.size() && votes[j] == votes[i]) ++j;
    candidates.push_back({j - i, votes[i], false});
    i = j;
  }
  votes.clear();
  votes.shrink_to_fit();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.count > b.count; });

  // A label voted for with two partners equally often is left to its
  // neighbours first (see Propagate): a changed call site votes as strongly
  // as an unchanged one.
  std::vector<size_t> best_of_new[kMapKinds];
  std::vector<size_t> best_of_old[kMapKinds];
  std::vector<uint8_t> tied_new[kMapKinds];
  std::vector<uint8_t> tied_old[kMapKinds];
  for (int map = 0; map < kMapKinds; ++map) {
    best_of_new[map].assign(pairing.old_of_new[map].size(), 0);
    tied_new[map].assign(pairing.old_of_new[map].size(), 0);
    best_of_old[map].assign(pairing.new_of_old[map].size(), 0);
    tied_old[map].assign(pairing.new_of_old[map].size(), 0);
  }
  for (const Candidate& c : candidates) {
    size_t& bn = best_of_new[c.vote.map][c.vote.new_label];
    if (bn == c.count) tied_new[c.vote.map][c.vote.new_label] = 1;
    if (bn < c.count) bn = c.count;
    size_t& bo = best_of_old[c.vote.map][c.vote.old_label];
    if (bo == c.count) tied_old[c.vote.map][c.vote.old_label] = 1;
    if (bo < c.count) bo = c.count;
  }
  for (Candidate& c : candidates) {
    c.clear = best_of_new[c.vote.map][c.vote.new_label] == c.count &&
              !tied_new[c.vote.map][c.vote.new_label] &&
              best_of_old[c.vote.map][c.vote.old_label] == c.count &&
              !tied_old[c.vote.map][c.vote.old_label];
  }
  return candidates;
}

// Where rva lies in the stream; -1 when no segment holds it. by_rva: the
// segments sorted by rva.
int64_t PositionOfRva(const std::vector<Segment>& by_rva, uint32_t rva) {
  auto it = std::upper_bound(by_rva.begin(), by_rva.end(), rva,
                             [](uint32_t r, const Segment& s) { return r < s.rva; });
  if (it == by_rva.begin()) return -1;
  --it;
  if (rva - it->rva >= it->length) return -1;
  return it->position + (rva - it->rva);
}

// The rva the stream position stands for; false when it stands for none.
bool RvaAtPosition(const std::vector<Segment>& segments, int64_t position, uint32_t* rva) {
  auto it = std::upper_bound(segments.begin(), segments.end(), position,
                             [](int64_t p, const Segment& s) { return p < s.position; });
  if (it == segments.begin()) return false;
  --it;
  if (position - it->position >= it->length) return false;
  *rva = it->rva + static_cast<uint32_t>(position - it->position);
  return true;
}

// Votes of the labels' targets: where the code or data a new label points at
// lines up with the place of an old label, the two are the same place. This
// tells a moved function from a new one that took its address.
void CollectTargetVotes(const ComparisonStream& old_stream, const ComparisonStream& new_stream,
                        const std::vector<CopyRun>& runs, const std::vector<uint32_t>* old_rvas,
                        const std::vector<uint32_t>* new_rvas, std::vector<Vote>* votes) {
  std::vector<Segment> new_by_rva = new_stream.segments;
  std::sort(new_by_rva.begin(), new_by_rva.end(),
            [](const Segment& a, const Segment& b) { return a.rva < b.rva; });
  for (uint8_t map = 0; map < kMapKinds; ++map) {
    const std::vector<uint32_t>& labels = new_rvas[map];
    for (size_t j = 0; j < labels.size(); ++j) {
      const int64_t position = PositionOfRva(new_by_rva, labels[j]);
      if (position < 0) continue;
      auto run = std::upper_bound(runs.begin(), runs.end(), position,
                                  [](int64_t p, const CopyRun& r) { return p < r.new_start; });
      if (run == runs.begin()) continue;
      --run;
      if (position - run->new_start >= run->length) continue;
      uint32_t old_rva = 0;
      if (!RvaAtPosition(old_stream.segments, run->old_start + (position - run->new_start),
                         &old_rva)) {
        continue;
      }
      const int64_t old_label = PositionOfLabel(old_rvas[map], old_rva);
      if (old_label < 0) continue;
      // Worth two references: it looks at the place itself.
      const Vote vote = {map, static_cast<uint32_t>(j), static_cast<uint32_t>(old_label)};
      votes->push_back(vote);
      votes->push_back(vote);
    }
  }
}

// Accepts pairs by votes, most votes first, each label in at most one pair;
// with only_clear, just the strict favourites.
void AcceptVotes(const std::vector<Candidate>& candidates, bool only_clear, Pairing* pairing) {
  for (const Candidate& c : candidates) {
    if (only_clear && !c.clear) continue;
    int64_t& old_of_new = pairing->old_of_new[c.vote.map][c.vote.new_label];
    int64_t& new_of_old = pairing->new_of_old[c.vote.map][c.vote.old_label];
    if (old_of_new >= 0 || new_of_old >= 0) continue;
    old_of_new = c.vote.old_label;
    new_of_old = c.vote.new_label;
  }
}

void Pair(int64_t old_label, int64_t new_label, std::vector<int64_t>* old_of_new,
          std::vector<int64_t>* new_of_old) {
  (*old_of_new)[new_label] = old_label;
  (*new_of_old)[old_label] = new_label;
}

// Extends the pairs of one map to unpaired neighbours in rva order: the label
// next to a paired one is paired with the old label next to its pair when both
// lie at the same distance; and a run of unpaired labels between two pairs is
// paired in order when both programs have the same number there. Repeated until
// nothing changes.
void Propagate(const std::vector<uint32_t>& old_rvas, const std::vector<uint32_t>& new_rvas,
               std::vector<int64_t>* old_of_new, std::vector<int64_t>* new_of_old) {
  const int64_t n = static_cast<int64_t>(new_rvas.size());
  const int64_t m = static_cast<int64_t>(old_rvas.size());
  auto rva_new = [&](int64_t j) { return new_rvas[j]; };
  auto rva_old = [&](int64_t i) { return old_rvas[i]; };
  auto free_pair = [&](int64_t i, int64_t j) {
    return i >= 0 && i < m && j >= 0 && j < n && (*old_of_new)[j] < 0 && (*new_of_old)[i] < 0;
  };
  for (int round = 0; round < kPropagationRounds; ++round) {
    bool changed = false;
    for (int64_t j = 0; j + 1 < n; ++j) {
      const int64_t i = (*old_of_new)[j];
      if (i >= 0 && free_pair(i + 1, j + 1) &&
          rva_new(j + 1) - rva_new(j) == rva_old(i + 1) - rva_old(i)) {
        Pair(i + 1, j + 1, old_of_new, new_of_old);
        changed = true;
      }
    }
    for (int64_t j = n - 1; j > 0; --j) {
      const int64_t i = (*old_of_new)[j];
      if (i >= 0 && free_pair(i - 1, j - 1) &&
          rva_new(j) - rva_new(j - 1) == rva_old(i) - rva_old(i - 1)) {
        Pair(i - 1, j - 1, old_of_new, new_of_old);
        changed = true;
      }
    }
    // Gaps of equal size between two pairs that keep their order.
    int64_t previous = -1;
    for (int64_t j = 0; j < n; ++j) {
      const int64_t i = (*old_of_new)[j];
      if (i < 0) continue;
      if (previous >= 0) {
        const int64_t pi = (*old_of_new)[previous];
        const int64_t gap = j - previous - 1;
        if (gap > 0 && i > pi && i - pi - 1 == gap) {
          bool all_free = true;
          for (int64_t k = 1; k <= gap && all_free; ++k) all_free = (*new_of_old)[pi + k] < 0;
          if (all_free) {
            for (int64_t k = 1; k <= gap; ++k) Pair(pi + k, previous + k, old_of_new, new_of_old);
            changed = true;
          }
        }
      }
      previous = j;
    }
    if (!changed) break;
  }
}

}  // namespace

void LabelAlignment::ComparisonStream::Map(uint32_t rva, uint32_t position, uint32_t length) {
  if (length == 0) return;
  if (!segments.empty()) {
    Segment& last = segments.back();
    if (last.rva + last.length == rva && last.position + last.length == position) {
      last.length += length;
      return;
    }
  }
  segments.push_back({rva, position, length});
}

bool LabelAlignment::Prepare(const AsmProgram& old_program) {
  prepared_ = false;
  if (old_program.failed()) return false;
  kind_ = old_program.kind();
  const AsmLabelMap* maps[kMapKinds] = {&old_program.abs32_labels(), &old_program.rel32_labels()};
  for (int map = 0; map < kMapKinds; ++map) {
    old_rvas_[map].clear();
    old_indexes_[map].clear();
    old_highest_[map] = -1;
    for (const auto& entry : *maps[map]) {
      if (entry.second->index < 0) return false;
      old_rvas_[map].push_back(entry.first);
      old_indexes_[map].push_back(entry.second->index);
      old_highest_[map] = std::max(old_highest_[map], entry.second->index);
    }
  }
  if (!BuildStream(old_program, old_rvas_, &old_stream_)) return false;
  prepared_ = true;
  return true;
}

bool LabelIndexes::ApplyTo(AsmProgram* program) const {
  if (program == nullptr) return false;
  const AsmLabelMap* maps[kMapKinds] = {&program->abs32_labels(), &program->rel32_labels()};
  for (int map = 0; map < kMapKinds; ++map) {
    if (maps[map]->size() != rvas[map].size() || indexes[map].size() != rvas[map].size()) {
      return false;
    }
    size_t j = 0;
    for (const auto& entry : *maps[map]) {
      if (entry.first != rvas[map][j]) return false;
      entry.second->index = indexes[map][j++];
    }
  }
  return true;
}

bool LabelAlignment::TakeNewSide(const AsmProgram& new_program, LabelIndexes* indexes,
                                 ComparisonStream* stream) const {
  if (!prepared_ || new_program.kind() != kind_ || new_program.failed()) return false;
  const AsmLabelMap* maps[kMapKinds] = {&new_program.abs32_labels(),
                                        &new_program.rel32_labels()};
  for (int map = 0; map < kMapKinds; ++map) {
    indexes->rvas[map].clear();
    indexes->rvas[map].reserve(maps[map]->size());
    for (const auto& entry : *maps[map]) indexes->rvas[map].push_back(entry.first);
  }
  return BuildStream(new_program, indexes->rvas, stream);
}

bool LabelAlignment::Choose(ComparisonStream new_stream, LabelIndexes* indexes,
                            LabelAlignmentStats* stats) const {
  const std::vector<uint32_t>* new_rvas = indexes->rvas;
  Pairing pairing;
  for (int map = 0; map < kMapKinds; ++map) {
    pairing.old_of_new[map].assign(new_rvas[map].size(), -1);
    pairing.new_of_old[map].assign(old_rvas_[map].size(), -1);
  }

  {
    std::vector<CopyRun> runs;
    if (!FindCopyRuns(old_stream_.bytes.data(), old_stream_.bytes.size(), new_stream.bytes.data(),
                      new_stream.bytes.size(), &runs)) {
      return false;
    }
    std::vector<Vote> votes = CollectVotes(old_stream_, new_stream, runs);
    CollectTargetVotes(old_stream_, new_stream, runs, old_rvas_, new_rvas, &votes);
    new_stream = ComparisonStream();  // the largest thing held here
    runs = std::vector<CopyRun>();
    const std::vector<Candidate> candidates = CountVotes(std::move(votes), pairing);
    for (bool only_clear : {true, false}) {
      AcceptVotes(candidates, only_clear, &pairing);
      for (int map = 0; map < kMapKinds; ++map) {
        Propagate(old_rvas_[map], new_rvas[map], &pairing.old_of_new[map],
                  &pairing.new_of_old[map]);
      }
    }
  }

  LabelAlignmentStats found;
  for (int map = 0; map < kMapKinds; ++map) {
    std::vector<int32_t>& chosen = indexes->indexes[map];
    chosen.assign(new_rvas[map].size(), -1);
    int32_t next = old_highest_[map] + 1;
    size_t matched = 0;
    for (size_t j = 0; j < chosen.size(); ++j) {
      const int64_t i = pairing.old_of_new[map][j];
      if (i >= 0) {
        chosen[j] = old_indexes_[map][i];
        ++matched;
      } else {
        chosen[j] = next++;
      }
    }
    if (map == kAbs32) {
      found.abs32_labels = chosen.size();
      found.abs32_matched = matched;
    } else {
      found.rel32_labels = chosen.size();
      found.rel32_matched = matched;
    }
  }
  if (stats != nullptr) *stats = found;
  return true;
}

bool LabelAlignment::Align(AsmProgram* new_program, LabelAlignmentStats* stats) const {
  if (new_program == nullptr) return false;
  LabelIndexes indexes;
  ComparisonStream new_stream;
  return TakeNewSide(*new_program, &indexes, &new_stream) &&
         Choose(std::move(new_stream), &indexes, stats) && indexes.ApplyTo(new_program);
}

bool LabelAlignment::Align(std::unique_ptr<AsmProgram> new_program, LabelIndexes* indexes,
                           LabelAlignmentStats* stats) const {
  if (new_program == nullptr || indexes == nullptr) return false;
  ComparisonStream new_stream;
  if (!TakeNewSide(*new_program, indexes, &new_stream)) return false;
  new_program.reset();
  return Choose(std::move(new_stream), indexes, stats);
}

bool AlignLabels(const AsmProgram& old_program, AsmProgram* new_program,
                 LabelAlignmentStats* stats) {
  LabelAlignment alignment;
  return alignment.Prepare(old_program) && alignment.Align(new_program, stats);
}

}  // namespace qcpatch
