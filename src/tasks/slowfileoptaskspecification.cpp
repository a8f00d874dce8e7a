/*
 * Turns the result of a SlowFileOpFunc worker, run on a pool thread, into main-thread effects.
 * connectFunc() hooks the worker's queued failedBecause() signal to onFailedBecause(), which keeps
 * the reason; onRunResult() then emits failureMessage with that reason appended on failure, or on
 * success journals targetPath as a created file, and only then hands the result to the base class.
 */
#include "slowfileoptaskspecification.h"

#include "rollback.h"
#include "slowfileopfunc.h"

SlowFileOpTaskSpecification::SlowFileOpTaskSpecification(const QString& failureMessage,
                                                         RollbackDataList* rollbackList,
                                                         const QString& sourcePath,
                                                         const QString& targetPath, QObject* parent,
                                                         qreal weight)
    : SlowFileOpTaskSpecification(failureMessage, rollbackList, sourcePath, QString(), targetPath,
                                  parent, weight)
{
}

SlowFileOpTaskSpecification::SlowFileOpTaskSpecification(const QString& failureMessage,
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

void SlowFileOpTaskSpecification::connectFunc(ASyncFunc* func)
{
    ASyncTaskSpecification::connectFunc(func);
    // Reset per worker, so a failure with no reason of its own never reuses a reason from an
    // earlier run.
    failureReason.clear();
    // Queued like the result, and emitted before it, so it arrives first.
    if (auto* fileFunc = qobject_cast<SlowFileOpFunc*>(func))
        connect(fileFunc, &SlowFileOpFunc::failedBecause, this,
                &SlowFileOpTaskSpecification::onFailedBecause, Qt::QueuedConnection);
}

void SlowFileOpTaskSpecification::onFailedBecause(const QString& reason)
{
    failureReason = reason;
}

void SlowFileOpTaskSpecification::onRunResult(bool res)
{
    // For example, failureMessage "patch failed" and the reason "no space" give "patch failed: no
    // space"; an empty reason leaves "patch failed".
    if (!res)
        emit message(failureReason.isEmpty() ? failureMessage
                                             : failureMessage + QStringLiteral(": ") + failureReason);
    else if (rollbackList)
        rollbackList->append(RollbackData(FILE_CREATE, targetPath));
    ASyncTaskSpecification::onRunResult(res);
}
