// Making an LZMA2 file container (see lzma_container.h for the layout).
#include <memory>
#include <string>
#include <vector>

#include <qclog/log.h>
#include <qcpatch/binary_diff.h>
#include <qcpatch/engine_status.h>
#include <qcpatch/file_replacement.h>
#include <qcpatch/lzma_container.h>
#include <qcpatch/mapped_file.h>
#include <qcpatch/streams.h>

#include "containers/container_elements.h"
#include "disassemblers/disassembler.h"
#include "lzma2/lzma2_blob.h"
#include "programs/asm_program.h"
#include "programs/encoded_program.h"
#include "status/failure.h"
#include "streams/checksum.h"

namespace qcpatch {
namespace {

// Returns whatever LogFailure returns, so failure paths can be written as a single `return
// Error(...)`.
bool Error(const char* message) { return LogFailure(message); }

// The unpacker reads these three varints in the same order and rejects a container whose magic
// differs.
bool WriteHeader(uint32_t crc, uint32_t directive, ByteSink* out) {
  if (!out->WriteUVarint(kLzmaContainerMagic)) return Error("could not write magic");
  if (!out->WriteUVarint(crc)) return Error("could not write crc");
  if (!out->WriteUVarint(directive)) return Error("could not write preprocess directive");
  return true;
}

// crc is taken over the whole input, and the unpacker compares it with the decompressed output.
bool WritePlain(const uint8_t* data, size_t size, uint32_t crc, ByteSink* out) {
  if (!WriteHeader(crc, kLzmaPlain, out)) return false;
  if (!WriteLzma2Blob(data, size, out)) return Error("could not compress file");
  return true;
}

// Encodes one element into *serialized (its ten-stream set) and appends the
// element as the unpacker will rebuild it to *assembled.
bool EncodeElement(const uint8_t* data, uint64_t size, ByteSink* serialized,
                   ByteSink* assembled) {
  // A parse failure only logs a warning. Pack then falls back to the plain container, just as it
  // does for every other failure in WriteDisAndDiff.
  std::unique_ptr<AsmProgram> program;
  if (ParseDetectedExecutable(data, static_cast<size_t>(size), &program) != STATUS_OK) {
    qclog::LogMessage("could not parse file", qclog::LOG_WARNING);
    return false;
  }
  if (!program->TrimLabels()) return Error("could not trim labels");
  std::unique_ptr<EncodedProgram> encoded = program->Encode();
  if (encoded == nullptr) return Error("could not encode program");
  program.reset();  // the instruction list is the largest thing held here

  ByteSinkSet streams;
  // The encoded program goes to its element's own stream. Assemble then appends the exact bytes
  // the unpacker will later produce from that program, so the diff is made against what unpacking
  // rebuilds.
  if (!encoded->WriteTo(&streams)) return Error("could not write encode program");
  if (!streams.Serialize(serialized)) return Error("could not combine streams");
  if (!encoded->Assemble(assembled)) return Error("could not assemble program");
  return true;
}

bool WriteDisAndDiff(const uint8_t* data, size_t size, uint32_t crc,
                     const std::vector<ContainerElement>& elements, ByteSink* out) {
  // The body is one LZMA2 blob of a stream set: one stream per element, then the diff as the last
  // stream. The unpacker needs at least two streams and treats the last one as the diff.
  if (!WriteHeader(crc, kLzmaDisAndDiff, out)) return false;

  ByteSinkSet outer;
  // For example, a universal file with two slices gives three streams, and stream 2 holds the
  // diff.
  if (!outer.SetCount(elements.size() + 1)) return false;
  ByteSink assembled;
  // Elements are assembled in vector order, which is the order the unpacker reassembles and
  // concatenates them.
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!EncodeElement(data + elements[i].offset, elements[i].size, outer.Stream(i),
                       &assembled)) {
      return false;
    }
  }
  // The diff runs from the assembled elements to the whole file. It is raw and unheaded because
  // the whole set is LZMA2-compressed below and the container header already carries the crc.
  if (!GenerateBinaryDiff(assembled.Data(), assembled.Length(), data, size,
                          outer.Stream(elements.size()), false, kDiffMethodRaw)) {
    return Error("could not generate diff");
  }
  assembled.Release();

  ByteSink work;
  if (!outer.Serialize(&work)) return Error("could not combine dis and dif");
  if (!WriteLzma2Blob(work.Data(), static_cast<size_t>(work.Length()), out)) {
    return Error("could not compress file");
  }
  return true;
}

// always_preprocessed keeps the preprocessed container even when the plain one
// is smaller.
bool Pack(const uint8_t* data, size_t size, bool preprocess, bool always_preprocessed,
          ByteSink* out) {
  // Null data is accepted only with size 0, which yields a plain container of an empty blob.
  if (out == nullptr || (data == nullptr && size != 0)) return false;
  const uint32_t crc = Checksum(data, size);
  if (preprocess) {
    const std::vector<ContainerElement> elements = FindContainerElements(data, size);
    if (!elements.empty()) {
      for (const ContainerElement& e : elements) {
        qclog::LogMessage(std::string("detected ") + KindName(e.kind), qclog::LOG_DEBUG);
      }
      ByteSink preprocessed;
      // The preprocessed container is built in its own sink, so a failure leaves out untouched for
      // the plain fallback.
      if (WriteDisAndDiff(data, size, crc, elements, &preprocessed)) {
        if (always_preprocessed) return out->Write(preprocessed.Data(), preprocessed.Length());
        // Preprocessing pays only when it makes the container smaller, which
        // small executables and universal files often are not.
        ByteSink plain;
        if (!WritePlain(data, size, crc, &plain)) return false;
        // Ties go to the plain container: for example, 900 bytes against 900 bytes keeps plain.
        const bool keep = preprocessed.Length() < plain.Length();
        qclog::LogMessage(std::string(keep ? "preprocessed" : "plain") + " container is smaller (" +
                              std::to_string(preprocessed.Length()) + " preprocessed, " +
                              std::to_string(plain.Length()) + " plain bytes)",
                          qclog::LOG_DEBUG);
        const ByteSink& chosen = keep ? preprocessed : plain;
        return out->Write(chosen.Data(), chosen.Length());
      }
      // The plain container does not need what failed.
      ForgetFailures();
      qclog::LogMessage("falling back to default compression", qclog::LOG_WARNING);
    }
  }
  // Reached when preprocessing is off, when no element is found, or when the dis-and-diff attempt
  // failed.
  return WritePlain(data, size, crc, out);
}

}  // namespace

bool PackLzmaBuffer(const uint8_t* data, size_t size, bool preprocess, ByteSink* out,
                    std::string* reason) {
  FailureReason failure(reason);
  return Pack(data, size, preprocess, false, out);
}

// Forces the preprocessed container only when an element is found and encoding succeeds. Otherwise
// it still writes the plain one.
bool PackLzmaBufferPreprocessed(const uint8_t* data, size_t size, ByteSink* out,
                                std::string* reason) {
  FailureReason failure(reason);
  return Pack(data, size, true, true, out);
}

bool PackLzmaFile(const char* input_path, const char* output_path, bool preprocess,
                  std::string* reason) {
  FailureReason failure(reason);
  MappedFile input;
  if (input_path == nullptr || !input.Open(input_path)) return Error("could not open file");
  ByteSink container;
  if (!PackLzmaBuffer(input.Data(), static_cast<size_t>(input.Size()), preprocess,
                      &container)) {
    return false;
  }
  // The input can be unmapped before writing, because the container sink now holds everything the
  // output needs.
  input.Close();
  if (output_path == nullptr ||
      !WriteFileReplacing(output_path, container.Data(), container.Length(), nullptr)) {
    return Error("could not write output file");
  }
  return true;
}

}  // namespace qcpatch
