/*
 * Gives every task its lifecycle: setFinished(), setFailed() and setCanceled() set the state
 * before emitting the end signal, and setProgress() scales a fraction by the task's weight before
 * updateProgress() reports it. messageReporter() lets code on any thread emit the task's message()
 * signal.
 */
#include "taskspecification.h"

#include <QMetaObject>
#include <QPointer>

TaskSpecification::TaskSpecification(QObject* parent, qreal weight)
    : QObject(parent), weight(weight)
{
}

void TaskSpecification::reset()
{
    cancelRequested = false;
    state = TASK_IDLE;
    // Emits updateProgress(0), so listeners drop any share from an earlier run.
    setProgress(0.0);
}

void TaskSpecification::getDownloadProgress(quint64* downloadDone, quint64* downloadTotal,
                                            quint64* speed, bool* downloading) const
{
    *downloadDone = 0;
    *downloadTotal = 0;
    *speed = 0;
    *downloading = false;
}

void TaskSpecification::endPoll()
{
}

void TaskSpecification::cancel()
{
    // Only a request: subclasses decide whether and when it takes effect.
    cancelRequested = true;
}

void TaskSpecification::abortForOtherTask(TaskSpecification* /*other*/)
{
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification* other)
{
    // Ignores its own cancellation and any call while this task is not running.
    if (other == this || state != TASK_RUNNING)
        return;
    abortForOtherTask(other);
}

void TaskSpecification::setProgress(qreal fraction)
{
    // For example, weight 2.0 at fraction 0.5 reports 1.0.
    weightedProgress = fraction * weight;
    emit updateProgress(weightedProgress);
}

void TaskSpecification::setFinished()
{
    state = TASK_FINISHED;
    // The full share is reported before finished(), so listeners see the progress complete first.
    setProgress(1.0);
    emit finished(this);
}

void TaskSpecification::setFailed()
{
    state = TASK_FAILED;
    emit canceled(this);
}

void TaskSpecification::setCanceled()
{
    state = TASK_CANCELED;
    emit canceled(this);
}

Reporter TaskSpecification::messageReporter()
{
    QPointer<TaskSpecification> task(this);
    return [task](const QString& text) {
        if (!task)
            return;
        // AutoConnection calls directly on the task's thread and queues the call from any other.
        QMetaObject::invokeMethod(
            task.data(),
            [task, text] {
                // Checked again: the task may be deleted while the call waits in the queue.
                if (task)
                    emit task->message(text);
            },
            Qt::AutoConnection);
    };
}
