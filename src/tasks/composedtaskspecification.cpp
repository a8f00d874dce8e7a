#include "composedtaskspecification.h"

#include <QtGlobal>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject* parent,
                                                     qreal weight)
    : TaskSpecification(parent, weight), maxParallel(qMax(1, maxParallel))
{
    // Queued, so that each start is its own event-loop turn and a subtask that
    // ends inside its execute() never re-enters onStartNextTask().
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    // The subtasks that are children go with this object right now. A
    // deleteLater() for each would only leave an event behind that each one's
    // destruction then searches the whole event queue for.
    for (TaskSpecification* task : qAsConst(subtasks)) {
        disconnect(task, nullptr, this, nullptr);
        disconnect(this, nullptr, task, nullptr);
        if (task->parent() != this)
            task->deleteLater();
    }
    subtasks.clear();
    pendingSubtasks.clear();
    runningSubtasks.clear();
    doneSubtasks.clear();
}

void ComposedTaskSpecification::addSubtask(TaskSpecification* task)
{
    subtasks.append(task);
    pendingSubtasks.append(task);
    connectSubtask(task);
    countedProgress.insert(task, task->weightedProgress);
    progressSum += task->weightedProgress;
    setProgress(progressSum);
}

void ComposedTaskSpecification::connectSubtask(TaskSpecification* task)
{
    connect(task, &TaskSpecification::finished, this,
            &ComposedTaskSpecification::onSubTaskFinished);
    connect(task, &TaskSpecification::canceled, this,
            &ComposedTaskSpecification::onSubTaskCanceled);
    connect(task, &TaskSpecification::error, this, &TaskSpecification::error);
    // The task is bound here: sender() would search every connection to
    // this object, one per subtask, on every report.
    connect(task, &TaskSpecification::updateProgress, this,
            [this, task](qreal) { onSubtaskProgress(task); });
    connect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    // Named through this class: the slot is protected in the base.
    connect(this, &TaskSpecification::otherTaskCancelled, task,
            &ComposedTaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::startSubtasks()
{
    state = TASK_RUNNING;
    const int n = qMin(pendingSubtasks.size(), maxParallel);
    if (n == 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (subtasksResult()) {
    case TASK_FINISHED:
        setFinished();
        break;
    case TASK_CANCELED:
        setCanceled();
        break;
    default:
        setFailed();
        break;
    }
}

int ComposedTaskSpecification::subtasksResult() const
{
    if (subtasks.isEmpty())
        return TASK_FINISHED;
    for (const TaskSpecification* task : subtasks) {
        if (task->state == TASK_FAILED)
            return TASK_FAILED;
    }
    bool allFinished = true;
    for (const TaskSpecification* task : subtasks) {
        if (task->state == TASK_CANCELED)
            return TASK_CANCELED;
        if (task->state != TASK_FINISHED)
            allFinished = false;
    }
    if (allFinished)
        return TASK_FINISHED;
    if (cancelRequested)
        return TASK_CANCELED;
    if (subtaskCanceled)
        return TASK_FAILED;
    // Some subtask never ran; subtasksDone() treats that as a failure.
    return TASK_RUNNING;
}

void ComposedTaskSpecification::deleteSubtasks()
{
    for (TaskSpecification* task : qAsConst(subtasks)) {
        disconnect(task, nullptr, this, nullptr);
        disconnect(this, nullptr, task, nullptr);
        task->deleteLater();
    }
    subtasks.clear();
    pendingSubtasks.clear();
    runningSubtasks.clear();
    doneSubtasks.clear();
    countedProgress.clear();
    progressSum = 0.0;
}

void ComposedTaskSpecification::onStartNextTask()
{
    // A start queued before a reset must not start anything afterwards.
    if (state != TASK_RUNNING)
        return;
    if (!pendingSubtasks.isEmpty() && !subtaskCanceled && !cancelRequested) {
        TaskSpecification* task = pendingSubtasks.takeFirst();
        runningSubtasks.append(task);
        task->execute();
        return;
    }
    if (runningSubtasks.isEmpty() && !endReported) {
        endReported = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::onSubtaskProgress(const TaskSpecification* task)
{
    // The carried value is ignored: the stored share of the subtask counts.
    const auto counted = countedProgress.find(task);
    if (counted == countedProgress.end()) {
        recomputeProgress();
        return;
    }
    progressSum += task->weightedProgress - *counted;
    *counted = task->weightedProgress;
    setProgress(progressSum);
}

void ComposedTaskSpecification::recomputeProgress()
{
    countedProgress.clear();
    qreal sum = 0.0;
    for (const TaskSpecification* task : qAsConst(subtasks)) {
        countedProgress.insert(task, task->weightedProgress);
        sum += task->weightedProgress;
    }
    progressSum = sum;
    setProgress(sum);
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* task)
{
    runningSubtasks.removeOne(task);
    doneSubtasks.append(task);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* task)
{
    runningSubtasks.removeOne(task);
    doneSubtasks.append(task);
    if (!subtaskCanceled) {
        subtaskCanceled = true;
        emit otherTaskCancelled(task);
    }
    // No startNextTask(): pending subtasks are never started after a failure.
    if (runningSubtasks.isEmpty() && !endReported) {
        endReported = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::getDownloadProgress(quint64* downloadDone,
                                                    quint64* downloadTotal, quint64* speed,
                                                    bool* downloading) const
{
    *downloading = false;
    for (TaskSpecification* task : qAsConst(subtasks)) {
        quint64 done = 0;
        quint64 total = 0;
        quint64 taskSpeed = 0;
        bool taskDownloading = false;
        task->getDownloadProgress(&done, &total, &taskSpeed, &taskDownloading);
        if (taskDownloading)
            *downloading = true;
        *speed += taskSpeed;
        // A task that does not know its size yet would distort the ratio.
        if (total != 0) {
            *downloadDone += done;
            *downloadTotal += total;
        }
    }
}

void ComposedTaskSpecification::endPoll()
{
    for (TaskSpecification* task : qAsConst(subtasks))
        task->endPoll();
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (state != TASK_RUNNING)
        return;
    for (TaskSpecification* task : qAsConst(subtasks))
        task->cancel();
}

void ComposedTaskSpecification::abortForOtherTask(TaskSpecification* other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::reset()
{
    for (TaskSpecification* task : qAsConst(subtasks))
        task->reset();
    pendingSubtasks = subtasks;
    runningSubtasks.clear();
    doneSubtasks.clear();
    subtaskCanceled = false;
    endReported = false;
    TaskSpecification::reset();
}
