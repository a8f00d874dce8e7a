/*
 * Turns one element of the old file into its encoded program and back again. DisassembleElement
 * parses and trims the element. TransformElement encodes it into a stream set for the element
 * difference. ReformElement reads a corrected encoded program and assembles it onto the output.
 * ReadParameters must run first, because TransformElement reads the element at the offset and
 * length it stores.
 */
#include "ensemble/patcher.h"

#include <new>

#include <qcpatch/engine_status.h>

#include "disassemblers/disassembler.h"
#include "programs/encoded_program.h"

namespace qcpatch {

EngineStatus DisassembleElement(const uint8_t* data, size_t length, ProgramModel model,
                                std::unique_ptr<AsmProgram>* program) {
  const EngineStatus status = ParseDetectedExecutable(data, length, program, model);
  if (status != STATUS_OK) return status;
  // On a failed trim the program is dropped, so a caller gets a program only together with
  // STATUS_OK.
  if (!(*program)->TrimLabels()) {
    program->reset();
    return STATUS_TRIM_FAILED;
  }
  return STATUS_OK;
}

EngineStatus ElementPatcher::ReadParameters(ByteSource* params) {
  uint32_t offset = 0;
  uint32_t length = 0;
  if (!params->ReadUVarint(&offset) || !params->ReadUVarint(&length)) return STATUS_BAD_ELEMENT;
  // The check is written so nothing overflows: with an old length of 100 and an offset of 90, a
  // length of 20 exceeds the 10 bytes left and is refused.
  if (offset > old_length_ || length > old_length_ - offset) return STATUS_BAD_ELEMENT;
  offset_ = offset;
  length_ = length;
  return STATUS_OK;
}

EngineStatus ElementPatcher::PredictParameters(ByteSinkSet* /*out*/) { return STATUS_OK; }

EngineStatus ElementPatcher::TransformElement(ByteSourceSet* params, ByteSinkSet* out) {
  // This patcher takes no parameters, so a corrected set that carries any is
  // not meant for it.
  if (!params->AllConsumed()) return STATUS_GENERAL_ERROR;
  std::unique_ptr<AsmProgram> program;
  const EngineStatus status = DisassembleElement(old_data_ + offset_, length_, model_, &program);
  if (status != STATUS_OK) return status;
  std::unique_ptr<EncodedProgram> encoded = program->Encode();
  if (!encoded) return STATUS_GENERAL_ERROR;
  // The program points into the old file; the encoded one is self-contained.
  program.reset();
  if (!encoded->WriteTo(out)) return STATUS_STREAM_ERROR;
  return STATUS_OK;
}

EngineStatus ElementPatcher::ReformElement(ByteSourceSet* transformed, ByteSink* out) {
  std::unique_ptr<EncodedProgram> encoded = EncodedProgram::ReadFrom(transformed, model_);
  if (!encoded) return STATUS_BAD_ENCODED_PROGRAM;
  if (!encoded->Assemble(out)) return STATUS_ASSEMBLY_FAILED;
  return STATUS_OK;
}

}  // namespace qcpatch
