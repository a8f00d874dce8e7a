/*
 * Hashes a file while another thread writes it. advance() raises the target under the mutex and,
 * when no worker runs and none has failed, starts drain() on the pool with a shared reference that
 * keeps the follower alive. drain() reads from the hashed offset up to the target, adds each chunk
 * to the stream, and emits caughtUp once it reaches the target or fails. hashed(), failed() and
 * hex() take the same mutex.
 */
#include "filehashfollower.h"

#include <QMutexLocker>
#include <QRunnable>

#include <memory>

namespace {

// Large enough that the per-read cost vanishes, small enough to stay in cache.
const qint64 ReadSize = 256 * 1024;

} // namespace

FileHashFollower::FileHashFollower(const QString& fileName, QThreadPool* pool)
    : m_FileName(fileName), m_Pool(pool)
{
}

void FileHashFollower::advance(const std::shared_ptr<FileHashFollower>& follower, qint64 end)
{
    if (!follower || end < 0)
        return;
    {
        QMutexLocker locker(&follower->m_Mutex);
        // The target only grows, so a late call with a smaller end never takes back work asked for
        // earlier.
        if (end > follower->m_Target)
            follower->m_Target = end;
        // A running worker rereads m_Target on each pass and picks up the new end itself, so a
        // second worker would only hash bytes twice.
        if (follower->m_Running || follower->m_Failed || follower->m_Hashed >= follower->m_Target)
            return;
        if (!follower->m_Pool) {
            // Nowhere to hash: the digest cannot be had, which the owner
            // learns as it would of an unreadable file.
            follower->m_Failed = true;
            // Unlocked before emitting, because hashed() locks the same mutex.
            locker.unlock();
            emit follower->caughtUp(follower->hashed());
            return;
        }
        follower->m_Running = true;
    }
    std::shared_ptr<FileHashFollower> keepAlive = follower;
    follower->m_Pool->start(QRunnable::create([keepAlive] { keepAlive->drain(); }));
}

qint64 FileHashFollower::target() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Target;
}

qint64 FileHashFollower::hashed() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Hashed;
}

bool FileHashFollower::failed() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Failed;
}

QString FileHashFollower::hex() const
{
    QMutexLocker locker(&m_Mutex);
    if (m_Running)
        return QString();
    return m_Stream.hex();
}

void FileHashFollower::drain()
{
    std::unique_ptr<char[]> buffer(new char[ReadSize]);
    for (;;) {
        qint64 from = 0;
        qint64 to = 0;
        {
            QMutexLocker locker(&m_Mutex);
            if (m_Hashed >= m_Target || m_Failed) {
                // Cleared under the mutex, so an advance() arriving after this starts a new worker
                // instead of being lost.
                m_Running = false;
                const qint64 hashed = m_Hashed;
                locker.unlock();
                emit caughtUp(hashed);
                return;
            }
            from = m_Hashed;
            to = m_Target;
        }
        if (!m_Reader.isOpen()) {
            m_Reader.setFileName(m_FileName);
            m_Reader.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        }
        const bool positioned = m_Reader.isOpen() && m_Reader.seek(from);
        // Reads at most ReadSize per pass; for example, with from 0 and to 600 KiB it reads 256,
        // 256 and then 88 KiB.
        const qint64 got = positioned ? m_Reader.read(buffer.get(), qMin(ReadSize, to - from)) : -1;
        // A failed seek or a short read marks the follower failed, and the next pass reports it
        // through the check above.
        if (got <= 0) {
            QMutexLocker locker(&m_Mutex);
            m_Failed = true;
            continue;
        }
        m_Stream.add(buffer.get(), got);
        QMutexLocker locker(&m_Mutex);
        m_Hashed += got;
    }
}
