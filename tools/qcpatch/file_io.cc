#include "file_io.h"

#include "tool_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <qcpatch/file_replacement.h>

namespace qcpatch_tool {
namespace {

std::string Reason(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + tool_status::ErrnoText(error);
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
  // The engine's writer: a temporary file beside path renamed over it.
  std::string reason;
  if (qcpatch::WriteFileReplacing(path.c_str(), data, size, &reason)) return true;
  *error = "cannot write " + path + ": " + reason;
  return false;
}

}  // namespace qcpatch_tool
