/*
 * Implements the hand-driven test tasks. ManualTask counts and records what the framework asks of
 * it, and ends only when a test calls succeed, fail or endCanceled, or at once when
 * finishOnExecute is set. GatedFunc holds its worker thread on a semaphore shared with the test.
 * waitForEnd runs an event loop until a running task reports its end.
 */
#include "testtasks.h"

#include <QEventLoop>
#include <QTimer>

ManualTask::ManualTask(QObject* parent, qreal weight) : TaskSpecification(parent, weight)
{
}

void ManualTask::execute()
{
    ++executeCount;
    // The task marks itself running so that waitForEnd, which returns at once for any other state,
    // actually waits for it.
    state = TASK_RUNNING;
    if (finishOnExecute)
        setFinished();
}

void ManualTask::abortForOtherTask(TaskSpecification* other)
{
    // Only records the request and does not end the task, so a test can count how often an abort
    // was asked and for which task.
    abortedFor.append(other);
}

void ManualTask::getDownloadProgress(quint64* downloadDone, quint64* downloadTotal,
                                     quint64* speed, bool* downloading) const
{
    *downloadDone = reportDone;
    *downloadTotal = reportTotal;
    *speed = reportSpeed;
    *downloading = reportDownloading;
}

void ManualTask::fail(const QString& reason)
{
    emit message(reason);
    setFailed();
}

ListTask::ListTask(int maxParallel, QObject* parent, qreal weight)
    : ComposedTaskSpecification(maxParallel, parent, weight)
{
}

bool GatedFunc::run()
{
    // Recorded before the worker blocks, so a test can read it while the worker is still held at
    // the gate.
    control->thread = QThread::currentThread();
    if (control->reportHalfway)
        emit progress(0.5);
    if (!control->text.isEmpty())
        emit message(control->text);
    // Blocks until the test releases the semaphore; returned turns true only after that, so a test
    // can tell a held worker from a finished one.
    control->gate.acquire();
    control->returned = true;
    return control->result;
}

void waitForEnd(TaskSpecification& task)
{
    // An idle or already ended task would never emit finished or canceled, and the loop would then
    // sit out the whole 30 s timeout.
    if (task.state != TASK_RUNNING)
        return;
    QEventLoop loop;
    QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    // Only a guard against a hang; every worker here ends in milliseconds.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
}
