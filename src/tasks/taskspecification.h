#ifndef TASKSPECIFICATION_H
#define TASKSPECIFICATION_H

#include "reporter.h"

#include <QObject>
#include <QString>

// States of a task. TASK_FAILED and TASK_CANCELED both end with canceled();
// only the state tells a failure from a requested cancellation.
enum TaskState {
    TASK_IDLE = 0,
    TASK_RUNNING = 1,
    TASK_FINISHED = 2,
    TASK_FAILED = 3,
    TASK_CANCELED = 4
};

// One unit of update work. Lives on the main thread, is started with execute()
// and reports only through signals, ending each execution with exactly one of
// finished() or canceled().
class TaskSpecification : public QObject
{
    Q_OBJECT

public:
    explicit TaskSpecification(QObject* parent = nullptr, qreal weight = 1.0);

    virtual void execute() = 0;
    virtual void reset();
    // Adds this task's download counters to the outputs (nothing by default);
    // callers pass them pre-set to 0/false. Only reads: the speed is what
    // arrived since the last endPoll().
    virtual void getDownloadProgress(quint64* downloadDone, quint64* downloadTotal,
                                     quint64* speed, bool* downloading) const;
    // Ends one poll of the counters (the engine's, once a second, after
    // reading them): what arrived so far no longer counts as speed, and a
    // download that brought nothing counts a stalled poll towards its
    // time-out. Nothing by default.
    virtual void endPoll();
    virtual void cancel();
    virtual void abortForOtherTask(TaskSpecification* other);

    int getState() const { return state; }

    // A reporter whose texts this task emits as message(), from any thread
    // (queued to the task's own), and drops once the task is gone.
    Reporter messageReporter();

signals:
    void finished(TaskSpecification* task);
    void canceled(TaskSpecification* task);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void message(QString message);
    void otherTaskCancelled(TaskSpecification* task);

protected slots:
    void onOtherTaskCancelled(TaskSpecification* other);

protected:
    void setProgress(qreal fraction);
    void setFinished();
    void setFailed();
    void setCanceled();

public:
    // Plain members: composed tasks and the engine read them directly.
    bool cancelRequested = false;
    const qreal weight;
    qreal weightedProgress = 0.0;
    int state = TASK_IDLE;
};

#endif // TASKSPECIFICATION_H
