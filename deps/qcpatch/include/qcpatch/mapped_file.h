// A read-only, shared memory mapping of a whole file: how callers hand a file
// to the engine's buffer entry points without copying it.
#ifndef QCPATCH_MAPPED_FILE_H_
#define QCPATCH_MAPPED_FILE_H_

#include <cstdint>
#include <string>

namespace qcpatch {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens path read-only and maps the whole file. Fails when the file cannot be
  // opened, its status cannot be read, or the mapping fails (an empty file
  // cannot be mapped and so fails too). Closes any earlier mapping first.
  bool Open(const std::string& path);
  // Unmaps the view and closes the descriptor (also on destruction).
  void Close();

  bool IsOpen() const { return data_ != nullptr; }
  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }

 private:
  uint64_t size_ = 0;
  int fd_ = -1;  // -1 = none
  const uint8_t* data_ = nullptr;
  uint64_t mapped_length_ = 0;
};

}  // namespace qcpatch

#endif  // QCPATCH_MAPPED_FILE_H_
