#ifndef TEMPORARYTARGET_H
#define TEMPORARYTARGET_H

#include <qcpatch/file_replacement.h>

#include <QString>

// A file beside a target for writing its new content, so that the target
// never holds a partial or unverified file: commit() renames the finished file
// over the target in one step; otherwise the destructor removes it. The
// engine's temporary file does the work, so the updater and the engine name,
// sync and replace files alike.
class TemporaryTarget
{
public:
    explicit TemporaryTarget(const QString& target);

    TemporaryTarget(const TemporaryTarget&) = delete;
    TemporaryTarget& operator=(const TemporaryTarget&) = delete;

    // Where to write: an empty file of this object's own, which writers open
    // by name and truncate. Empty when it could not be created (error() says
    // why), and then writing there fails.
    QString path() const { return m_path; }

    // Syncs the written file and replaces the target with it. An existing target's
    // permission bits carry over, so a replaced executable stays executable.
    bool commit();

    // The system's reason of the last failure (creation or commit).
    QString error() const { return m_error; }

    // "cannot write beside TARGET: reason", for the failure of a writer that
    // was given no path() or whose commit() failed.
    QString failureText() const;

private:
    qcpatch::TemporaryFile m_file;
    QString m_target;
    QString m_path;
    QString m_error;
};

#endif // TEMPORARYTARGET_H
