// Runs independent jobs on a fixed number of worker threads, holding back a
// job while the estimated memory of the jobs in flight would exceed a budget.
#ifndef QC3PUBLISH_JOBPOOL_H
#define QC3PUBLISH_JOBPOOL_H

#include <QtGlobal>

#include <functional>
#include <vector>

namespace publish {

class JobPool
{
public:
    struct Job {
        qint64 memory = 0;           // estimated peak bytes while it runs
        std::function<void()> work;  // may throw; runs on a worker thread
    };
    // What the calling thread is told while the jobs run.
    struct Event {
        size_t job = 0;
        bool started = false;  // else finished (also when it threw)
    };

    // workers and memoryBudget are at least 1.
    JobPool(int workers, qint64 memoryBudget);

    // Runs every job and returns when all have ended. Larger estimates start
    // first; a job starts only while the jobs in flight and it stay within
    // the budget, except when nothing else runs, so that every job runs.
    // onEvent is called on the calling thread, in the order things happened.
    // After the first failure no further job starts; once the running ones
    // have ended, the failure of the lowest-numbered failed job is rethrown.
    void run(const std::vector<Job>& jobs, const std::function<void(const Event&)>& onEvent);

    // The cores this process may run on.
    static int coreCount();
    // The memory the system can give without swapping ("MemAvailable" of
    // /proc/meminfo), or the free physical memory when that cannot be read.
    static qint64 availableMemory();
    // "MemAvailable" of a /proc/meminfo text in bytes; -1 when absent.
    static qint64 parseMemAvailable(const QByteArray& meminfo);

private:
    int m_Workers;
    qint64 m_MemoryBudget;
};

} // namespace publish

#endif // QC3PUBLISH_JOBPOOL_H
