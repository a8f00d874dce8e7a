#ifndef WORKERPOOL_H
#define WORKERPOOL_H

#include <QThreadPool>

// The threads that one task tree's blocking work runs on: digests, the plan,
// copies, unpacks and patches. The engine owns one and makes it the parent of
// each run's root task, so that the tasks find it above themselves (of()) and
// waiting for a run's workers never waits for other work of the process.
class WorkerPool : public QThreadPool
{
    Q_OBJECT

public:
    explicit WorkerPool(QObject* parent = nullptr);

    // The pool the tasks below object start their workers on: the nearest
    // WorkerPool above it. A tree that no engine runs (a task used on its
    // own) gets one owned by its topmost object, made on first use. Null
    // only for a null object.
    static QThreadPool* of(QObject* object);
};

#endif // WORKERPOOL_H
