/*
 * Runs a quick file operation to completion inside execute() and journals its changes through
 * addRollback() into an optional shared list.
 */
#include "fastfileoptaskspecification.h"

#include "rollback.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent, qreal weight)
    : TaskSpecification(parent, weight), rollbackList(rollbackList), path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    state = TASK_RUNNING;
    // A true result from doOp() ends with finished(), a false one with canceled() in the
    // TASK_FAILED state.
    if (doOp())
        setFinished();
    else
        setFailed();
}

void FastFileOpTaskSpecification::addRollback(const RollbackData& entry)
{
    // With a null list the operation keeps no journal and the entry is dropped.
    if (rollbackList)
        rollbackList->append(entry);
}
