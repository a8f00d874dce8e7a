#include "programs/label_numbering.h"

#include <qclog/log.h>

namespace qcpatch {
namespace {

bool EveryLabelNumbered(const AsmProgram& program) {
  for (const AsmProgram::LabelMap* labels : {&program.abs32_labels(), &program.rel32_labels()}) {
    for (const auto& entry : *labels) {
      if (entry.second->index < 0) return false;
    }
  }
  return true;
}

}  // namespace

bool NumberNewProgramLabels(const LabelAlignment& old_side, AsmProgram* new_program,
                            LabelAlignmentStats* stats) {
  if (new_program == nullptr) return false;
  // Without an alignment the default numbering (ascending rva, as the applier
  // numbers the old program) still gives a valid, only larger, difference.
  if (!old_side.Align(new_program, stats)) {
    qclog::LogMessage("labels not aligned: default numbering kept", qclog::LOG_WARNING);
    if (stats != nullptr) *stats = LabelAlignmentStats();
  }
  return EveryLabelNumbered(*new_program);
}

bool NumberNewProgramLabels(const AsmProgram& old_program, AsmProgram* new_program,
                            LabelAlignmentStats* stats) {
  if (new_program == nullptr) return false;
  LabelAlignment old_side;
  // A failed preparation makes Align fail, which keeps the default numbering.
  old_side.Prepare(old_program);
  return NumberNewProgramLabels(old_side, new_program, stats);
}

}  // namespace qcpatch
