/*
 * Copies a regular file to a new path on a worker thread with POSIX calls. It copies the content
 * in 256 KiB blocks, then the source's permission bits, then calls fsync, and it deletes the new
 * file again on any failure.
 */
#include "filecopytaskspecification.h"

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t COPY_BLOCK = 256 * 1024;

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // Interrupted by a signal before anything was written: try again.
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool copyContent(int from, int to)
{
    std::unique_ptr<char[]> buffer(new char[COPY_BLOCK]);
    for (;;) {
        const ssize_t n = ::read(from, buffer.get(), COPY_BLOCK);
        // Interrupted reads are retried; a count of 0 is end of file and ends the copy with
        // success.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(to, buffer.get(), size_t(n)))
            return false;
    }
}

} // namespace

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollbackList,
                                                     const QString& sourcePath,
                                                     const QString& targetPath,
                                                     QObject* parent, qreal weight)
    : SlowFileOpTaskSpecification(
          QStringLiteral("Could not copy '%1' to '%2'").arg(sourcePath).arg(targetPath),
          rollbackList, sourcePath, targetPath, parent, weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(sourcePath, targetPath);
}

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& targetPath)
    : SlowFileOpFunc(sourcePath, targetPath)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << sourcePath << targetPath;
    return copyFile(sourcePath, targetPath);
}

bool FileCopyFunc::copyFile(const QString& sourcePath, const QString& targetPath)
{
    if (sourcePath.isEmpty() || targetPath.isEmpty())
        return false;
    const QByteArray source = sourcePath.toUtf8();
    const QByteArray target = targetPath.toUtf8();
    const int from = ::open(source.constData(), O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return false;
    struct stat info;
    // fstat on the open descriptor checks the file actually opened; directories, devices and pipes
    // are refused.
    if (::fstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(from);
        return false;
    }
    // O_EXCL: an existing target, installed file or link, is never written
    // through. The copy is written under its own name (a temporary name
    // elsewhere would be a leftover no journal knows of).
    const int to = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
        qDebug() << "copy: cannot create" << targetPath << std::strerror(errno);
        ::close(from);
        return false;
    }
    // The mode copied includes the set-id and sticky bits (07777), and fsync puts the content on
    // disk before any later rename of the file.
    bool ok = copyContent(from, to) && ::fchmod(to, info.st_mode & 07777) == 0 &&
              ::fsync(to) == 0;
    if (!ok)
        qDebug() << "copy:" << sourcePath << "->" << targetPath << "failed:" << std::strerror(errno);
    if (::close(to) != 0)
        ok = false;
    ::close(from);
    // This is reached only after this call created the target with O_EXCL, so unlink removes
    // nothing that existed before.
    if (!ok)
        ::unlink(target.constData());
    return ok;
}
