/*
 * Splits [0, count) into equal shares for one to eight workers, runs the first share on the caller
 * and joins the threads running the rest.
 */
#include "everycore.h"

#include <QThread>
#include <QtGlobal>

#include <thread>
#include <vector>

void onEveryCore(int count, const std::function<void(int from, int to)>& work)
{
    if (count <= 0 || !work)
        return;
    const int workers = qBound(1, QThread::idealThreadCount(), 8);
    const int share = (count + workers - 1) / workers;
    std::vector<std::thread> threads;
    // Empty shares get no thread: 5 over 4 workers gives share 2 and three ranges.
    for (int w = 1; w < workers && w * share < count; ++w)
        threads.emplace_back(work, w * share, qMin(count, (w + 1) * share));
    work(0, qMin(count, share));
    for (std::thread& thread : threads)
        thread.join();
}
