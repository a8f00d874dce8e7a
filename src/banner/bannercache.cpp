/*
 * Keeps the last banner's image and click URL in two fixed files of the temporary directory. load
 * and store go through readPrivateFile and writePrivateFile, which open without following symbolic
 * links and then check the opened descriptor with fstat, so the checks apply to the file actually
 * read or written. The click URL is stored percent-encoded and is cut at its first zero byte when
 * decoded.
 */
#include "bannercache.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// O_NONBLOCK keeps a planted FIFO from blocking the open; it has no effect on
// regular files.
const int CommonOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool isOwnRegularFile(const struct stat &info)
{
    // Ownership is compared with the effective user, the one whose rights open the file.
    return S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

void logIgnored(const QString &path, const char *why)
{
    qDebug().noquote() << "Ignoring banner cache file" << path + ':' << why;
}

} // namespace

QString BannerCache::imagePath()
{
    return QDir::tempPath() + QStringLiteral("/quillcast_banner.jpg");
}

QString BannerCache::clickUrlPath()
{
    return QDir::tempPath() + QStringLiteral("/quillcast_banner.txt");
}

QByteArray BannerCache::encodeClickUrl(const QString &clickUrl)
{
    // Qt's default unreserved set is exactly letters, digits and "-._~".
    return clickUrl.toUtf8().toPercentEncoding();
}

QString BannerCache::decodeClickUrl(const QByteArray &encoded)
{
    QByteArray bytes = QByteArray::fromPercentEncoding(encoded);
    // Example: "ab%00cd" decodes to "ab".
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes);
}

bool BannerCache::load(QByteArray *image, QString *clickUrl)
{
    image->clear();
    clickUrl->clear();
    // The image is read whether or not the link file is readable; the result is true only when
    // both are non-empty.
    readPrivateFile(imagePath(), image);
    QByteArray encoded;
    if (readPrivateFile(clickUrlPath(), &encoded))
        *clickUrl = decodeClickUrl(encoded);
    return !image->isEmpty() && !clickUrl->isEmpty();
}

void BannerCache::store(const QImage &image, const QString &clickUrl)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    if (!writer.write(image))
        qDebug() << "Could not encode banner image:" << writer.errorString();
    else if (!writePrivateFile(imagePath(), jpeg))
        qDebug() << "Could not write banner image to" << imagePath();

    if (!writePrivateFile(clickUrlPath(), encodeClickUrl(clickUrl)))
        qDebug() << "Could not write banner link to" << clickUrlPath();
}

void BannerCache::remove()
{
    QFile::remove(imagePath());
    QFile::remove(clickUrlPath());
}

bool BannerCache::readPrivateFile(const QString &path, QByteArray *content)
{
    content->clear();
    const QByteArray nativePath = QFile::encodeName(path);
    // With O_NOFOLLOW, a symbolic link as the last component fails with ELOOP; other open errors,
    // such as a missing file, return false without a log line.
    const int fd = ::open(nativePath.constData(), O_RDONLY | CommonOpenFlags);
    if (fd < 0) {
        if (errno == ELOOP)
            logIgnored(path, "symbolic link");
        return false;
    }
    struct stat info;
    // fstat works on the descriptor rather than the path, so a file swapped in after the open
    // cannot be checked in place of the one that was opened.
    if (::fstat(fd, &info) != 0 || !isOwnRegularFile(info)) {
        logIgnored(path, "not a regular file of this user");
        ::close(fd);
        return false;
    }
    QByteArray data;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(chunk, int(n));
    }
    ::close(fd);
    *content = data;
    return true;
}

bool BannerCache::writePrivateFile(const QString &path, const QByteArray &content)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // Without O_TRUNC, an existing file is emptied only after the checks below pass, so a refused
    // file keeps its content; mode 0600 applies only when the file is created.
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | CommonOpenFlags, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            logIgnored(path, "symbolic link");
        return false;
    }
    struct stat info;
    // A second hard link could make the write land in a file outside the cache.
    if (::fstat(fd, &info) != 0 || !isOwnRegularFile(info) || info.st_nlink != 1) {
        logIgnored(path, "not a private regular file of this user");
        ::close(fd);
        return false;
    }
    bool ok = ::ftruncate(fd, 0) == 0;
    const char *data = content.constData();
    qint64 left = content.size();
    // write may write less than asked, so the loop continues from where it stopped.
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
    // A failing close counts as a failed write.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}
