// Output of the container's unpacked file (and of packed containers): written
// beside the target and renamed into place, so the target never holds a partial
// or unverified file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <qcpatch/lzma_container.h>

namespace qcpatch {
namespace {

bool WriteAll(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    const size_t chunk = size < (1u << 30) ? static_cast<size_t>(size) : (1u << 30);
    const ssize_t written = ::write(fd, data, chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<uint64_t>(written);
  }
  return true;
}

// A fresh name beside path. The engine runs on several pool threads at once, so
// the name carries the process, a counter and a random part; O_EXCL settles any
// remaining clash. open() applies the umask itself (mkstemp + umask() would
// race with other threads).
int CreateTemporary(const std::string& path, std::string* name) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".part-%ld-%u-%08x", static_cast<long>(::getpid()),
                  counter.fetch_add(1), static_cast<unsigned>(random()));
    *name = path + suffix;
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool WriteFileReplacing(const char* path, const uint8_t* data, uint64_t size,
                        std::string* error) {
  if (path == nullptr || *path == '\0' || (data == nullptr && size != 0)) {
    if (error != nullptr) *error = std::strerror(EINVAL);
    return false;
  }
  // Writing to a symbolic link writes its target, as truncating it would; the
  // link itself stays.
  std::string target = path;
  struct stat link;
  if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = ::realpath(path, nullptr);
    if (resolved != nullptr) {
      target = resolved;
      std::free(resolved);
    }
  }
  path = target.c_str();

  // Refuse a directory early: rename() would otherwise report it only after the
  // whole file was written.
  struct stat existing;
  const bool exists = ::stat(path, &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    if (error != nullptr) *error = std::strerror(EISDIR);
    return false;
  }

  std::string temporary;
  const int fd = CreateTemporary(path, &temporary);
  if (fd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  // Replacing a file must not change what it may do (an executable stays one).
  bool ok = !exists || !S_ISREG(existing.st_mode) ||
            ::fchmod(fd, existing.st_mode & 07777) == 0;
  ok = ok && WriteAll(fd, data, size);
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temporary.c_str(), path) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    if (error != nullptr) *error = std::strerror(saved);
  }
  return ok;
}

}  // namespace qcpatch
