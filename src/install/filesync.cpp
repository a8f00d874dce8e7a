#include "filesync.h"

#include <QDebug>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens path with flags and hands the descriptor to sync (fsync or syncfs),
// named in the log line of a failure.
bool syncPath(const QString& path, int flags, int (*sync)(int), const char* syncName)
{
    if (path.isEmpty())
        return false;
    const QByteArray name = path.toUtf8();
    const int fd = ::open(name.constData(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qDebug() << "FileSync: cannot open" << path << std::strerror(errno);
        return false;
    }
    bool ok = sync(fd) == 0;
    if (!ok)
        qDebug() << "FileSync:" << syncName << "failed for" << path << std::strerror(errno);
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

} // namespace

bool FileSync::file(const QString& path)
{
    // Only what was written is synced, never what a link in its place names.
    return syncPath(path, O_NOFOLLOW, ::fsync, "fsync");
}

bool FileSync::directory(const QString& path)
{
    // Followed: an installation may well live behind a linked directory.
    return syncPath(path, O_DIRECTORY, ::fsync, "fsync");
}

bool FileSync::fileSystemOf(const QString& path)
{
    return syncPath(path, 0, ::syncfs, "syncfs");
}

bool FileSync::fileSystemsOf(const QSet<QString>& directories)
{
    bool ok = true;
    QSet<quint64> synced;
    for (const QString& dir : directories) {
        struct stat info;
        if (::stat(dir.toUtf8().constData(), &info) != 0) {
            qDebug() << "FileSync: cannot stat" << dir << std::strerror(errno);
            ok = false;
            continue;
        }
        if (synced.contains(quint64(info.st_dev)))
            continue;
        synced.insert(quint64(info.st_dev));
        if (!fileSystemOf(dir))
            ok = false;
    }
    return ok;
}

bool FileSync::parentOf(const QString& path)
{
    if (path.isEmpty())
        return false;
    return directory(QFileInfo(path).absolutePath());
}
