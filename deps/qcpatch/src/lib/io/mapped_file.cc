// Read-only memory-mapped input file.
#include <qcpatch/mapped_file.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qcpatch {

// Closes any earlier file first, so one object can be reopened; every failure after open goes
// through Close, which leaves data_ null, fd_ at -1 and size_ at 0.
bool MappedFile::Open(const std::string& path) {
  Close();
  int fd;
  do {
    // Retried only when a signal interrupted open; any other error returns false at once.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  fd_ = fd;

  struct stat status;
  if (::fstat(fd_, &status) != 0 || status.st_size < 0) {
    Close();
    return false;
  }
  size_ = static_cast<uint64_t>(status.st_size);
  // A mapping of length 0 is not possible: an empty file cannot be opened.
  if (size_ == 0) {
    Close();
    return false;
  }
  void* address = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
  if (address == MAP_FAILED) {
    Close();
    return false;
  }
  data_ = static_cast<const uint8_t*>(address);
  mapped_length_ = size_;
  return true;
}

// Unmaps with mapped_length_, the length mmap was given, and also works on a partly opened file:
// each resource is released only when it is held.
void MappedFile::Close() {
  if (data_ != nullptr) {
    ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(mapped_length_));
    data_ = nullptr;
    mapped_length_ = 0;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  size_ = 0;
}

}  // namespace qcpatch
