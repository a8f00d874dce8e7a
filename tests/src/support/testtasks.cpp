#include "testtasks.h"

ManualTask::ManualTask(QObject* parent, qreal weight) : TaskSpecification(parent, weight)
{
}

void ManualTask::execute()
{
    ++executeCount;
    state = TASK_RUNNING;
    if (finishOnExecute)
        setFinished();
}

void ManualTask::abortForOtherTask(TaskSpecification* other)
{
    abortedFor.append(other);
}

void ManualTask::getDownloadProgress(quint64* downloadDone, quint64* downloadTotal,
                                     quint64* speed, bool* downloading)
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
    control->thread = QThread::currentThread();
    if (control->reportHalfway)
        emit progress(0.5);
    if (!control->text.isEmpty())
        emit message(control->text);
    control->gate.acquire();
    return control->result;
}
