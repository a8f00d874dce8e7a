/*
 * Configures a task that runs one file operation on a worker and keeps the paths it will use. When
 * the worker reports, a failure sends the configured message, and a success records the target
 * path as created in the rollback list. The base class then ends the task. The two-path
 * constructor passes an empty second path.
 */
#include "slowfileopspecification.h"

#include "rollback.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureMessage,
                                                 RollbackDataList* rollbackList,
                                                 const QString& sourcePath,
                                                 const QString& targetPath, QObject* parent,
                                                 qreal weight)
    : SlowFileOpSpecification(failureMessage, rollbackList, sourcePath, QString(), targetPath,
                              parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureMessage,
                                                 RollbackDataList* rollbackList,
                                                 const QString& sourcePath,
                                                 const QString& secondPath,
                                                 const QString& targetPath, QObject* parent,
                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight),
      rollbackList(rollbackList),
      sourcePath(sourcePath),
      secondPath(secondPath),
      targetPath(targetPath),
      failureMessage(failureMessage)
{
}

void SlowFileOpSpecification::onRunResult(bool res)
{
    // Both the message and the rollback entry come before the base call that ends the task. A null
    // rollbackList records nothing.
    if (!res)
        emit message(failureMessage);
    else if (rollbackList)
        rollbackList->append(RollbackData(FILE_CREATE, targetPath));
    ASyncTaskSpecification::onRunResult(res);
}
