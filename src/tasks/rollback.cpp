/*
 * Records file changes as journal entries and undoes them: each RollbackData reverses one create
 * or rename, and RollbackDataList undoes the journal newest first, so a file created inside a
 * created directory is removed before the rmdir that needs the directory empty.
 */
#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

RollbackData::RollbackData(RollbackOperation op, const QString& oldName, const QString& newName)
    : path(newName), oldPath(oldName), op(op)
{
    // Only a rename keeps both names: path is the new name, oldPath the one to restore.
    Q_ASSERT(op == ::FILE_RENAME);
}

RollbackData::RollbackData(RollbackOperation op, const QString& path) : path(path), op(op)
{
    Q_ASSERT(op == ::FILE_CREATE || op == ::DIR_CREATE);
}

bool RollbackData::rollback(const Reporter& reporter) const
{
    switch (op) {
    case ::FILE_CREATE:
        if (QFile::remove(path))
            return true;
        report(reporter, QStringLiteral("warning: rollback create file %1 failed").arg(path));
        return false;
    case ::FILE_RENAME:
        // The undo moves the file from its new name back to its old one.
        if (QFile::rename(path, oldPath))
            return true;
        report(reporter,
                QStringLiteral("warning: rollback rename %1 to %2 failed").arg(oldPath, path));
        return false;
    case ::DIR_CREATE: {
        // A plain rmdir: a directory that still holds anything stays.
        const QFileInfo info(path);
        // Removes the last path component through its parent, so for "a/b" the entry b is removed
        // from a.
        if (info.dir().rmdir(info.fileName()))
            return true;
        report(reporter, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
        return false;
    }
    }
    // Reached only for an op value outside the three kinds, since op is a plain int.
    return false;
}

RollbackDataList& RollbackDataList::operator<<(const RollbackData& entry)
{
    append(entry);
    return *this;
}

RollbackDataList& RollbackDataList::operator+=(const RollbackDataList& other)
{
    append(other);
    return *this;
}

bool RollbackDataList::rollback(const Reporter& reporter)
{
    bool result = true;
    while (!isEmpty()) {
        // Taken out before it is undone, so the list is empty whatever happens.
        const RollbackData entry = takeLast();
        if (!entry.rollback(reporter))
            result = false;
    }
    return result;
}
