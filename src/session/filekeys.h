#ifndef FILEKEYS_H
#define FILEKEYS_H

#include <QString>
#include <QtGlobal>

// What stat() tells of a file that any write, rename or copy changes: its
// size, modification and change times in nanoseconds, inode and device. The
// change time cannot be set back by a program, so a file whose keys are all
// the same has not been written since, unless within the same tick of the
// file system's clock (see DigestRecord for how that case is excluded).
class FileKeys
{
public:
    quint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;

    // The keys of path, following links as a read of it does; false when it
    // cannot be stat'ed or is no regular file (or directory, when allowed).
    static bool of(const QString& path, FileKeys* keys, bool directoryAllowed = false);
    // The same for a path already in the file system's encoding.
    static bool of(const char* path, FileKeys* keys, bool directoryAllowed = false);
    // The same for a path relative to an open directory: many files of one
    // directory are looked at without walking its path for each.
    static bool at(int directory, const char* path, FileKeys* keys,
                   bool directoryAllowed = false);

    bool operator==(const FileKeys& other) const
    {
        return size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs &&
               inode == other.inode && device == other.device;
    }
    bool operator!=(const FileKeys& other) const { return !(*this == other); }
};

#endif // FILEKEYS_H
