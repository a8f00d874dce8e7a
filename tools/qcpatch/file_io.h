// File input and output of the qcpatch tool.
#ifndef QCPATCH_TOOL_FILE_IO_H_
#define QCPATCH_TOOL_FILE_IO_H_

#include <cstdint>
#include <string>

#include <qcpatch/mapped_file.h>

namespace qcpatch_tool {

// A whole input file, mapped read-only; an empty file is zero bytes at a null
// address (an empty file cannot be mapped).
class InputFile {
 public:
  // On failure sets *error to a short reason naming path.
  bool Open(const std::string& path, std::string* error);
  const uint8_t* Data() const { return mapped_.IsOpen() ? mapped_.Data() : nullptr; }
  uint64_t Size() const { return mapped_.IsOpen() ? mapped_.Size() : 0; }

 private:
  qcpatch::MappedFile mapped_;
};

// Writes data to a temporary file beside path and renames it into place, so a
// failure never leaves a partial output; an existing path keeps its permission
// bits. On failure sets *error to "cannot write PATH: reason".
bool WriteFileAtomically(const std::string& path, const uint8_t* data, uint64_t size,
                         std::string* error);

}  // namespace qcpatch_tool

#endif  // QCPATCH_TOOL_FILE_IO_H_
