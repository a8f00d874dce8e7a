#ifndef FILESYSTEMCLOCK_H
#define FILESYSTEMCLOCK_H

#include <QString>
#include <QtGlobal>

// The current time as a file system stamps it: the change time of a small
// file created in a directory and removed at once. File times come from the
// file system's clock (the server's, for a network file system), in ticks of
// its own, so they are compared only with readings of that clock.
class FileSystemClock
{
public:
    // How far apart two writes may be and still get the same time. Local file
    // systems stamp in ticks of a few milliseconds, others in whole seconds;
    // one second covers those, two the file systems that count in pairs of
    // seconds (a reading without nanoseconds hints at one of them).
    static const qint64 DefaultGranularityNs = 1000000000;
    static const qint64 CoarseGranularityNs = 2000000000;

    // The stamp file's name; the installation's other records share the
    // "qc3_installed_" prefix, which tree comparisons leave out.
    static const char StampName[];

    struct Reading
    {
        qint64 nowNs = 0;
        qint64 granularityNs = DefaultGranularityNs;

        // Whether a file whose change time is changeNs had not been written
        // within a tick of this reading: then any later write gives it a
        // later change time.
        bool isWellBefore(qint64 changeNs) const
        {
            return nowNs > 0 && changeNs < nowNs - granularityNs;
        }
    };

    // Reads the clock in dir; false (and *reading untouched) when the stamp
    // file cannot be made there.
    static bool read(const QString& dir, Reading* reading);
};

#endif // FILESYSTEMCLOCK_H
