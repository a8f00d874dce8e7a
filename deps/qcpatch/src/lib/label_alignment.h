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

#include "asm_program.h"

namespace qcpatch {

// What an alignment found, per label map of the new program.
struct LabelAlignmentStats {
  size_t abs32_labels = 0;   // abs32 labels of the new program
  size_t abs32_matched = 0;  // of them, given the index of an old label
  size_t rel32_labels = 0;
  size_t rel32_matched = 0;
};

// Numbers every label of new_program: a label that corresponds to a label of
// old_program gets that label's index (no two new labels the same one), the
// others get indexes after the old map's highest, in ascending rva. old_program
// must be numbered (every label index >= 0) and of the same kind. stats may be
// null. Returns false on invalid arguments or when memory runs out; new_program
// is then left numbered as it was.
bool AlignLabels(const AsmProgram& old_program, AsmProgram* new_program,
                 LabelAlignmentStats* stats);

}  // namespace qcpatch

#endif  // QCPATCH_LABEL_ALIGNMENT_H_
