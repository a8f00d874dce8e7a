#include <qcpatch/file_replacement.h>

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

namespace qcpatch {
namespace {

bool Refuse(std::string* reason, int error) {
  if (reason != nullptr) *reason = std::strerror(error);
  return false;
}

// Writing to a symbolic link writes its target, as truncating it would; the
// link itself stays.
std::string ResolvedTarget(const std::string& path) {
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string target = resolved;
  std::free(resolved);
  return target;
}

// A fresh name beside path. The engine runs on several pool threads at once, so
// the name carries the process, a counter and a random part; O_EXCL settles any
// remaining clash. open() applies the umask itself (mkstemp + umask() would
// race with other threads).
int CreateBeside(const std::string& path, std::string* name) {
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

}  // namespace

TemporaryFile::~TemporaryFile() { Discard(); }

bool TemporaryFile::Create(const std::string& target, std::string* reason, Links links) {
  if (target.empty() || !path_.empty()) return Refuse(reason, EINVAL);
  target_ = links == Links::kFollow ? ResolvedTarget(target) : target;
  // Refuse a directory early: rename() would otherwise report it only after the
  // whole file was written. A link that is itself replaced is no directory,
  // whatever it points to.
  struct stat existing;
  const int found = links == Links::kFollow ? ::stat(target_.c_str(), &existing)
                                            : ::lstat(target_.c_str(), &existing);
  if (found == 0 && S_ISDIR(existing.st_mode)) return Refuse(reason, EISDIR);
  std::string name;
  fd_ = CreateBeside(target_, &name);
  if (fd_ < 0) return Refuse(reason, errno);
  path_ = name;
  return true;
}

bool TemporaryFile::Write(const uint8_t* data, uint64_t size, std::string* reason) {
  if (fd_ < 0 || (data == nullptr && size != 0)) return Refuse(reason, EBADF);
  return WriteAll(fd_, data, size) || Refuse(reason, errno);
}

bool TemporaryFile::Close(std::string* reason) {
  if (fd_ < 0) return true;
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0 || Refuse(reason, errno);
}

bool TemporaryFile::Commit(std::string* reason, Sync sync) {
  if (path_.empty() || committed_) return Refuse(reason, EINVAL);
  // A writer that closed the descriptor wrote by name: open it again to sync.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd_ >= 0;
  int error = errno;
  // Replacing a file must not change what it may do (an executable stays one).
  struct stat existing;
  if (ok && ::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd_, existing.st_mode & 07777) != 0) {
    ok = false;
    error = errno;
  }
  // Synced first: the name must never point at content still in memory,
  // unless the caller syncs it before the name counts.
  if (ok && sync == Sync::kNow && ::fsync(fd_) != 0) {
    ok = false;
    error = errno;
  }
  if (fd_ >= 0 && ::close(fd_) != 0 && ok) {
    ok = false;
    error = errno;
  }
  fd_ = -1;
  if (ok && ::rename(path_.c_str(), target_.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    Discard();
    return Refuse(reason, error);
  }
  committed_ = true;
  return true;
}

void TemporaryFile::Discard() {
  Close(nullptr);
  if (committed_ || path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

bool WriteFileReplacing(const char* path, const uint8_t* data, uint64_t size,
                        std::string* reason, Sync sync) {
  if (path == nullptr || *path == '\0' || (data == nullptr && size != 0)) {
    return Refuse(reason, EINVAL);
  }
  TemporaryFile file;
  return file.Create(path, reason) && file.Write(data, size, reason) &&
         file.Commit(reason, sync);
}

}  // namespace qcpatch
