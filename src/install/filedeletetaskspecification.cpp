#include "filedeletetaskspecification.h"

#include "filesync.h"
#include "installjournal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool failOnError, const QString& path,
                                                         bool recursive, QObject* parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight),
      failOnError(failOnError),
      recursive(recursive)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(path);
    // A link to a directory is removed as a link: following it would empty a
    // directory outside the installation.
    const bool isDirectory = info.isDir() && !info.isSymLink();
    bool result;
    if (isDirectory && recursive)
        result = deleteRecursively();
    else if (isDirectory)
        result = deleteDirectory();
    else
        result = deleteFile();
    InstallJournal::checkpoint("deleted");
    return result;
}

bool FileDeleteTaskSpecification::deleteRecursively()
{
    const bool ok = QDir(path).removeRecursively();
    qDebug() << "Recursively deleted directory" << path << ok;
    if (ok)
        emit message(QStringLiteral("Recursively deleted directory '%1'").arg(path));
    if (ok || !failOnError)
        return true;
    return failed();
}

bool FileDeleteTaskSpecification::deleteDirectory()
{
    // Like rmpath: parents left empty by the removal go as well.
    const bool ok = QDir().rmpath(path);
    qDebug() << "Deleted directory" << path << ok;
    if (ok) {
        emit message(QStringLiteral("Deleted directory '%1'").arg(path));
        return true;
    }
    return failOnError ? failed() : true;
}

bool FileDeleteTaskSpecification::deleteFile()
{
    // A missing path ends up here and fails like any other removal.
    const bool ok = QFile::remove(path);
    qDebug() << "Deleted file" << path << ok;
    if (ok) {
        emit message(QStringLiteral("Deleted file '%1'").arg(path));
        return true;
    }
    return failOnError ? failed() : true;
}

bool FileDeleteTaskSpecification::failed()
{
    emit message(QStringLiteral("Could not delete '%1'").arg(path));
    return false;
}
