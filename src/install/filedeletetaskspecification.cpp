/*
 * Wraps FileDeletion::remove as a fast file task with no rollback list, since deletions are never
 * journalled.
 */
#include "filedeletetaskspecification.h"

#include "filedeletion.h"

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
    // A failed deletion is reported and returned only when failOnError is set; otherwise it passes
    // silently as success.
    if (FileDeletion::remove(path, recursive, messageReporter()) || !failOnError)
        return true;
    emit message(QStringLiteral("Could not delete '%1'").arg(path));
    return false;
}
