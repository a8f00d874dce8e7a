#ifndef ROLLBACK_H
#define ROLLBACK_H

#include "reporter.h"

#include <QList>
#include <QString>

// What a journal entry undoes.
enum RollbackOperation {
    FILE_RENAME = 0,
    FILE_CREATE = 1,
    DIR_CREATE = 2
};

// One change to the installation that an undo can reverse.
class RollbackData
{
public:
    static constexpr RollbackOperation FILE_RENAME = ::FILE_RENAME;
    static constexpr RollbackOperation FILE_CREATE = ::FILE_CREATE;
    static constexpr RollbackOperation DIR_CREATE = ::DIR_CREATE;

    // FILE_RENAME only.
    RollbackData(RollbackOperation op, const QString& oldName, const QString& newName);
    // FILE_CREATE and DIR_CREATE only.
    RollbackData(RollbackOperation op, const QString& path);

    // Undoes this entry; warnings go to the reporter.
    bool rollback(const Reporter& reporter) const;

    QString path;
    QString oldPath;
    int op;
};

// The journal of one installation, in the order the changes were made.
class RollbackDataList : public QList<RollbackData>
{
public:
    RollbackDataList& operator<<(const RollbackData& entry);
    RollbackDataList& operator+=(const RollbackDataList& other);

    // Undoes every entry, newest first, and leaves the list empty. True only if
    // every undo succeeded; a failed undo does not stop the others.
    bool rollback(const Reporter& reporter);
};

#endif // ROLLBACK_H
