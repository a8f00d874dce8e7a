#include "rollback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QtGlobal>

RollbackData::RollbackData(RollbackOperation op, const QString& oldName, const QString& newName)
    : path(newName), oldPath(oldName), op(op)
{
    Q_ASSERT(op == ::FILE_RENAME);
}

RollbackData::RollbackData(RollbackOperation op, const QString& path) : path(path), op(op)
{
    Q_ASSERT(op == ::FILE_CREATE || op == ::DIR_CREATE);
}

bool RollbackData::rollback(QObject* reporter) const
{
    switch (op) {
    case ::FILE_CREATE:
        if (QFile::remove(path))
            return true;
        message(reporter, QStringLiteral("warning: rollback create file %1 failed").arg(path));
        return false;
    case ::FILE_RENAME:
        if (QFile::rename(path, oldPath))
            return true;
        message(reporter,
                QStringLiteral("warning: rollback rename %1 to %2 failed").arg(oldPath, path));
        return false;
    case ::DIR_CREATE: {
        // A plain rmdir: a directory that still holds anything stays.
        const QFileInfo info(path);
        if (info.dir().rmdir(info.fileName()))
            return true;
        message(reporter, QStringLiteral("warning: rollback create dir %1 failed").arg(path));
        return false;
    }
    }
    return false;
}

void RollbackData::message(QObject* reporter, const QString& text)
{
    if (!reporter)
        return;
    // Looked up first so that a reporter without the method does not make the
    // meta-object system print a warning of its own.
    if (reporter->metaObject()->indexOfMethod("message(QString)") < 0) {
        qDebug("Warning: message signal was not found in RollbackData::message");
        return;
    }
    QMetaObject::invokeMethod(reporter, "message", Qt::AutoConnection, Q_ARG(QString, text));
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

bool RollbackDataList::rollback(QObject* reporter)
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
