#ifndef TEMPORARYTARGET_H
#define TEMPORARYTARGET_H

#include <QString>

// A file name beside a target for writing its new content, so that the target
// never holds a partial or unverified file: commit() renames the finished file
// over the target in one step; otherwise the destructor removes it.
class TemporaryTarget
{
public:
    explicit TemporaryTarget(const QString& target);
    ~TemporaryTarget();

    TemporaryTarget(const TemporaryTarget&) = delete;
    TemporaryTarget& operator=(const TemporaryTarget&) = delete;

    // Where to write; nothing exists there yet.
    QString path() const { return m_path; }

    // Syncs the written file and replaces the target with it. An existing target's
    // permission bits carry over, so a replaced executable stays executable.
    bool commit();

private:
    QString m_target;
    QString m_path;
    bool m_committed = false;
};

#endif // TEMPORARYTARGET_H
