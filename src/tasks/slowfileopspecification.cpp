/*
 * Runs a file operation through a SlowFileOpFunc worker and turns its outcome into a message or a
 * journal entry on the main thread. The worker's failedBecause() reason is kept by
 * onFailedBecause(), and onRunResult() joins it to the fixed failure message or, on success,
 * journals the target as created before the base handling runs.
 */
#include "slowfileopspecification.h"

#include "rollback.h"
#include "slowfileopfunc.h"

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

void SlowFileOpSpecification::connectFunc(ASyncFunc* func)
{
    ASyncTaskSpecification::connectFunc(func);
    // Cleared for each new worker, so a reason from an earlier run never labels a later failure.
    failureReason.clear();
    // Queued like the result, and emitted before it, so it arrives first.
    if (auto* fileFunc = qobject_cast<SlowFileOpFunc*>(func))
        connect(fileFunc, &SlowFileOpFunc::failedBecause, this,
                &SlowFileOpSpecification::onFailedBecause, Qt::QueuedConnection);
}

void SlowFileOpSpecification::onFailedBecause(const QString& reason)
{
    failureReason = reason;
}

void SlowFileOpSpecification::onRunResult(bool res)
{
    // For example, failureMessage "copy failed" with the reason "disk full" gives "copy failed:
    // disk full"; without a reason the message is just "copy failed".
    if (!res)
        emit message(failureReason.isEmpty() ? failureMessage
                                             : failureMessage + QStringLiteral(": ") + failureReason);
    else if (rollbackList)
        rollbackList->append(RollbackData(FILE_CREATE, targetPath));
    ASyncTaskSpecification::onRunResult(res);
}
