#include "workerpool.h"

#include <QThread>

WorkerPool::WorkerPool(QObject* parent) : QThreadPool(parent)
{
    // As many threads as Qt's global pool would give the work, so that as
    // many engine calls run at once as before.
    setMaxThreadCount(QThread::idealThreadCount());
}

QThreadPool* WorkerPool::of(QObject* object)
{
    if (!object)
        return nullptr;
    QObject* top = object;
    for (QObject* ancestor = object->parent(); ancestor; ancestor = ancestor->parent()) {
        if (auto* pool = qobject_cast<WorkerPool*>(ancestor))
            return pool;
        top = ancestor;
    }
    // Only the topmost object is searched: in a run the engine's pool is
    // found above, before any long list of subtasks.
    if (auto* own = top->findChild<WorkerPool*>(QString(), Qt::FindDirectChildrenOnly))
        return own;
    return new WorkerPool(top);
}
