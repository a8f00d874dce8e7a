#include "filesystemclock.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char FileSystemClock::StampName[] = "qc3_installed_clock";

bool FileSystemClock::read(const QString& dir, Reading* reading)
{
    if (dir.isEmpty() || !reading)
        return false;
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(StampName));
    // A stamp left by a run that died is only in the way; a new file is
    // stamped now, an old one would not be.
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        return false;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0600);
    if (fd < 0) {
        qWarning() << "Cannot read the file system's clock in" << dir << ":" << strerror(errno);
        return false;
    }
    struct stat status;
    const bool stamped = ::fstat(fd, &status) == 0;
    ::close(fd);
    ::unlink(path.constData());
    if (!stamped)
        return false;
    reading->nowNs = qint64(status.st_ctim.tv_sec) * 1000000000 + qint64(status.st_ctim.tv_nsec);
    reading->granularityNs =
        status.st_ctim.tv_nsec == 0 ? CoarseGranularityNs : DefaultGranularityNs;
    return true;
}
