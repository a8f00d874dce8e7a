/*
 * Fills FileKeys from fstatat; the path overloads funnel into at() with the current directory, and
 * any failure, other file kind or negative size returns false, leaving *keys untouched.
 */
#include "filekeys.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

qint64 nanoseconds(const struct timespec& time)
{
    // Seconds and nanoseconds joined into one count: 2 s and 5 ns give 2000000005.
    return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
}

} // namespace

bool FileKeys::of(const QString& path, FileKeys* keys, bool directoryAllowed)
{
    if (path.isEmpty())
        return false;
    return of(QFile::encodeName(path).constData(), keys, directoryAllowed);
}

bool FileKeys::of(const char* path, FileKeys* keys, bool directoryAllowed)
{
    return at(AT_FDCWD, path, keys, directoryAllowed);
}

bool FileKeys::at(int directory, const char* path, FileKeys* keys, bool directoryAllowed)
{
    if (!path || !*path || !keys)
        return false;
    struct stat status;
    // Flags 0, not AT_SYMLINK_NOFOLLOW, so a link yields its target's keys.
    if (::fstatat(directory, path, &status, 0) != 0)
        return false;
    const bool kindAllowed =
        S_ISREG(status.st_mode) || (directoryAllowed && S_ISDIR(status.st_mode));
    if (!kindAllowed || status.st_size < 0)
        return false;
    keys->size = quint64(status.st_size);
    keys->mtimeNs = nanoseconds(status.st_mtim);
    keys->ctimeNs = nanoseconds(status.st_ctim);
    keys->inode = quint64(status.st_ino);
    keys->device = quint64(status.st_dev);
    return true;
}
