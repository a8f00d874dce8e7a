// Work on the task tree's pool: where it runs, how its reports reach the task,
// and what cancel() and reset() do to a running worker.
#include "testtasks.h"
#include "workerpool.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ASyncTaskSpecificationTest, WorkerRunsOnThePoolAndReportsOnTheMainThread)
{
    auto control = QSharedPointer<WorkerControl>::create();
    control->reportHalfway = true;
    control->text = QStringLiteral("working");
    GatedAsyncTask task(control, nullptr, 0.2);
    QList<qreal> progress;
    QList<QThread*> progressThreads;
    QObject::connect(&task, &TaskSpecification::updateProgress, [&](qreal p) {
        progress << p;
        progressThreads << QThread::currentThread();
    });
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy finished(&task, &TaskSpecification::finished);

    task.execute();
    EXPECT_EQ(task.state, TASK_RUNNING);
    ASSERT_TRUE(messages.wait(10000));
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("working"));
    control->gate.release();
    ASSERT_TRUE(finished.wait(10000));

    EXPECT_NE(control->thread, nullptr);
    EXPECT_NE(control->thread, QCoreApplication::instance()->thread());
    ASSERT_EQ(progress.size(), 2);
    EXPECT_DOUBLE_EQ(progress.at(0), 0.1);
    EXPECT_DOUBLE_EQ(progress.at(1), 0.2) << "finishing counts the full weight";
    for (QThread* thread : progressThreads)
        EXPECT_EQ(thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(task.state, TASK_FINISHED);
}

TEST(ASyncTaskSpecificationTest, FalseResultFailsTheTask)
{
    auto control = QSharedPointer<WorkerControl>::create();
    control->result = false;
    control->gate.release();
    GatedAsyncTask task(control);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    ASSERT_TRUE(canceled.wait(10000));
    EXPECT_EQ(task.state, TASK_FAILED);
}

TEST(ASyncTaskSpecificationTest, CancelDoesNotStopTheWorker)
{
    auto control = QSharedPointer<WorkerControl>::create();
    GatedAsyncTask task(control);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    task.cancel();
    control->gate.release();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_EQ(task.state, TASK_FINISHED);
}

TEST(ASyncTaskSpecificationTest, ResetWaitsForTheWorkerAndIgnoresItsLateReports)
{
    auto control = QSharedPointer<WorkerControl>::create();
    control->reportHalfway = true;
    GatedAsyncTask task(control, nullptr, 0.5);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    task.execute();
    control->gate.release();
    task.reset();
    EXPECT_EQ(WorkerPool::of(&task)->activeThreadCount(), 0);

    // The worker's queued progress and result are delivered now, to an idle task.
    QCoreApplication::processEvents();
    EXPECT_EQ(task.state, TASK_IDLE);
    EXPECT_DOUBLE_EQ(task.weightedProgress, 0.0);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(canceled.count(), 0);
}

// Another tree's worker, still running, does not hold up a reset: only the
// work on the task's own pool is waited for.
TEST(ASyncTaskSpecificationTest, ResetDoesNotWaitForWorkOfAnotherTree)
{
    auto busyControl = QSharedPointer<WorkerControl>::create();
    GatedAsyncTask busy(busyControl);
    busy.execute();
    auto control = QSharedPointer<WorkerControl>::create();
    control->gate.release();
    GatedAsyncTask task(control);
    task.execute();

    QSemaphore checked;
    // Only against a hang: a reset that waits for the other tree returns once
    // this opens its gate, and the check below then fails.
    std::thread watchdog([&] {
        checked.tryAcquire(1, 10000);
        busyControl->gate.release();
    });
    task.reset();
    const bool otherStillRunning = !busyControl->returned;
    checked.release();
    watchdog.join();

    EXPECT_TRUE(otherStillRunning);
    EXPECT_TRUE(control->returned);
    EXPECT_NE(WorkerPool::of(&task), WorkerPool::of(&busy));
    waitForEnd(busy);
}

TEST(ASyncTaskSpecificationTest, EveryExecutionGetsAFreshWorker)
{
    auto control = QSharedPointer<WorkerControl>::create();
    GatedAsyncTask task(control);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    for (int run = 1; run <= 2; ++run) {
        task.reset();
        task.execute();
        control->gate.release();
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_EQ(finished.count(), run);
    }
}

} // namespace
