#include "asynctaskspecification.h"

#include "asyncfunc.h"
#include "asyncrun.h"
#include "workerpool.h"

#include <QThreadPool>

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

void ASyncTaskSpecification::execute()
{
    ASyncFunc* func = createFunc();
    connectFunc(func);
    WorkerPool::of(this)->start(new ASyncRun(func), 0);
    state = TASK_RUNNING;
}

void ASyncTaskSpecification::connectFunc(ASyncFunc* func)
{
    // Queued: the worker emits on a pool thread, the task lives on the main thread.
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult,
            Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message,
            Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress,
            Qt::QueuedConnection);
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    // A result that arrives after a reset belongs to an execution that is over.
    if (state != TASK_RUNNING)
        return;
    if (res)
        setFinished();
    else
        setFailed();
}

void ASyncTaskSpecification::onProgress(qreal progress)
{
    // Same as for the result: a stale report must not move an idle task.
    if (state != TASK_RUNNING)
        return;
    setProgress(progress);
}

void ASyncTaskSpecification::reset()
{
    // The worker cannot be stopped; wait until the pool of this task's tree has
    // no job left (other work of the process is not waited for).
    WorkerPool::of(this)->waitForDone(-1);
    TaskSpecification::reset();
}
