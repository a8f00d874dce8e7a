/*
 * Runs jobs on worker threads that share one PoolState under a single mutex. Each worker
 * repeatedly claims the largest unclaimed job that fits the memory budget, runs it with the lock
 * released, and queues start and finish events. The calling thread waits on the same condition
 * variable, takes the queued events and passes them to onEvent outside the lock. A thrown job sets
 * failed, which stops further starts. run rethrows the lowest-numbered recorded error after
 * joining every thread. coreCount and availableMemory supply values a caller can pass as workers
 * and budget.
 */
#include "jobpool.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace publish {

namespace {

// Shared between the calling thread and the workers; every member is
// guarded by lock.
struct PoolState {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<size_t> order;  // job numbers, largest estimate first
    // Set before the job runs, under the lock, so no two workers ever claim the same job.
    std::vector<bool> taken;
    // Indexed by job number; run scans it from the start, so the lowest-numbered failure is the
    // one rethrown.
    std::vector<std::exception_ptr> errors;
    std::deque<JobPool::Event> events;
    qint64 memoryInFlight = 0;
    int inFlight = 0;
    // Counts workers still in their loop; run stops waiting only once this reaches zero.
    int workersLeft = 0;
    bool failed = false;
};

// The next job that may start now, or -1 (none fits, or nothing is left).
long nextJob(const PoolState& state, const std::vector<JobPool::Job>& jobs, qint64 budget,
             bool* allTaken)
{
    *allTaken = true;
    for (const size_t job : state.order) {
        if (state.taken[job])
            continue;
        *allTaken = false;
        // The scan continues past jobs that do not fit, so a smaller job can start ahead of a
        // larger one. With nothing in flight any job starts, even one over budget. Example: budget
        // 4 GiB, estimates 6 and 1 GiB: the 6 GiB job starts alone, and the 1 GiB job waits
        // because 6+1 exceeds 4.
        if (state.inFlight == 0 || state.memoryInFlight + jobs[job].memory <= budget)
            return long(job);
    }
    return -1;
}

void workLoop(PoolState* state, const std::vector<JobPool::Job>* jobs, qint64 budget)
{
    std::unique_lock<std::mutex> guard(state->lock);
    for (;;) {
        bool allTaken = false;
        const long job = state->failed ? -1 : nextJob(*state, *jobs, budget, &allTaken);
        // allTaken means every job has been claimed, so this worker exits while others finish what
        // they are running.
        if (state->failed || allTaken)
            break;
        if (job < 0) {
            // Woken when another worker frees memory by finishing, or sets failed.
            state->changed.wait(guard);
            continue;
        }
        const JobPool::Job& current = (*jobs)[size_t(job)];
        state->taken[size_t(job)] = true;
        ++state->inFlight;
        state->memoryInFlight += current.memory;
        // Queued under the lock, so the events reach run in the order they happened across all
        // workers.
        state->events.push_back({size_t(job), true});
        state->changed.notify_all();
        // Released while the job runs so other workers can claim and run jobs at the same time.
        guard.unlock();

        std::exception_ptr error;
        try {
            current.work();
        } catch (...) {
            error = std::current_exception();
        }

        guard.lock();
        --state->inFlight;
        state->memoryInFlight -= current.memory;
        if (error) {
            state->errors[size_t(job)] = error;
            // Every worker sees failed at its next loop pass and exits; jobs already running are
            // left to finish.
            state->failed = true;
        }
        state->events.push_back({size_t(job), false});
        state->changed.notify_all();
    }
    --state->workersLeft;
    state->changed.notify_all();
}

} // namespace

JobPool::JobPool(int workers, qint64 memoryBudget)
    : m_Workers(std::max(1, workers)), m_MemoryBudget(std::max<qint64>(1, memoryBudget))
{
}

void JobPool::run(const std::vector<Job>& jobs, const std::function<void(const Event&)>& onEvent)
{
    if (jobs.empty())
        return;
    PoolState state;
    state.order.resize(jobs.size());
    // order starts as 0..n-1; stable_sort keeps job-number order among equal estimates.
    std::iota(state.order.begin(), state.order.end(), size_t(0));
    // Largest first: a long job started last would leave the other cores idle.
    std::stable_sort(state.order.begin(), state.order.end(),
                     [&jobs](size_t a, size_t b) { return jobs[a].memory > jobs[b].memory; });
    state.taken.assign(jobs.size(), false);
    state.errors.resize(jobs.size());
    // No more threads than jobs, since surplus workers would find nothing to take and exit at
    // once.
    const int workers = int(std::min<size_t>(size_t(m_Workers), jobs.size()));
    state.workersLeft = workers;

    std::vector<std::thread> threads;
    threads.reserve(size_t(workers));
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(workLoop, &state, &jobs, m_MemoryBudget);

    std::unique_lock<std::mutex> guard(state.lock);
    for (;;) {
        // The batch is swapped out and the lock dropped before onEvent, so a slow callback never
        // stalls the workers' bookkeeping.
        state.changed.wait(guard, [&state] { return !state.events.empty() || state.workersLeft == 0; });
        std::deque<Event> events;
        events.swap(state.events);
        const bool done = state.workersLeft == 0;
        guard.unlock();
        for (const Event& event : events) {
            if (onEvent)
                onEvent(event);
        }
        guard.lock();
        // After workersLeft reaches zero no worker can queue more, so the loop ends after
        // delivering that last batch.
        if (done && state.events.empty())
            break;
    }
    guard.unlock();
    for (std::thread& thread : threads)
        thread.join();
    // Only after the joins, so no thread still touches state when it is destroyed.
    for (const std::exception_ptr& error : state.errors) {
        if (error)
            std::rethrow_exception(error);
    }
}

int JobPool::coreCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the cores this process may use. hardware_concurrency may
    // return 0, hence the floor of 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

qint64 JobPool::parseMemAvailable(const QByteArray& meminfo)
{
    for (const QByteArray& line : meminfo.split('\n')) {
        if (!line.startsWith("MemAvailable:"))
            continue;
        // mid(13) skips the 13 characters of "MemAvailable:". For example, "MemAvailable:
        // 8123456 kB" gives "8123456" and "kB", returning 8123456*1024 bytes.
        const QList<QByteArray> fields = line.mid(13).simplified().split(' ');
        bool ok = false;
        const qint64 kib = fields.value(0).toLongLong(&ok);
        // An unparsable number, a negative one, or any unit other than kB gives -1 rather than a
        // guess.
        if (!ok || kib < 0 || fields.value(1) != "kB")
            return -1;
        return kib * 1024;
    }
    return -1;
}

qint64 JobPool::availableMemory()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        const qint64 available = parseMemAvailable(meminfo.readAll());
        // A result of 0 or -1 falls through to the sysconf figure.
        if (available > 0)
            return available;
    }
    // The fallback is the number of free physical pages times the page size.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        return qint64(pages) * pageSize;
    // Unknown: one job at a time is the only safe guess.
    return 1;
}

} // namespace publish
