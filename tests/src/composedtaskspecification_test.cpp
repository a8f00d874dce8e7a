// Sequencing, parallelism, progress, failure propagation and cancellation of a
// composed task, driven on the real event loop.
#include "testtasks.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Lets queued starts of subtasks happen.
void turnEventLoop()
{
    // Handles the events posted so far once. Tests call this once for each queued step they
    // expect.
    QCoreApplication::processEvents();
}

// A composed task over n manual subtasks of equal weight.
struct Tree
{
    // The composed task has the given weight, and each subtask gets 1/n of it. For n = 5, each
    // share is 0.2.
    Tree(int maxParallel, int n, qreal weight = 1.0) : list(maxParallel, nullptr, weight)
    {
        for (int i = 0; i < n; ++i) {
            // Subtasks are parented to the list, so they are deleted with it. The vector only
            // keeps non-owning pointers.
            auto* task = new ManualTask(&list, 1.0 / n);
            tasks.push_back(task);
            list.add(task);
        }
    }

    int started() const
    {
        // Counts subtasks executed at least once, finished ones included.
        return int(std::count_if(tasks.begin(), tasks.end(),
                                 [](ManualTask* t) { return t->executeCount > 0; }));
    }
    ManualTask* firstRunning() const
    {
        // Returns the first running subtask in the order they were added.
        for (ManualTask* t : tasks) {
            if (t->state == TASK_RUNNING)
                return t;
        }
        return nullptr;
    }

    ListTask list;
    std::vector<ManualTask*> tasks;
};

TEST(ComposedTaskSpecificationTest, WithoutSubtasksFinishesInsideExecuteWithItsFullWeight)
{
    ListTask list(1, nullptr, 0.4);
    QSignalSpy finished(&list, &TaskSpecification::finished);
    QSignalSpy progress(&list, &TaskSpecification::updateProgress);
    list.execute();
    EXPECT_EQ(finished.count(), 1);
    ASSERT_FALSE(progress.isEmpty());
    // The last progress value equals the task's own weight, 0.4.
    EXPECT_DOUBLE_EQ(progress.last().at(0).toDouble(), 0.4);
    EXPECT_EQ(list.state, TASK_FINISHED);
}

TEST(ComposedTaskSpecificationTest, StartsAtMostMaxParallelAndOneMorePerEnd)
{
    for (int maxParallel : {1, 2, 5}) {
        SCOPED_TRACE(maxParallel);
        Tree tree(maxParallel, 5, 0.6);
        QSignalSpy finished(&tree.list, &TaskSpecification::finished);

        tree.list.execute();
        EXPECT_EQ(tree.started(), 0) << "starts are queued, not done inside execute()";
        for (int ended = 0; ended < 5; ++ended) {
            turnEventLoop();
            // For example, with maxParallel 2 after three ends, min(2, 2) = 2 run, and min(5, 3 +
            // 2) = 5 have started.
            EXPECT_EQ(tree.list.runningCount(), std::min(maxParallel, 5 - ended));
            EXPECT_EQ(tree.started(), std::min(5, ended + maxParallel));
            ASSERT_NE(tree.firstRunning(), nullptr);
            // Ending one subtask queues the next start, which the next turn carries out.
            tree.firstRunning()->succeed();
        }
        EXPECT_EQ(finished.count(), 0) << "the end comes from the event loop";
        turnEventLoop();
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(tree.list.state, TASK_FINISHED);
        // All five full shares add up to the composed task's weight of 0.6.
        EXPECT_DOUBLE_EQ(tree.list.weightedProgress, 0.6);
    }
}

TEST(ComposedTaskSpecificationTest, SubtaskEndingInsideItsExecuteStartsTheNextOnALaterTurn)
{
    Tree tree(1, 3);
    for (ManualTask* t : tree.tasks)
        t->finishOnExecute = true;
    QSignalSpy finished(&tree.list, &TaskSpecification::finished);
    tree.list.execute();
    // Each subtask ends inside its own execute. The next start is queued, so turn k has started
    // exactly k subtasks.
    for (int turn = 1; turn <= 3; ++turn) {
        turnEventLoop();
        EXPECT_EQ(tree.started(), turn);
    }
    turnEventLoop();
    EXPECT_EQ(finished.count(), 1);
}

TEST(ComposedTaskSpecificationTest, ProgressSumsStoredSharesAndIgnoresCarriedValues)
{
    Tree tree(2, 2, 0.8);
    tree.list.execute();
    turnEventLoop();
    tree.tasks[0]->setProgress(1.0);
    tree.tasks[1]->setProgress(0.5);
    // Each subtask holds half of 0.8: 1.0 × 0.4 + 0.5 × 0.4 = 0.6.
    EXPECT_DOUBLE_EQ(tree.list.weightedProgress, 0.6);

    QSignalSpy progress(&tree.list, &TaskSpecification::updateProgress);
    // The value 42 carried by the signal is ignored. The composed task re-emits the sum of stored
    // shares, still 0.6.
    tree.tasks[1]->emitBogusProgress(42.0);
    ASSERT_EQ(progress.count(), 1);
    EXPECT_DOUBLE_EQ(progress.at(0).at(0).toDouble(), 0.6);
}

TEST(ComposedTaskSpecificationTest, FailedSubtaskStopsFurtherStartsAndFailsTheTask)
{
    Tree tree(1, 3);
    QSignalSpy canceled(&tree.list, &TaskSpecification::canceled);
    QSignalSpy notices(&tree.list, &TaskSpecification::otherTaskCancelled);
    QSignalSpy messages(&tree.list, &TaskSpecification::message);

    tree.list.execute();
    turnEventLoop();
    tree.tasks[0]->succeed();
    turnEventLoop();
    tree.tasks[1]->fail("second broke");
    // Several turns give any queued start a chance to happen. The third subtask still never runs.
    for (int i = 0; i < 3; ++i)
        turnEventLoop();

    EXPECT_EQ(tree.tasks[2]->executeCount, 0);
    ASSERT_EQ(notices.count(), 1);
    // The notice carries the subtask that failed.
    EXPECT_EQ(notices.at(0).at(0).value<TaskSpecification*>(), tree.tasks[1]);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(tree.list.state, TASK_FAILED);
    ASSERT_EQ(messages.count(), 1);
    // The failed subtask's message is forwarded exactly once.
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("second broke"));
}

TEST(ComposedTaskSpecificationTest, FailureReachesRunningSiblingsAlsoInsideNestedTasks)
{
    ListTask outer(3);
    auto* inner = new ListTask(1, &outer, 0.4);
    auto* innerLeaf = new ManualTask(inner, 1.0);
    inner->add(innerLeaf);
    auto* sibling = new ManualTask(&outer, 0.3);
    auto* failing = new ManualTask(&outer, 0.3);
    outer.add(inner);
    outer.add(sibling);
    outer.add(failing);
    QSignalSpy canceled(&outer, &TaskSpecification::canceled);

    outer.execute();
    turnEventLoop();
    // The first turn starts the outer subtasks, and the second starts the inner list's leaf.
    turnEventLoop();
    ASSERT_EQ(innerLeaf->state, TASK_RUNNING);

    failing->fail("broken");
    // Only the other running subtasks are told to abort, including the leaf nested one level down.
    // The failing one is not.
    EXPECT_TRUE(failing->abortedFor.isEmpty());
    EXPECT_EQ(sibling->abortedFor, QList<TaskSpecification*>{failing});
    EXPECT_EQ(innerLeaf->abortedFor, QList<TaskSpecification*>{failing});
    EXPECT_EQ(canceled.count(), 0) << "the task waits for its running subtasks";

    sibling->succeed();
    turnEventLoop();
    EXPECT_EQ(canceled.count(), 0);
    // The outer task ends only after its last running subtask ends, on the following turn.
    innerLeaf->endCanceled();
    turnEventLoop();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(outer.state, TASK_FAILED);
}

TEST(ComposedTaskSpecificationTest, CancelWhileAPoolWorkerRunsEndsCanceledWithoutFurtherStarts)
{
    // Shared with the pool thread, where the worker waits on the gate until it is released.
    auto control = QSharedPointer<WorkerControl>::create();
    ListTask list(1);
    auto* worker = new GatedAsyncTask(control, &list, 0.5);
    auto* next = new ManualTask(&list, 0.5);
    list.add(worker);
    list.add(next);
    QSignalSpy canceled(&list, &TaskSpecification::canceled);
    QSignalSpy workerFinished(worker, &TaskSpecification::finished);

    list.execute();
    turnEventLoop();
    ASSERT_EQ(worker->state, TASK_RUNNING);
    list.cancel();
    EXPECT_TRUE(next->cancelRequested) << "pending subtasks get the request too";

    control->gate.release();
    // The spy waits in an event loop for up to 10 seconds, so the finished signal from the worker
    // thread can arrive.
    ASSERT_TRUE(workerFinished.wait(10000));
    turnEventLoop();
    EXPECT_EQ(next->executeCount, 0);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(list.state, TASK_CANCELED);
}

TEST(ComposedTaskSpecificationTest, CancelBeforeExecuteIsNotForwarded)
{
    Tree tree(1, 2);
    // A cancel before execute is recorded on the composed task alone.
    tree.list.cancel();
    EXPECT_TRUE(tree.list.cancelRequested);
    EXPECT_FALSE(tree.tasks[0]->cancelRequested);
}

TEST(ComposedTaskSpecificationTest, ResultFollowsTheFirstMatchingRule)
{
    struct Case {
        const char* name;
        std::vector<int> states;
        bool cancelRequested;
        bool subtaskCanceled;
        int expected;
    };
    const Case cases[] = {
        {"no subtasks", {}, true, true, TASK_FINISHED},
        {"a failure wins over a cancellation", {TASK_CANCELED, TASK_FAILED}, false, false,
         TASK_FAILED},
        {"a cancelled subtask", {TASK_FINISHED, TASK_CANCELED}, false, true, TASK_CANCELED},
        {"all finished despite a request", {TASK_FINISHED, TASK_FINISHED}, true, false,
         TASK_FINISHED},
        {"requested with a subtask never run", {TASK_FINISHED, TASK_IDLE}, true, true,
         TASK_CANCELED},
        {"sibling ended without success", {TASK_FINISHED, TASK_IDLE}, false, true, TASK_FAILED},
        {"a subtask never run", {TASK_FINISHED, TASK_IDLE}, false, false, TASK_RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListTask list(1);
        for (int s : c.states) {
            auto* task = new ManualTask(&list);
            task->state = s;
            list.add(task);
        }
        // Set directly rather than through cancel(), so no request reaches the subtasks.
        list.cancelRequested = c.cancelRequested;
        if (c.subtaskCanceled)
            list.markSubtaskCanceled();
        // TASK_RUNNING means not yet ended, as in the last case: a subtask never run, with no
        // request and no cancelled subtask.
        EXPECT_EQ(list.subtasksResult(), c.expected);
    }
}

TEST(ComposedTaskSpecificationTest, DownloadCountersAddUpOnlyKnownTotals)
{
    ListTask list(2);
    auto* a = new ManualTask(&list);
    a->reportDone = 10;
    a->reportTotal = 100;
    a->reportSpeed = 5;
    auto* b = new ManualTask(&list);
    b->reportDone = 7;
    b->reportSpeed = 3;
    b->reportDownloading = true;
    list.add(a);
    list.add(b);

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    list.getDownloadProgress(&done, &total, &speed, &downloading);
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(total, 100u);
    // done counts only a's 10: b reports no total, so its 7 is left out. Speeds add up: 5 + 3 = 8.
    EXPECT_EQ(speed, 8u);
    // True because b reports downloading.
    EXPECT_TRUE(downloading);
}

TEST(ComposedTaskSpecificationTest, ResetMakesAFailedTaskRunAgain)
{
    Tree tree(1, 2);
    QSignalSpy finished(&tree.list, &TaskSpecification::finished);
    tree.list.execute();
    turnEventLoop();
    tree.tasks[0]->fail("first try");
    turnEventLoop();
    ASSERT_EQ(tree.list.state, TASK_FAILED);

    tree.list.reset();
    // Reset returns subtasks to idle and clears the progress, so execute can start over.
    EXPECT_EQ(tree.tasks[0]->state, TASK_IDLE);
    EXPECT_DOUBLE_EQ(tree.list.weightedProgress, 0.0);
    tree.list.execute();
    for (int i = 0; i < 2; ++i) {
        turnEventLoop();
        tree.firstRunning()->succeed();
    }
    turnEventLoop();
    EXPECT_EQ(finished.count(), 1);
    // The first subtask ran once in each attempt.
    EXPECT_EQ(tree.tasks[0]->executeCount, 2);
}

TEST(ComposedTaskSpecificationTest, DeletingSubtasksDetachesThemAndDeletesThemLater)
{
    auto* list = new ListTask(1);
    QPointer<ManualTask> orphan = new ManualTask(nullptr, 1.0);
    list->add(orphan);
    // Detaches the subtasks and schedules their deletion, instead of deleting them at once.
    list->deleteSubtasks();
    QSignalSpy progress(list, &TaskSpecification::updateProgress);
    orphan->setProgress(0.5);
    EXPECT_EQ(progress.count(), 0) << "no connection left to the composed task";
    // The orphan has no parent, so deleting the list leaves it alive until its deferred delete
    // runs below.
    delete list;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(orphan.isNull());
}

} // namespace
