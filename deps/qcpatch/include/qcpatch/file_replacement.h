// Writing a file so that its name never shows a partial or unverified result:
// the new content goes to a fresh file beside the target, which replaces the
// target in one rename once it is complete and synced. The engine writes every
// output this way, and the updater uses the same helper for its own outputs.
#ifndef QCPATCH_FILE_REPLACEMENT_H_
#define QCPATCH_FILE_REPLACEMENT_H_

#include <cstdint>
#include <string>

namespace qcpatch {

// When a committed file's content reaches the disk.
enum class Sync {
  kNow,       // synced before it takes the target's name
  kByCaller,  // left to the caller, who syncs it (or a whole batch of files,
              // or the file system) before anything relies on the name; for a
              // target that is itself a temporary name committed later
};

// A fresh file beside a target, for writing the target's new content. Every
// failing method sets *reason (when not null) to the system's reason.
class TemporaryFile {
 public:
  // What a symbolic link as target stands for.
  enum class Links {
    kFollow,   // the file it points to, which a commit replaces (the link stays)
    kReplace,  // the link itself, which a commit replaces by the file
  };

  TemporaryFile() = default;
  // Removes the file unless it was committed.
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates an empty file with a name of its own (O_EXCL) beside the target
  // (beside the file a followed link points to). A directory is refused
  // (EISDIR).
  bool Create(const std::string& target, std::string* reason, Links links = Links::kFollow);

  // The temporary file's name; empty before Create.
  const std::string& path() const { return path_; }

  // Appends size bytes at the file's descriptor.
  bool Write(const uint8_t* data, uint64_t size, std::string* reason);

  // Closes the descriptor, for writers that open path() by name themselves.
  bool Close(std::string* reason);

  // Gives the file the permission bits of an existing target (a replaced
  // executable stays one), syncs it (unless sync says the caller does) and
  // renames it over the target. On failure the file is removed and the
  // target left as it was.
  bool Commit(std::string* reason, Sync sync = Sync::kNow);

  // Removes the file now, unless it was committed.
  void Discard();

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes data to path through a TemporaryFile, so path never holds a partial
// file. On failure sets *reason (when not null) to the system's reason.
bool WriteFileReplacing(const char* path, const uint8_t* data, uint64_t size,
                        std::string* reason, Sync sync = Sync::kNow);

}  // namespace qcpatch

#endif  // QCPATCH_FILE_REPLACEMENT_H_
