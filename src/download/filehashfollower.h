#ifndef FILEHASHFOLLOWER_H
#define FILEHASHFOLLOWER_H

#include "filedigest.h"

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <memory>

// Hashes a file that is being written, on a pool thread, reading back what
// the writer has flushed (from the page cache): the writer's thread only
// writes, the digest is ready right after the last byte, and no bytes are
// held in memory for it. Bytes already on disk (a download's kept part) are
// hashed the same way, first.
class FileHashFollower : public QObject
{
    Q_OBJECT

public:
    // pool: where the hashing runs (the download's task tree's, not owned).
    // Without one, or once it is gone, the follower fails.
    FileHashFollower(const QString& fileName, QThreadPool* pool);

    // The first `end` bytes of the file are written and flushed: hash up to
    // there. The running worker holds a reference, so the follower outlives
    // it even when its owner lets go.
    static void advance(const std::shared_ptr<FileHashFollower>& follower, qint64 end);

    // Bytes asked for so far and bytes hashed so far.
    qint64 target() const;
    qint64 hashed() const;
    // The file could not be read back as far as asked.
    bool failed() const;
    // The digest of the hashed bytes; empty while a worker runs.
    QString hex() const;

signals:
    // Emitted from the worker's thread each time it has caught up with the
    // target (or failed); receivers get it queued.
    void caughtUp(qint64 hashed);

private:
    void drain();

    const QString m_FileName;
    const QPointer<QThreadPool> m_Pool;
    mutable QMutex m_Mutex;
    qint64 m_Target = 0;
    qint64 m_Hashed = 0;
    bool m_Running = false;
    bool m_Failed = false;
    // Touched only by the one worker running at a time, and by hex() once
    // none runs.
    QFile m_Reader;
    Sha512Stream m_Stream;
};

#endif // FILEHASHFOLLOWER_H
