/*
 * Picks one of three removal helpers from what the path is and whether recursion was asked for.
 * Each helper logs its attempt and reports only successes. A journal checkpoint follows every
 * attempt, whether it failed or not.
 */
#include "filedeletion.h"

#include "installjournal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace FileDeletion {

namespace {

bool removeRecursively(const QString& path, const Reporter& reporter)
{
    const bool ok = QDir(path).removeRecursively();
    qDebug() << "Recursively deleted directory" << path << ok;
    if (ok)
        report(reporter, QStringLiteral("Recursively deleted directory '%1'").arg(path));
    return ok;
}

bool removeDirectory(const QString& path, const Reporter& reporter)
{
    // Like rmpath: parents left empty by the removal go as well.
    const bool ok = QDir().rmpath(path);
    qDebug() << "Deleted directory" << path << ok;
    if (ok)
        report(reporter, QStringLiteral("Deleted directory '%1'").arg(path));
    return ok;
}

bool removeFile(const QString& path, const Reporter& reporter)
{
    const bool ok = QFile::remove(path);
    qDebug() << "Deleted file" << path << ok;
    if (ok)
        report(reporter, QStringLiteral("Deleted file '%1'").arg(path));
    return ok;
}

} // namespace

bool remove(const QString& path, bool recursive, const Reporter& reporter)
{
    // An empty path fails before anything is touched and before the checkpoint.
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // A symlink to a directory counts as a file here, so removeFile unlinks the link itself and
    // leaves its target untouched.
    const bool isDirectory = info.isDir() && !info.isSymLink();
    bool result;
    if (isDirectory && recursive)
        result = removeRecursively(path, reporter);
    else if (isDirectory)
        result = removeDirectory(path, reporter);
    else
        result = removeFile(path, reporter);
    InstallJournal::checkpoint("deleted");
    return result;
}

} // namespace FileDeletion
