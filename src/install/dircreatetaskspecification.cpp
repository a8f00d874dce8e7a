#include "dircreatetaskspecification.h"

#include "filesync.h"
#include "installjournal.h"
#include "rollback.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path,
                                                       RollbackDataList* rollbackList,
                                                       QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return createDir(path);
}

bool DirCreateTaskSpecification::createDir(const QString& dirPath)
{
    QString p = dirPath;
    // "a/b/" names the same directory as "a/b"; without this the last mkdir
    // would be asked for an empty name.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);

    const QFileInfo info(p);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(
            QStringLiteral("Could not create dir '%1' because it already exists and is not a dir")
                .arg(p));
        return false;
    }

    QDir parentDir = info.dir();
    if (parentDir.path() == QLatin1String(".") || info.isRoot()) {
        emit message(QStringLiteral("Could not create dir %1").arg(path));
        return false;
    }
    // The failing level has already said why.
    if (!parentDir.exists() && !createDir(parentDir.path()))
        return false;

    if (!parentDir.mkdir(info.fileName())) {
        emit message(QStringLiteral("unable to create dir %1").arg(p));
        return false;
    }
    // Files renamed into it later are durable only if it is.
    FileSync::directory(parentDir.path());
    InstallJournal::checkpoint("directory created");
    addRollback(RollbackData(DIR_CREATE, p));
    return true;
}
