#ifndef TEMPORARYTARGET_H
#define TEMPORARYTARGET_H

#include <qcpatch/file_replacement.h>

#include <QString>

#include <functional>

// A file beside a target for writing its new content, so that the target
// never holds a partial or unverified file: the finished file is renamed over
// the target in one step; otherwise the destructor removes it. The engine's
// temporary file does the work, so the updater and the engine name, sync and
// replace files alike.
class TemporaryTarget
{
public:
    // Fills the file at path (an empty file, which it opens by name and
    // truncates); on failure sets *reason, which is never null, to why.
    using Writer = std::function<bool(const QString& path, QString* reason)>;

    // sync: kByCaller when the caller syncs the file (or its file system)
    // before anything relies on the target's name.
    explicit TemporaryTarget(const QString& target, qcpatch::Sync sync = qcpatch::Sync::kNow);

    TemporaryTarget(const TemporaryTarget&) = delete;
    TemporaryTarget& operator=(const TemporaryTarget&) = delete;

    // Has write fill the temporary file, then syncs it (as chosen) and replaces the
    // target with it. An existing target's permission bits carry over, so a
    // replaced executable stays executable. On failure *reason (when not
    // null) is the writer's reason, or "cannot write beside TARGET: reason"
    // when the file could not be created or committed.
    bool writeWith(const Writer& write, QString* reason);

private:
    bool commit();
    QString failureText() const;

    qcpatch::TemporaryFile m_file;
    QString m_target;
    QString m_path;
    QString m_error;
    qcpatch::Sync m_sync;
};

#endif // TEMPORARYTARGET_H
