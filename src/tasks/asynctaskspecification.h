#ifndef ASYNCTASKSPECIFICATION_H
#define ASYNCTASKSPECIFICATION_H

#include "taskspecification.h"

class ASyncFunc;

// A task whose work runs in a worker on the pool of its task tree
// (WorkerPool::of). cancel() does not stop the worker; its result ends the
// task as usual.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    explicit ASyncTaskSpecification(QObject* parent = nullptr, qreal weight = 1.0);

    void execute() override;
    void reset() override;

protected:
    // A new worker for every execution, created on the main thread.
    virtual ASyncFunc* createFunc() = 0;
    virtual void connectFunc(ASyncFunc* func);

protected slots:
    virtual void onRunResult(bool res);
    void onProgress(qreal progress);
};

#endif // ASYNCTASKSPECIFICATION_H
