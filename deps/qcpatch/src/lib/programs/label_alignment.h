// Which labels of a new program stand for the same place as a label of the
// old program. An inserted function moves every later address, so labels have
// other rvas in the new program; what stays is the code around their
// references. The two instruction streams are therefore compared with every
// label reference replaced by a placeholder, and where the comparison lines up
// a reference of the new program with one of the old, that is a vote for their
// labels being the same.
#ifndef QCPATCH_LABEL_ALIGNMENT_H_
#define QCPATCH_LABEL_ALIGNMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <qcpatch/ensemble_patch_generator.h>  // LabelAlignmentStats
#include <qcpatch/executable_kind.h>

#include "programs/asm_program.h"

namespace qcpatch {

// The indexes an alignment chose for a new program's labels: per map (0 abs32,
// 1 rel32) the labels' rvas, ascending, and their indexes in the same order.
struct LabelIndexes {
  std::vector<uint32_t> rvas[2];
  std::vector<int32_t> indexes[2];

  // Gives every label of program its index. False, with the program's indexes
  // partly changed, when its labels are not exactly these.
  bool ApplyTo(AsmProgram* program) const;
};

// The alignment in two steps, so that the old program can be destroyed before
// the new one is built: Prepare keeps what it needs of the old program (its
// comparison stream and its labels' rvas and indexes), Align numbers a new
// program against it.
class LabelAlignment {
 public:
  // A stretch of a comparison stream whose bytes stand for consecutive rvas.
  struct Segment {
    uint32_t rva;
    uint32_t position;
    uint32_t length;
  };
  // A label reference in a comparison stream: where it starts, which map
  // (0 abs32, 1 rel32) and which label (its position in the map by rva).
  struct Reference {
    uint32_t position;
    uint8_t map;
    uint32_t label;
  };
  // A program's instructions as bytes, each label reference replaced by a
  // placeholder that depends on neither the label's rva nor its index.
  struct ComparisonStream {
    std::vector<uint8_t> bytes;
    std::vector<Reference> references;
    std::vector<Segment> segments;  // in stream order

    // Extends the last segment, or starts one, for length bytes at rva.
    void Map(uint32_t rva, uint32_t position, uint32_t length);
  };

  // old_program must be numbered (every label index >= 0). False on a failed
  // or unnumbered program, or when memory runs out.
  bool Prepare(const AsmProgram& old_program);
  // Numbers every label of new_program: a label that corresponds to an old
  // label gets that label's index (no two new labels the same one), the others
  // get indexes after the old map's highest, in ascending rva. new_program must
  // be of the old program's kind. stats may be null. Returns false without
  // Prepare, on invalid arguments or when memory runs out; new_program is then
  // left numbered as it was.
  bool Align(AsmProgram* new_program, LabelAlignmentStats* stats) const;
  // The same choice for a producer that cannot hold the new program through
  // the comparison (whose suffix array is the producer's peak): the program is
  // destroyed as soon as its comparison stream is taken, and the indexes are
  // returned, for the same program disassembled again.
  bool Align(std::unique_ptr<AsmProgram> new_program, LabelIndexes* indexes,
             LabelAlignmentStats* stats) const;

 private:
  // The new program's side: its labels' rvas (in indexes->rvas) and stream.
  bool TakeNewSide(const AsmProgram& new_program, LabelIndexes* indexes,
                   ComparisonStream* stream) const;
  // Pairs the labels and fills indexes->indexes; stats may be null.
  bool Choose(ComparisonStream new_stream, LabelIndexes* indexes,
              LabelAlignmentStats* stats) const;

  bool prepared_ = false;
  ExecutableKind kind_ = EXE_UNKNOWN;
  ComparisonStream old_stream_;
  std::vector<uint32_t> old_rvas_[2];    // per map, ascending
  std::vector<int32_t> old_indexes_[2];  // per map, in the order of old_rvas_
  int32_t old_highest_[2] = {-1, -1};
};

// Prepare and Align in one call.
bool AlignLabels(const AsmProgram& old_program, AsmProgram* new_program,
                 LabelAlignmentStats* stats);

}  // namespace qcpatch

#endif  // QCPATCH_LABEL_ALIGNMENT_H_
