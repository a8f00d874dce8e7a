// Which pool a task's worker goes to: the one above its tree (the engine's),
// or, for a tree used on its own, one its topmost object owns; never Qt's
// global pool, which other work of the process shares.
#include "workerpool.h"

#include <QObject>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

TEST(WorkerPoolTest, ObjectsFindThePoolOfTheirTree)
{
    // An engine-like owner with its pool, a run's tree below the pool, and
    // beside it a list task of its own whose pool is made on first use.
    QObject engine;
    auto* enginePool = new WorkerPool(&engine);
    auto* runRoot = new QObject(enginePool);
    auto* runLeaf = new QObject(new QObject(runRoot));
    QObject detachedRoot;
    auto* detachedLeaf = new QObject(new QObject(&detachedRoot));
    QObject alone;

    struct Case
    {
        const char* name;
        QObject* object;
        // The object that owns the pool found.
        QObject* owner;
    };
    const Case cases[] = {
        {"root task of a run", runRoot, &engine},
        {"task deep in a run", runLeaf, &engine},
        {"task deep in a tree of its own", detachedLeaf, &detachedRoot},
        {"root of that tree", &detachedRoot, &detachedRoot},
        {"task alone", &alone, &alone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QThreadPool* pool = WorkerPool::of(c.object);
        ASSERT_NE(pool, nullptr);
        EXPECT_NE(pool, QThreadPool::globalInstance());
        EXPECT_EQ(pool->parent(), c.owner);
        // Asked again, the same pool: one per tree, not one per task.
        EXPECT_EQ(WorkerPool::of(c.object), pool);
    }
    EXPECT_EQ(WorkerPool::of(runRoot), enginePool);
    EXPECT_EQ(WorkerPool::of(detachedLeaf), WorkerPool::of(&detachedRoot));
    EXPECT_EQ(WorkerPool::of(nullptr), nullptr);
}

// As many workers at once as Qt's global pool would run.
TEST(WorkerPoolTest, RunsAsManyWorkersAsTheGlobalPool)
{
    WorkerPool pool;
    EXPECT_EQ(pool.maxThreadCount(), QThreadPool::globalInstance()->maxThreadCount());
}

} // namespace
