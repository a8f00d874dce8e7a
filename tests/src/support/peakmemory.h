// The process's peak resident memory, for tests that feed the program far
// more data than it may keep: the peak after the attack, minus the peak
// before, bounds what the attack made the program hold at any moment.
#ifndef PEAKMEMORY_H
#define PEAKMEMORY_H

#include <QFile>
#include <QtGlobal>

#include <cstdio>

// VmHWM of /proc/self/status in bytes; -1 where it cannot be read.
inline qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("VmHWM:"))
            continue;
        bool ok = false;
        const qint64 kib = line.mid(6).trimmed().split(' ').value(0).toLongLong(&ok);
        return ok ? kib * 1024 : -1;
    }
    return -1;
}

// AddressSanitizer holds freed memory in quarantine and adds its own
// bookkeeping, so under it a peak says nothing about what the program keeps:
// the bounds are checked in the other builds only.
inline bool peakMemoryIsMeaningful()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

// One line per attack in the test's output: what it cost the program, for
// the record beside the bounds the test checks.
inline void printAttackCost(const char* attack, qint64 bytesSent, qint64 peakGrowth)
{
    std::printf("attack cost: %s: %.1f MiB sent, peak memory +%.1f MiB\n", attack,
                double(bytesSent) / (1 << 20), double(qMax<qint64>(peakGrowth, 0)) / (1 << 20));
}

#endif // PEAKMEMORY_H
