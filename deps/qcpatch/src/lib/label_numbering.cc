#include "label_numbering.h"

#include "log.h"

namespace qcpatch {

bool NumberNewProgramLabels(const AsmProgram& old_program, AsmProgram* new_program,
                            LabelAlignmentStats* stats) {
  if (new_program == nullptr) return false;
  // Without an alignment the default numbering (ascending rva, as the applier
  // numbers the old program) still gives a valid, only larger, difference.
  if (!AlignLabels(old_program, new_program, stats)) {
    qclog::LogMessage("labels not aligned: default numbering kept", qclog::LOG_WARNING);
    if (stats != nullptr) *stats = LabelAlignmentStats();
  }
  for (const AsmProgram::LabelMap* labels :
       {&new_program->abs32_labels(), &new_program->rel32_labels()}) {
    for (const auto& entry : *labels) {
      if (entry.second->index < 0) return false;
    }
  }
  return true;
}

}  // namespace qcpatch
