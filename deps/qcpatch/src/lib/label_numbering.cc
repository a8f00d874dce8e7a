#include "label_numbering.h"

namespace qcpatch {

bool NumberNewProgramLabels(const AsmProgram& /*old_program*/, AsmProgram* new_program) {
  // For now the new program keeps the default numbering its disassembler gave
  // it (ascending rva, before any trimming, as the applier numbers the old
  // program), so the two index streams line up wherever the code did not move.
  for (const AsmProgram::LabelMap* labels :
       {&new_program->abs32_labels(), &new_program->rel32_labels()}) {
    for (const auto& entry : *labels) {
      if (entry.second->index < 0) return false;
    }
  }
  return true;
}

}  // namespace qcpatch
