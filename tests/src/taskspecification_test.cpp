// The contract every task obeys: weighted progress, one end signal, cancellation
// requests and the gating of other-task notices.
#include "testtasks.h"

#include <QSignalSpy>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// With weight 0.5, setProgress(0.3) stores and emits 0.5 × 0.3 = 0.15. Finishing then emits the
// full weight, 0.5, before finished carries the task itself.
TEST(TaskSpecificationTest, ProgressIsWeightedAndFinishingCountsTheFullWeight)
{
    ManualTask task(nullptr, 0.5);
    QStringList events;
    QObject::connect(&task, &TaskSpecification::updateProgress,
                     [&](qreal p) { events << QStringLiteral("progress %1").arg(p); });
    QObject::connect(&task, &TaskSpecification::finished, [&](TaskSpecification* t) {
        events << (t == &task ? QStringLiteral("finished self") : QStringLiteral("finished other"));
    });

    task.execute();
    task.setProgress(0.3);
    EXPECT_DOUBLE_EQ(task.weightedProgress, 0.15);
    task.succeed();

    // The order is part of the contract: the final progress signal arrives before finished.
    EXPECT_EQ(events, QStringList({"progress 0.15", "progress 0.5", "finished self"}));
    EXPECT_EQ(task.state, TASK_FINISHED);
    EXPECT_DOUBLE_EQ(task.weightedProgress, 0.5);
}

TEST(TaskSpecificationTest, FailureAndCancellationShareTheEndSignalButNotTheState)
{
    struct Case {
        bool cancel;
        int state;
    };
    // Both endings emit canceled exactly once and never finished; only state tells a failure
    // (TASK_FAILED) from a cancellation (TASK_CANCELED).
    for (const Case& c : {Case{false, TASK_FAILED}, Case{true, TASK_CANCELED}}) {
        ManualTask task;
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        task.execute();
        if (c.cancel)
            task.endCanceled();
        else
            task.fail("broken");
        EXPECT_EQ(task.state, c.state);
        ASSERT_EQ(canceled.count(), 1);
        // The signal's argument is the ending task itself, read back from the spy as a
        // TaskSpecification pointer.
        EXPECT_EQ(canceled.at(0).at(0).value<TaskSpecification*>(), &task);
        EXPECT_EQ(finished.count(), 0);
    }
}

TEST(TaskSpecificationTest, OtherTaskNoticeReachesOnlyARunningTaskAboutAnotherTask)
{
    struct Case {
        const char* name;
        bool running;
        bool aboutItself;
        bool aborts;
    };
    // Only the first case may reach abortForOtherTask; an idle task, or a notice about the task
    // itself, must be ignored.
    const Case cases[] = {
        {"running, other task", true, false, true},
        {"running, itself", true, true, false},
        {"idle, other task", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualTask task;
        ManualTask other;
        if (c.running)
            task.execute();
        task.onOtherTaskCancelled(c.aboutItself ? &task : &other);
        EXPECT_EQ(task.abortedFor.size(), c.aborts ? 1 : 0);
    }
}

TEST(TaskSpecificationTest, CancelOnlyRequestsAndResetClearsTheRequest)
{
    ManualTask task(nullptr, 0.5);
    task.execute();
    // cancel() only sets cancelRequested; the task stays running until it ends itself.
    task.cancel();
    EXPECT_TRUE(task.cancelRequested);
    EXPECT_EQ(task.state, TASK_RUNNING);

    task.succeed();
    // The spy starts after succeed, so it sees only what reset emits: one progress signal carrying
    // 0.
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    task.reset();
    EXPECT_EQ(task.state, TASK_IDLE);
    EXPECT_FALSE(task.cancelRequested);
    ASSERT_EQ(progress.count(), 1);
    EXPECT_DOUBLE_EQ(progress.at(0).at(0).toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(task.weightedProgress, 0.0);
}

// The base reports no downloads and overwrites whatever the caller left in the outputs.
class NoDownloadTask : public TaskSpecification
{
public:
    // Only execute is overridden, so the getDownloadProgress called below is the base's own.
    void execute() override {}
};

TEST(TaskSpecificationTest, TaskWithoutDownloadsReportsZeroCounters)
{
    NoDownloadTask task;
    // The outputs start at nonzero values, so the test shows that the base writes every one of
    // them instead of leaving them as they were.
    quint64 done = 7, total = 7, speed = 7;
    bool downloading = true;
    task.getDownloadProgress(&done, &total, &speed, &downloading);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(speed, 0u);
    EXPECT_FALSE(downloading);
}

} // namespace
