/*
 * These tests drive TemporaryFile through Create, then Write or Close, then Commit, and use the
 * directory and stat helpers here to check three things: the target changes only at the commit, it
 * ends with the expected content, mode and link state, and no temporary entry is left in the
 * directory, whether the object was committed or destroyed uncommitted. Failed Create calls must
 * report the system's error text and leave no path. A write to WriteFileReplacing that a file size
 * limit cuts short, run in a forked child, must leave the old content under the name.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <qcpatch/file_replacement.h>

#include "test_files.h"

namespace qcpatch {
namespace {

using qc3test::ReadText;
using qc3test::TempDir;
using qc3test::WriteText;

// Lists a directory's names without "." and ".."; a directory that cannot be opened gives an empty
// set.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// stat follows links, so this is the mode of the file a link leads to, including setuid, setgid
// and sticky bits; 0 when nothing is there.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// lstat does not follow the link, so a link counts even when what it points to is missing.
bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Where the target name leads and what a commit must do with it.
TEST(TemporaryFileTest, CommitReplacesWhatTheTargetStandsFor) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;  // makes "target" (and what it points to)
    TemporaryFile::Links links;
    const char* target_after;   // content read through "target"
    bool target_is_link;        // "target" still a link
    const char* pointee_after;  // content of "pointee"; null: there is none
    mode_t mode_after;          // of the file "target" leads to
  };
  // A newly made file is expected to get 0666 & ~0022, that is 0644, under the umask set below.
  const Case cases[] = {
      {"no target yet", [](const TempDir&) {}, TemporaryFile::Links::kFollow, "new", false,
       nullptr, 0666 & ~0022},
      {"executable target keeps its mode",
       [](const TempDir& d) {
         WriteText(d.Path("target"), "old");
         chmod(d.Path("target").c_str(), 0750);
       },
       TemporaryFile::Links::kFollow, "new", false, nullptr, 0750},
      {"followed link: the file it points to is replaced",
       [](const TempDir& d) {
         WriteText(d.Path("pointee"), "old");
         chmod(d.Path("pointee").c_str(), 0700);
         symlink("pointee", d.Path("target").c_str());
       },
       TemporaryFile::Links::kFollow, "new", true, "new", 0700},
      {"replaced link: the link gives way, the file it pointed to stays",
       [](const TempDir& d) {
         WriteText(d.Path("pointee"), "old");
         symlink("pointee", d.Path("target").c_str());
       },
       TemporaryFile::Links::kReplace, "new", false, "old", 0666 & ~0022},
  };
  // Fixes the umask so the expected modes for new files do not depend on the runner's umask; the
  // old mask is put back after the loop.
  const mode_t mask = umask(0022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory so no case sees another's files.
    TempDir dir("file_replacement_test");
    c.prepare(dir);
    // This snapshot decides whether there is old content to check and which names may remain after
    // the commit.
    const std::set<std::string> before = Entries(dir.path());
    std::string reason;
    {
      TemporaryFile file;
      ASSERT_TRUE(file.Create(dir.Path("target"), &reason, c.links)) << reason;
      // Until the commit the target shows nothing of the new content.
      ASSERT_TRUE(file.Write(Bytes("new"), 3, &reason)) << reason;
      // When target is a followed link, this read goes through it to the pointee's old content.
      if (!before.empty()) {
        EXPECT_EQ(ReadText(dir.Path("target")), "old");
      }
      ASSERT_TRUE(file.Commit(&reason)) << reason;
    }
    EXPECT_EQ(ReadText(dir.Path("target")), c.target_after);
    EXPECT_EQ(IsLink(dir.Path("target")), c.target_is_link);
    if (c.pointee_after != nullptr) {
      EXPECT_EQ(ReadText(dir.Path("pointee")), c.pointee_after);
    }
    // Through a followed link this is the pointee's mode, 0700 in that case, not the link's own.
    EXPECT_EQ(ModeOf(dir.Path("target")), c.mode_after);
    // No temporary file is left beside it.
    std::set<std::string> expected = before;
    // Only the no-target case adds a name; in the others "target" was already in the snapshot.
    expected.insert("target");
    EXPECT_EQ(Entries(dir.path()), expected);
  }
  umask(mask);
}

TEST(TemporaryFileTest, UncommittedFileLeavesNothingAndTheTargetAsItWas) {
  TempDir dir("file_replacement_test");
  WriteText(dir.Path("target"), "old");
  std::string reason;
  {
    TemporaryFile file;
    ASSERT_TRUE(file.Create(dir.Path("target"), &reason)) << reason;
    ASSERT_TRUE(file.Write(Bytes("partial"), 7, &reason)) << reason;
  }
  // Destroying the object without Commit must leave the old content and remove the partial
  // temporary file.
  EXPECT_EQ(ReadText(dir.Path("target")), "old");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target"});
}

// Writers that open the file by name (zlib, another library) close it first;
// the commit still syncs and renames what they wrote.
TEST(TemporaryFileTest, FileWrittenByNameIsCommitted) {
  TempDir dir("file_replacement_test");
  std::string reason;
  TemporaryFile file;
  ASSERT_TRUE(file.Create(dir.Path("target"), &reason)) << reason;
  // After Close the temporary path stays valid, so another writer can fill it by name before
  // Commit.
  ASSERT_TRUE(file.Close(&reason)) << reason;
  WriteText(file.path(), "written by name");
  ASSERT_TRUE(file.Commit(&reason)) << reason;
  EXPECT_EQ(ReadText(dir.Path("target")), "written by name");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target"});
}

TEST(TemporaryFileTest, RefusalsSayWhy) {
  TempDir dir("file_replacement_test");
  mkdir(dir.Path("directory").c_str(), 0755);
  struct Case {
    const char* name;
    std::string target;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory", dir.Path("directory"), "Is a directory"},
      {"no name", "", "Invalid argument"},
      {"a folder that does not exist", dir.Path("missing/target"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFile file;
    std::string reason;
    EXPECT_FALSE(file.Create(c.target, &reason));
    EXPECT_EQ(reason, c.reason);
    // A refused Create leaves no temporary path to write to or clean up.
    EXPECT_TRUE(file.path().empty());
  }
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"directory"});
}

// A write that stops half-way (a full disk; here a file size limit) must
// leave the old content under the name, and no partial file beside it.
TEST(WriteFileReplacingTest, WriteCutShortLeavesTheTargetAsItWas) {
  TempDir dir("file_replacement_test");
  WriteText(dir.Path("target"), "old");
  const std::string content(64 * 1024, 'x');
  // The file size limit and the ignored signal are set only in the child, so the parent can still
  // read and check the directory.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte limit is far below the 64 KiB content, so the write stops part way.
    const rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string reason;
    const bool written =
        WriteFileReplacing(dir.Path("target").c_str(), Bytes(content), content.size(), &reason);
    // The child reports through its exit code alone, 0 only when the write failed with the file
    // size error; _exit skips the test framework's teardown in the child.
    _exit(!written && reason == "File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail so";
  EXPECT_EQ(ReadText(dir.Path("target")), "old");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target"});
}

}  // namespace
}  // namespace qcpatch
