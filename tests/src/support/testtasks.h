#ifndef TESTTASKS_H
#define TESTTASKS_H

// Small tasks for the task framework tests: a leaf driven by hand, a composed task
// over given subtasks, and a pool worker that waits at a gate.

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "composedtaskspecification.h"

#include <QList>
#include <QSemaphore>
#include <QSharedPointer>
#include <QThread>

#include <atomic>

// A leaf that runs until the test ends it.
class ManualTask : public TaskSpecification
{
    Q_OBJECT

public:
    explicit ManualTask(QObject* parent = nullptr, qreal weight = 1.0);

    void execute() override;
    void abortForOtherTask(TaskSpecification* other) override;
    void getDownloadProgress(quint64* downloadDone, quint64* downloadTotal, quint64* speed,
                             bool* downloading) const override;

    using TaskSpecification::onOtherTaskCancelled;
    using TaskSpecification::setProgress;

    void succeed() { setFinished(); }
    void fail(const QString& reason);
    void endCanceled() { setCanceled(); }
    // Emits a progress value without storing it, as a misbehaving subtask would.
    void emitBogusProgress(qreal value) { emit updateProgress(value); }

    int executeCount = 0;
    bool finishOnExecute = false;
    QList<TaskSpecification*> abortedFor;

    quint64 reportDone = 0;
    quint64 reportTotal = 0;
    quint64 reportSpeed = 0;
    bool reportDownloading = false;
};

// Runs the subtasks handed to it; add them before execute().
class ListTask : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    explicit ListTask(int maxParallel, QObject* parent = nullptr, qreal weight = 1.0);

    void execute() override { startSubtasks(); }

    void add(TaskSpecification* task) { addSubtask(task); }
    void markSubtaskCanceled() { subtaskCanceled = true; }
    int runningCount() const { return runningSubtasks.size(); }
    using ComposedTaskSpecification::deleteSubtasks;
};

// Shared between a test and its worker: the worker waits at the gate until the
// test opens it, and records the thread it ran on.
struct WorkerControl
{
    QSemaphore gate;
    QThread* thread = nullptr;
    // Set by the worker as it returns.
    std::atomic<bool> returned{false};
    bool result = true;
    bool reportHalfway = false;
    QString text;
};

class GatedFunc : public ASyncFunc
{
    Q_OBJECT

public:
    explicit GatedFunc(QSharedPointer<WorkerControl> control) : control(control) {}

    bool run() override;

private:
    QSharedPointer<WorkerControl> control;
};

class GatedAsyncTask : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    explicit GatedAsyncTask(QSharedPointer<WorkerControl> control, QObject* parent = nullptr,
                            qreal weight = 1.0)
        : ASyncTaskSpecification(parent, weight), control(control)
    {
    }

protected:
    ASyncFunc* createFunc() override { return new GatedFunc(control); }

private:
    QSharedPointer<WorkerControl> control;
};

// Runs the event loop until the task has ended (at once if it already has).
void waitForEnd(TaskSpecification& task);

#endif // TESTTASKS_H
