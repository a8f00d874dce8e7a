#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qcpatch_tool {
namespace {

std::string Reason(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

bool WriteAll(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    const size_t chunk = size < (1u << 30) ? static_cast<size_t>(size) : (1u << 30);
    const ssize_t written = ::write(fd, data, chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<uint64_t>(written);
  }
  return true;
}

}  // namespace

bool InputFile::Open(const std::string& path, std::string* error) {
  if (mapped_.Open(path)) return true;
  // Mapping fails for an empty file, which is a valid input of zero bytes.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    *error = Reason("cannot open", path, errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    *error = Reason("cannot open", path, EISDIR);
    return false;
  }
  if (status.st_size == 0) {
    // Readable at all? An unreadable empty file is still an error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = Reason("cannot open", path, errno);
      return false;
    }
    ::close(fd);
    return true;
  }
  *error = "cannot map " + path;
  return false;
}

bool WriteFileAtomically(const std::string& path, const uint8_t* data, uint64_t size,
                         std::string* error) {
  std::string pattern = path + ".tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *error = Reason("cannot create", path, errno);
    return false;
  }
  // mkstemp makes the file private; give it the usual mode for new files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, data, size);
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(name.data());
    *error = Reason("cannot write", path, saved);
  }
  return ok;
}

}  // namespace qcpatch_tool
