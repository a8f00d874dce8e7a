#include "downloaddirectory.h"
#include "systemerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void setText(QString* out, const QString& text)
{
    if (out)
        *out = text;
}

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

// Whether parent is the temporary directory, written either way: the
// temporary directory may be reached through a link (/tmp -> /private/tmp).
bool isTemporaryDirectory(const QString& parent, const QString& tempPath)
{
    const QString cleanTemp = cleanAbsolute(tempPath);
    if (parent == cleanTemp)
        return true;
    const QString canonicalParent = QFileInfo(parent).canonicalFilePath();
    return !canonicalParent.isEmpty() && canonicalParent == QFileInfo(cleanTemp).canonicalFilePath();
}

// Another user may rename entries of a directory they can write to, unless its
// sticky bit restricts that to each entry's owner.
bool othersCanReplaceEntries(const struct stat& st)
{
    const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool ownedByUs = st.st_uid == ::geteuid() || st.st_uid == 0;
    if (!ownedByUs)
        return true;
    return writableByOthers && (st.st_mode & S_ISVTX) == 0;
}

} // namespace

QString DownloadDirectory::namePrefix()
{
    return QStringLiteral("quillcast_temp_");
}

QString DownloadDirectory::create(const QString& tempPath, QString* error)
{
    if (tempPath.isEmpty()) {
        setText(error, QStringLiteral("no temporary directory"));
        return QString();
    }
    QByteArray pattern = QFile::encodeName(cleanAbsolute(tempPath) + QLatin1Char('/') + namePrefix())
            + "XXXXXX";
    // mkdtemp picks a random name, creates it with mode 0700 and never reuses
    // an existing entry, so names taken by others cannot stop an update.
    if (!::mkdtemp(pattern.data())) {
        setText(error, systemErrorText());
        return QString();
    }
    return QFile::decodeName(pattern);
}

bool DownloadDirectory::isSafe(const QString& dir, const QString& tempPath, QString* reason)
{
    if (dir.isEmpty() || tempPath.isEmpty()) {
        setText(reason, QStringLiteral("no directory"));
        return false;
    }
    static const QRegularExpression namePattern(
            QStringLiteral("^quillcast_temp_[A-Za-z0-9]+$"));
    const QString path = cleanAbsolute(dir);
    const QFileInfo info(path);
    if (!namePattern.match(info.fileName()).hasMatch()) {
        setText(reason, QStringLiteral("not a download directory name"));
        return false;
    }
    const QString parent = QDir::cleanPath(info.absolutePath());
    if (!isTemporaryDirectory(parent, tempPath)) {
        setText(reason, QStringLiteral("not directly in the temporary directory"));
        return false;
    }

    struct stat parentStat;
    if (::stat(QFile::encodeName(parent).constData(), &parentStat) != 0
            || othersCanReplaceEntries(parentStat)) {
        setText(reason, QStringLiteral("the temporary directory lets others replace it"));
        return false;
    }

    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        setText(reason, systemErrorText());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        setText(reason, QStringLiteral("not a directory"));
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        setText(reason, QStringLiteral("owned by another user"));
        return false;
    }
    if ((st.st_mode & 07777) != S_IRWXU) {
        setText(reason, QStringLiteral("mode %1, not 0700").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
        return false;
    }
    return true;
}
