/*
 * Renames oldName to the task's path, first creating the target's immediate parent directory if it
 * is missing. It then syncs both parent directories and records a FILE_RENAME rollback entry, so
 * an undo can reverse the rename.
 */
#include "filerenametaskspecification.h"

#include "filesync.h"
#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& oldName,
                                                         const QString& newName,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(newName, rollbackList, parent, weight), oldName(oldName)
{
}

bool FileRenameTaskSpecification::doOp()
{
    // One level only; if it cannot be made, the rename below says so.
    const QString targetDir = QFileInfo(path).absolutePath();
    if (!QDir(targetDir).exists())
        QDir().mkdir(targetDir);

    if (!QFile::rename(oldName, path)) {
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(oldName, path));
        return false;
    }
    // Both directories are synced because the name leaves one and enters the other. The rollback
    // entry is recorded only after the rename has succeeded.
    FileSync::parentOf(oldName);
    FileSync::parentOf(path);
    addRollback(RollbackData(FILE_RENAME, oldName, path));
    return true;
}
