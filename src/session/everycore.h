#ifndef EVERYCORE_H
#define EVERYCORE_H

#include <functional>

// Runs work(from, to) over [0, count) cut into one contiguous range per core
// (the first on the calling thread) and returns when every range is done.
// Meant for many small system calls, a stat per file say, where a range keeps
// the files of one directory together.
void onEveryCore(int count, const std::function<void(int from, int to)>& work);

#endif // EVERYCORE_H
