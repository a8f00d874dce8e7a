// How the producer numbers the labels of a new element's program. The element
// difference is small when a label of the new program has the index that the
// old program gives the corresponding label.
#ifndef QCPATCH_LABEL_NUMBERING_H_
#define QCPATCH_LABEL_NUMBERING_H_

#include "programs/asm_program.h"
#include "programs/label_alignment.h"

namespace qcpatch {

// Gives every label of new_program an index that its encoding can use, choosing
// with old_program (the old element's program, already numbered) in view: the
// labels that correspond to old ones take their indexes (label_alignment.h).
// stats (may be null) receives what the alignment found. Returns false when a
// label is left without an index.
bool NumberNewProgramLabels(const AsmProgram& old_program, AsmProgram* new_program,
                            LabelAlignmentStats* stats = nullptr);
// The same with the old program's part of the alignment prepared beforehand,
// so that the old program need not be alive with the new one.
bool NumberNewProgramLabels(const LabelAlignment& old_side, AsmProgram* new_program,
                            LabelAlignmentStats* stats = nullptr);

}  // namespace qcpatch

#endif  // QCPATCH_LABEL_NUMBERING_H_
