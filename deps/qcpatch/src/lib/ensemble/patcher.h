// The transformations of an ensemble patch: each one takes an executable
// element of the old file, turns it into its encoded program (the form that the
// element difference corrects) and assembles the corrected program again.
#ifndef QCPATCH_PATCHER_H_
#define QCPATCH_PATCHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include <qcpatch/engine_status.h>
#include <qcpatch/streams.h>

#include "programs/asm_program.h"

namespace qcpatch {

// Disassembles an element with model's reference kinds and trims its labels,
// exactly as a transformation does before encoding: STATUS_OK with *program
// set, STATUS_UNSUPPORTED_EXECUTABLE, STATUS_DISASSEMBLY_FAILED or
// STATUS_TRIM_FAILED.
EngineStatus DisassembleElement(const uint8_t* data, size_t length, ProgramModel model,
                                std::unique_ptr<AsmProgram>* program);

// Every method returns an engine status; STATUS_OK is success.
class TransformationPatcher {
 public:
  virtual ~TransformationPatcher() = default;
  // Reads this transformation's parameters from stream 0 of the patch.
  virtual EngineStatus ReadParameters(ByteSource* params) = 0;
  // Writes what the applier expects the corrected parameters to be.
  virtual EngineStatus PredictParameters(ByteSinkSet* out) = 0;
  // Writes the element's predicted form, given the corrected parameters.
  virtual EngineStatus TransformElement(ByteSourceSet* params, ByteSinkSet* out) = 0;
  // Appends the element rebuilt from its corrected form to out.
  virtual EngineStatus ReformElement(ByteSourceSet* transformed, ByteSink* out) = 0;
};

// The one patcher: every executable kind is handled by it, because the element's
// real format is found again by detection when it is transformed. The patch's
// format decides the model its elements are disassembled with.
class ElementPatcher : public TransformationPatcher {
 public:
  ElementPatcher(const uint8_t* old_data, uint64_t old_length, ProgramModel model)
      : old_data_(old_data), old_length_(old_length), model_(model) {}

  // Element offset and length (unsigned varints); 12 when either is unreadable
  // or the element does not lie inside the old file.
  EngineStatus ReadParameters(ByteSource* params) override;
  // The patcher has no parameters: writes nothing.
  EngineStatus PredictParameters(ByteSinkSet* out) override;
  // Disassembles, trims and encodes the element into out (ten streams). params
  // must already be consumed, else 2.
  EngineStatus TransformElement(ByteSourceSet* params, ByteSinkSet* out) override;
  // Reads an encoded program from transformed (23) and assembles it (26).
  EngineStatus ReformElement(ByteSourceSet* transformed, ByteSink* out) override;

  uint32_t offset() const { return offset_; }
  uint32_t length() const { return length_; }

 private:
  const uint8_t* old_data_;
  uint64_t old_length_;
  ProgramModel model_;
  uint32_t offset_ = 0;
  uint32_t length_ = 0;
};

}  // namespace qcpatch

#endif  // QCPATCH_PATCHER_H_
