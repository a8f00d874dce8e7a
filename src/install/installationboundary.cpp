/*
 * Checks that each path an install run will write or delete lies under the installation directory
 * without passing through a link that leads out of it. The root is resolved once and opened as a
 * descriptor. Each path's parent directories are then opened one component at a time, relative to
 * the previous descriptor and with O_PATH, so what is checked is what is walked. A link is
 * followed only when the effective user owns it and its target directory is owned by that user and
 * is neither group- nor world-writable. A missing component ends a walk as inside, and a refusal
 * carries a translated reason.
 */
#include "installationboundary.h"

#include "systemerror.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Result = InstallationBoundary::Result;

// Directories are only walked, never read: O_PATH needs no read permission.
constexpr int DirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

Result refused(const QString& reason)
{
    return {false, reason};
}

QString linkTarget(int dirFd, const QByteArray& name)
{
    // readlinkat adds no terminating zero and silently cuts a longer target, so only the returned
    // length is decoded.
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlinkat(dirFd, name.constData(), buffer.data(), buffer.size());
    // The target is only shown in a reason, so an unreadable link becomes '?' rather than an
    // error.
    if (length < 0)
        return QStringLiteral("?");
    return QFile::decodeName(buffer.left(int(length)));
}

// A link that cannot be followed into a directory: errno of the open.
QString unusableLink(const QString& shown, const QString& target, int error)
{
    // ENOTDIR and ENOENT get reasons of their own; any other errno is spelled out by
    // systemErrorText.
    if (error == ENOTDIR)
        return QObject::tr("The installation's directory '%1' is a link to '%2', which is not "
                           "a directory; nothing was changed")
            .arg(shown, target);
    if (error == ENOENT)
        return QObject::tr("The installation's directory '%1' is a link to '%2', which does not "
                           "exist; nothing was changed")
            .arg(shown, target);
    return QObject::tr("The installation's directory '%1' is a link to '%2', which cannot be "
                       "opened: %3; nothing was changed")
        .arg(shown, target, systemErrorText(error));
}

bool othersMayChange(const struct stat& st)
{
    // True for another owner or for a group or world write bit. Mode 0775 has S_IWGRP set, so such
    // a directory counts as changeable.
    return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Opens the directory a link in dirFd names, when the link may be followed.
// shown: the link's path inside the installation, for the reason.
int openLinkedDirectory(int dirFd, const QByteArray& name, const struct stat& linkStat,
                        const QString& shown, Result* result)
{
    const QString target = linkTarget(dirFd, name);
    // Who owns the link may replace it with one to anywhere.
    if (linkStat.st_uid != ::geteuid()) {
        *result = refused(QObject::tr("The installation's directory '%1' is a link to '%2', which "
                                      "another user could change; nothing was changed")
                              .arg(shown, target));
        return -1;
    }
    // There is no O_NOFOLLOW here, so the link is followed. O_DIRECTORY makes a target that is not
    // a directory fail with ENOTDIR.
    const int fd = ::openat(dirFd, name.constData(), DirectoryFlags);
    if (fd < 0) {
        const int error = errno;
        *result = refused(unusableLink(shown, target, error));
        return -1;
    }
    struct stat targetStat;
    // The target directory must be as private as the link: owned by this user and writable by no
    // one else.
    if (::fstat(fd, &targetStat) != 0 || othersMayChange(targetStat)) {
        ::close(fd);
        *result = refused(QObject::tr("The installation's directory '%1' is a link to '%2', which "
                                      "another user could change; nothing was changed")
                              .arg(shown, target));
        return -1;
    }
    return fd;
}

// The next directory down from dirFd, or -1: with result still inside when
// the component does not exist, refused otherwise.
int openComponent(int dirFd, const QByteArray& name, const QString& shown, Result* result)
{
    struct stat st;
    // AT_SYMLINK_NOFOLLOW reports the link itself rather than what it names. ENOENT leaves result
    // untouched, so a walk that reaches a missing directory ends as inside, like a missing root in
    // check.
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error != ENOENT)
            *result = refused(QObject::tr("Could not check the installation's directory '%1': %2; "
                                          "nothing was changed")
                                  .arg(shown, systemErrorText(error)));
        return -1;
    }
    if (S_ISLNK(st.st_mode))
        return openLinkedDirectory(dirFd, name, st, shown, result);
    if (!S_ISDIR(st.st_mode)) {
        *result = refused(
            QObject::tr("The installation's '%1' is not a directory; nothing was changed")
                .arg(shown));
        return -1;
    }
    // Changed into a link since fstatat: refused like any other failure here.
    const int fd = ::openat(dirFd, name.constData(), DirectoryFlags | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        *result = refused(QObject::tr("Could not check the installation's directory '%1': %2; "
                                      "nothing was changed")
                              .arg(shown, systemErrorText(error)));
    }
    return fd;
}

Result checkPath(int rootFd, const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return refused(
            QObject::tr("The path '%1' is not inside the installation; nothing was changed")
                .arg(path));
    // Empty parts and '.' are dropped, so 'lib//x/./file.so' becomes lib, x, file.so. Any '..' is
    // refused before anything is opened.
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    if (parts.contains(QStringLiteral("..")))
        return refused(QObject::tr("The path '%1' leaves the installation; nothing was changed")
                           .arg(path));
    // The last part is the file itself, and only its directories are walked: 'lib/x/file.so'
    // checks lib and lib/x.
    if (!parts.isEmpty())
        parts.removeLast();

    // The walk starts from a copy, so the loop can close each descriptor it leaves while rootFd
    // stays open for the next path.
    int dirFd = ::dup(rootFd);
    if (dirFd < 0) {
        const int error = errno;
        return refused(QObject::tr("Could not check the installation: %1; nothing was changed")
                           .arg(systemErrorText(error)));
    }
    Result result{true, QString()};
    QString shown;
    for (const QString& part : qAsConst(parts)) {
        shown += (shown.isEmpty() ? QString() : QStringLiteral("/")) + part;
        const int next = openComponent(dirFd, QFile::encodeName(part), shown, &result);
        ::close(dirFd);
        dirFd = next;
        if (dirFd < 0)
            return result;
    }
    ::close(dirFd);
    return result;
}

} // namespace

InstallationBoundary::Result InstallationBoundary::check(const QString& installDir,
                                                         const QStringList& paths)
{
    if (installDir.isEmpty())
        return refused(QObject::tr("No installation directory is set; nothing was changed"));
    // The directory itself may be reached through links; resolved once, so
    // every path below is walked from the same directory.
    const QString root = QFileInfo(installDir).canonicalFilePath();
    if (root.isEmpty())
        return {true, QString()};  // not there yet: everything in it is new
    const int rootFd = ::open(QFile::encodeName(root).constData(), DirectoryFlags);
    if (rootFd < 0) {
        const int error = errno;
        return refused(QObject::tr("Could not open the installation directory '%1': %2; "
                                   "nothing was changed")
                           .arg(root, systemErrorText(error)));
    }
    Result result{true, QString()};
    // The first refused path ends the check and becomes the result; an empty list counts as
    // inside.
    for (const QString& path : paths) {
        result = checkPath(rootFd, path);
        if (!result.inside)
            break;
    }
    ::close(rootFd);
    return result;
}
