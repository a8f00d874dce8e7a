#include "downloadtaskspecification.h"

#include "filehashfollower.h"
#include "partialdownload.h"
#include "workerpool.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// Bytes written between two hand-overs to the digest follower.
const qint64 DigestStep = 256 * 1024;

// A file name with a ".." component could lead outside the directory its
// creator meant; such a name is never opened.
bool hasParentComponent(const QString& fileName)
{
    const QStringList parts = fileName.split(QLatin1Char('/'));
    return parts.contains(QStringLiteral(".."));
}

} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* accessManager,
                                                     const FileServer& fileServer,
                                                     const QString& urlPath, int versionNr,
                                                     const QString& fileName,
                                                     qint64 expectedSize, QObject* parent,
                                                     qreal weight)
    : TaskSpecification(parent, weight),
      m_AccessManager(accessManager),
      m_FileServer(fileServer),
      m_UrlPath(urlPath),
      m_VersionNr(versionNr),
      m_File(fileName),
      m_ExpectedSize(expectedSize),
      m_InitialExpectedSize(expectedSize)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (p_Reply) {
        disconnect(p_Reply, nullptr, this, nullptr);
        p_Reply->deleteLater();
        p_Reply = nullptr;
    }
}

void DownloadTaskSpecification::setMaximumSize(qint64 maxBytes)
{
    m_MaximumSize = maxBytes >= 0 ? maxBytes : -1;
}

QUrl DownloadTaskSpecification::url() const
{
    return m_FileServer.fileUrl(m_VersionNr, m_UrlPath);
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_UrlPath;
    emit message(QStringLiteral("Downloading %1").arg(m_UrlPath));
    state = TASK_RUNNING;
    startDownload();
    // Bytes kept from an earlier run are done, but were not moved just now.
    m_BytesAtLastPoll = m_BytesWritten;
}

void DownloadTaskSpecification::startDownload()
{
    if (hasParentComponent(m_File.fileName())) {
        qWarning() << "Refusing to write" << m_File.fileName();
        emit message(QStringLiteral("Refusing to save %1 outside the download directory")
                         .arg(m_File.fileName()));
        setFailed();
        return;
    }
    const qint64 keep = resumableBytes();
    if (!openForAttempt(keep)) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }

    const QUrl requestUrl = url();
    QNetworkRequest request(requestUrl);
    if (m_ResumedFrom > 0) {
        const PartialDownload record = PartialDownload::load(m_File.fileName());
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_ResumedFrom) + '-');
        // The rest only of the very bytes kept; otherwise the whole file.
        request.setRawHeader("If-Range", record.validator());
        // Ranges count stored bytes, not those of a compressed transfer.
        request.setRawHeader("Accept-Encoding", "identity");
        qDebug() << "Requesting the rest of" << requestUrl << "from byte" << m_ResumedFrom;
    } else {
        qDebug() << "Requesting download of" << requestUrl;
    }

    p_Reply = m_AccessManager ? m_AccessManager->get(request) : nullptr;
    if (!p_Reply) {
        // Nothing was received; an empty file must not look like a download.
        cleanupAttempt(m_ResumedFrom == 0);
        emit error(QStringLiteral("Download failed to initialize"));
        setFailed();
        return;
    }

    if (p_Reply->isRunning()) {
        // Without a bound Qt buffers whatever arrives while the main thread is
        // busy; a capped download keeps that bounded as well.
        if (m_MaximumSize >= 0)
            p_Reply->setReadBufferSize(CappedReadBufferSize);
        connect(p_Reply, &QNetworkReply::downloadProgress, this,
                &DownloadTaskSpecification::onDownloadProgress);
        connect(p_Reply, &QNetworkReply::readyRead, this,
                &DownloadTaskSpecification::onReadyRead);
        connect(p_Reply, &QNetworkReply::finished, this,
                &DownloadTaskSpecification::onDownloadFinished);
        connect(p_Reply, &QNetworkReply::metaDataChanged, this,
                &DownloadTaskSpecification::onMetaDataChanged);
    } else {
        retryOrFail(p_Reply->errorString());
    }
}

qint64 DownloadTaskSpecification::resumableBytes()
{
    const PartialDownload record = PartialDownload::load(m_File.fileName());
    if (!record.isValid() || record.url() != url().toString())
        return 0;
    const qint64 kept = QFileInfo(m_File.fileName()).size();
    if (kept <= 0)
        return 0;
    // A file as long as the listed size or the cap has no rest to ask for:
    // it is complete but was judged wrong, or it is not this file at all.
    if (m_InitialExpectedSize >= 0 && kept >= m_InitialExpectedSize)
        return 0;
    if (m_MaximumSize >= 0 && kept >= m_MaximumSize)
        return 0;
    return kept;
}

void DownloadTaskSpecification::followDigestFrom(qint64 keep)
{
    if (m_ExpectedDigest.isEmpty())
        return;
    // Within a run the follower has seen every byte kept; bytes kept by an
    // earlier run are read back first, while the rest is already asked for.
    if (m_Digest && !m_Digest->failed() && m_Digest->target() == keep && keep > 0)
        return;
    if (m_Digest)
        disconnect(m_Digest.get(), nullptr, this, nullptr);
    m_Digest = std::make_shared<FileHashFollower>(m_File.fileName(), WorkerPool::of(this));
    const quint64 generation = ++m_DigestGeneration;
    // Queued: the follower reports from its pool thread.
    connect(m_Digest.get(), &FileHashFollower::caughtUp, this,
            [this, generation](qint64 hashed) { onDigestCaughtUp(generation, hashed); },
            Qt::QueuedConnection);
    m_DigestAdvancedTo = 0;
    if (keep > 0) {
        FileHashFollower::advance(m_Digest, keep);
        m_DigestAdvancedTo = keep;
    }
}

void DownloadTaskSpecification::advanceDigest()
{
    if (!m_Digest || m_BytesWritten <= m_DigestAdvancedTo)
        return;
    if (m_File.isOpen() && !m_File.flush())
        return;
    FileHashFollower::advance(m_Digest, m_BytesWritten);
    m_DigestAdvancedTo = m_BytesWritten;
}

void DownloadTaskSpecification::onDigestCaughtUp(quint64 generation, qint64 hashed)
{
    if (generation != m_DigestGeneration || !m_AwaitingDigest || state != TASK_RUNNING || !m_Digest)
        return;
    if (!m_Digest->failed() && hashed < m_BytesWritten)
        return;
    m_AwaitingDigest = false;
    checkDigest();
}

bool DownloadTaskSpecification::openForAttempt(qint64 keep)
{
    m_StatusSeen = false;
    m_AnnouncedEnd = -1;
    m_Keepable = keep > 0;
    m_ResumedFrom = keep;
    m_AttemptStart = keep;
    m_AwaitingDigest = false;
    if (keep > 0) {
        m_BytesWritten = keep;
        m_Joined = true;
        if (m_ExpectedSize > 0)
            setProgress(qMin(1.0, qreal(m_BytesWritten) / qreal(m_ExpectedSize)));
        followDigestFrom(keep);
        return m_File.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    PartialDownload::remove(m_File.fileName());
    m_BytesWritten = 0;
    m_Joined = false;
    const bool opened = m_File.open(QIODevice::WriteOnly | QIODevice::Truncate);
    followDigestFrom(0);
    return opened;
}

void DownloadTaskSpecification::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (m_MaximumSize >= 0 && m_ResumedFrom + bytesReceived > m_MaximumSize) {
        refuseOversized(m_ResumedFrom + bytesReceived);
        return;
    }
    // Only an announced length counts: at the end of a body without one the
    // reply reports the received count as its total, which is no expectation.
    if (bytesTotal > 0 && m_ExpectedSize == -1 && p_Reply
        && p_Reply->header(QNetworkRequest::ContentLengthHeader).isValid())
        m_ExpectedSize = m_ResumedFrom + bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailable();
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!p_Reply || m_StatusSeen)
        return;
    const QVariant status = p_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_StatusSeen = true;
    const int code = status.toInt();
    if (code == 206 && m_ResumedFrom > 0) {
        acceptPartialAnswer();
        return;
    }
    if (code != 200) {
        // The kept bytes are no start of what the server now has.
        const bool dropKept = code == 416;
        const QString reason = QStringLiteral("%1 returned %2").arg(m_UrlPath).arg(code);
        if (dropKept)
            cleanupAttempt(true);
        retryOrFail(reason);
        return;
    }
    acceptWholeAnswer();
}

bool DownloadTaskSpecification::acceptWholeAnswer()
{
    if (m_ResumedFrom > 0) {
        // The file changed on the server, or the server ignores ranges: the
        // body is the whole file, which replaces the kept bytes.
        qDebug() << "Whole file instead of the rest of" << m_UrlPath;
        m_File.close();
        discardPartial();
        m_ResumedFrom = 0;
        m_BytesAtLastPoll = 0;
        m_ExpectedSize = m_InitialExpectedSize;
        setProgress(0.0);
        if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return retryOrFail(m_File.errorString());
        followDigestFrom(0);
    }
    // An announced length over the cap is refused before the body is read.
    const QVariant length = p_Reply->header(QNetworkRequest::ContentLengthHeader);
    if (m_MaximumSize >= 0 && length.isValid() && length.toLongLong() > m_MaximumSize)
        return refuseOversized(length.toLongLong());
    if (length.isValid())
        m_AnnouncedEnd = length.toLongLong();
    const PartialDownload record = PartialDownload::fromReply(url().toString(), p_Reply);
    m_Keepable = record.isValid() && record.save(m_File.fileName());
    return true;
}

bool DownloadTaskSpecification::acceptPartialAnswer()
{
    // "bytes FIRST-LAST/TOTAL", TOTAL possibly "*".
    const QByteArray range = p_Reply->rawHeader("Content-Range").trimmed();
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
    if (range.startsWith("bytes ")) {
        const QByteArray spec = range.mid(6).trimmed();
        const int dash = spec.indexOf('-');
        const int slash = spec.indexOf('/');
        if (dash > 0 && slash > dash) {
            bool ok = false;
            first = spec.left(dash).toLongLong(&ok);
            if (!ok)
                first = -1;
            last = spec.mid(dash + 1, slash - dash - 1).toLongLong(&ok);
            if (!ok)
                last = -1;
            const QByteArray totalText = spec.mid(slash + 1);
            total = totalText == "*" ? -1 : totalText.toLongLong(&ok);
            if (totalText != "*" && !ok)
                first = -1;
        }
    }
    if (first != m_ResumedFrom || last < first || (total >= 0 && last >= total)) {
        const QString reason = QStringLiteral("%1 answered with %2 for the rest from byte %3")
                                   .arg(m_UrlPath, QString::fromLatin1(range))
                                   .arg(m_ResumedFrom);
        cleanupAttempt(true);
        return retryOrFail(reason);
    }
    const qint64 end = total >= 0 ? total : last + 1;
    if (m_MaximumSize >= 0 && end > m_MaximumSize)
        return refuseOversized(end);
    if (m_InitialExpectedSize >= 0 && end > m_InitialExpectedSize) {
        const QString reason = QStringLiteral("%1 sent more than the expected %2 bytes")
                                   .arg(m_UrlPath)
                                   .arg(m_InitialExpectedSize);
        cleanupAttempt(true);
        return retryOrFail(reason);
    }
    if (m_ExpectedSize == -1 && total >= 0)
        m_ExpectedSize = total;
    m_AnnouncedEnd = last + 1;
    qDebug() << "Continuing" << m_UrlPath << "from byte" << m_ResumedFrom;
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!p_Reply)
        return;
    if (p_Reply->error() != QNetworkReply::NoError) {
        if (p_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            p_Reply->close();
        retryOrFail(p_Reply->errorString());
        return;
    }
    if (!readAvailable())
        return;
    // Qt may end a part cut short by the server without an error; the
    // announced end tells.
    if (m_AnnouncedEnd >= 0 && m_BytesWritten < m_AnnouncedEnd) {
        retryOrFail(QStringLiteral("%1 ended after %2 of %3 bytes")
                        .arg(m_UrlPath)
                        .arg(m_BytesWritten)
                        .arg(m_AnnouncedEnd));
        return;
    }
    QNetworkReply* reply = p_Reply;
    p_Reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->close();
    reply->deleteLater();
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    const bool exists = m_File.exists();
    qDebug() << "Download finished:" << m_UrlPath << m_File.fileName() << m_File.isOpen()
             << exists;
    if (!exists) {
        // The body was saved a moment ago; something else removed it.
        qCritical() << "Downloaded file vanished:" << m_File.fileName();
        emit message(QStringLiteral("Downloaded file %1 is missing").arg(m_File.fileName()));
        setFailed();
        return;
    }
    // Complete: nothing is left to continue.
    PartialDownload::remove(m_File.fileName());
    m_Keepable = false;
    if (m_ExpectedDigest.isEmpty() || !m_Digest) {
        emit message(QStringLiteral("Downloading %1 finished").arg(m_UrlPath));
        setFinished();
        return;
    }
    advanceDigest();
    m_AwaitingDigest = true;
    // The follower reports when it has the last bytes; usually at once.
    if (m_Digest->hashed() >= m_BytesWritten && !m_Digest->hex().isEmpty()) {
        m_AwaitingDigest = false;
        checkDigest();
    }
}

void DownloadTaskSpecification::checkDigest()
{
    const bool readBack = m_Digest && !m_Digest->failed() && m_Digest->hashed() == m_BytesWritten;
    const QString digest = readBack ? m_Digest->hex() : QString();
    if (!digest.isEmpty() && digest.compare(m_ExpectedDigest, Qt::CaseInsensitive) == 0) {
        emit message(QStringLiteral("Downloading %1 finished").arg(m_UrlPath));
        setFinished();
        return;
    }
    if (m_Joined || !readBack) {
        // Any of the m_Joined parts may be the wrong one (or the file could not
        // be read back); one whole transfer decides.
        qWarning() << "Digest mismatch of the m_Joined" << m_File.fileName();
        discardPartial();
        retryOrFail(QStringLiteral("%1 does not match its digest; downloading it again whole")
                        .arg(m_UrlPath));
        return;
    }
    emit message(QStringLiteral("Signature check failed for %1").arg(m_File.fileName()));
    m_DigestRefused = true;
    setFailed();
}

bool DownloadTaskSpecification::readAvailable()
{
    while (p_Reply) {
        m_StallCount = 0;
        const qint64 available = p_Reply->bytesAvailable();
        if (available == 0)
            return true;

        QByteArray chunk(int(qMin(available, ReadChunkSize)), Qt::Uninitialized);
        const qint64 got = p_Reply->read(chunk.data(), chunk.size());
        if (got < 0) {
            retryOrFail(p_Reply->errorString());
            return false;
        }
        if (got == 0)
            return true;

        if (m_MaximumSize >= 0 && m_BytesWritten + got > m_MaximumSize)
            return refuseOversized(m_BytesWritten + got);

        // A server that keeps sending must not fill the disk: more than the
        // listed size can never be the listed file, and what came with it
        // is suspect too.
        if (m_InitialExpectedSize >= 0 && m_BytesWritten + got > m_InitialExpectedSize) {
            const QString reason = QStringLiteral("%1 sent more than the expected %2 bytes")
                                       .arg(m_UrlPath)
                                       .arg(m_InitialExpectedSize);
            cleanupAttempt(true);
            retryOrFail(reason);
            return false;
        }

        const qint64 written = m_File.write(chunk.constData(), got);
        if (written < 0) {
            retryOrFail(m_File.errorString());
            return false;
        }
        if (written < got) {
            // The file's end is unknown now; what it holds cannot be continued.
            const QString reason = QStringLiteral("Error writing to file %1. Should write %2 bytes "
                                                  "but wrote %3 bytes")
                                       .arg(m_File.fileName())
                                       .arg(got)
                                       .arg(written);
            cleanupAttempt(true);
            retryOrFail(reason);
            return false;
        }

        m_BytesWritten += got;
        // In steps, so that the follower reads large pieces.
        if (m_BytesWritten - m_DigestAdvancedTo >= DigestStep)
            advanceDigest();
        if (m_ExpectedSize > 0)
            setProgress(qMin(1.0, qreal(m_BytesWritten) / qreal(m_ExpectedSize)));
    }
    return true;
}

bool DownloadTaskSpecification::retryOrFail(const QString& reason)
{
    const qint64 before = m_AttemptStart;
    cleanupAttempt();
    emit message(reason);
    // An attempt whose bytes were kept brought the file closer to its end: a
    // link that breaks often but keeps delivering still completes the file.
    // Only attempts without progress count.
    const bool progressed = m_BytesWritten > before;
    if (progressed) {
        qDebug() << "Kept" << m_BytesWritten << "bytes of" << m_UrlPath << "; continuing";
        startDownload();
        return true;
    }
    ++m_RetryCount;
    if (m_RetryCount > MaxAttempts - 1) {
        emit message(QStringLiteral("Unable to download %1").arg(m_UrlPath));
        // Kept bytes with their record stay for a later run of the session.
        if (!PartialDownload::load(m_File.fileName()).isValid())
            discardPartial();
        setFailed();
        return false;
    }
    startDownload();
    return true;
}

bool DownloadTaskSpecification::refuseOversized(qint64 size)
{
    qWarning() << "Refusing" << m_UrlPath << "of at least" << size << "bytes, limit"
               << m_MaximumSize;
    cleanupAttempt(true);
    emit message(QStringLiteral("%1 is larger than the limit of %2 bytes")
                     .arg(m_UrlPath)
                     .arg(m_MaximumSize));
    emit message(QStringLiteral("Unable to download %1").arg(m_UrlPath));
    m_File.remove();
    setFailed();
    return false;
}

void DownloadTaskSpecification::cleanupAttempt(bool dropPartial)
{
    m_AwaitingDigest = false;
    if (p_Reply) {
        QNetworkReply* reply = p_Reply;
        p_Reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        // An attempt given up ends its transfer now: until the deferred
        // deletion runs, Qt would otherwise go on receiving (and discarding)
        // what a server that never stops sends.
        reply->abort();
        reply->deleteLater();
    }
    m_StallCount = 0;
    const bool wasOpen = m_File.isOpen();
    if (wasOpen)
        m_File.close();
    const bool keep = !dropPartial && m_Keepable && m_BytesWritten > 0;
    m_Keepable = false;
    m_ResumedFrom = 0;
    if (keep) {
        // Counters and progress stay where the kept bytes put them, and the
        // digest follows them.
        m_BytesAtLastPoll = qMin(m_BytesAtLastPoll, m_BytesWritten);
        advanceDigest();
        return;
    }
    if (wasOpen || dropPartial)
        discardPartial();
    m_BytesAtLastPoll = 0;
    m_BytesWritten = 0;
    m_ExpectedSize = m_InitialExpectedSize;
    setProgress(0.0);
}

void DownloadTaskSpecification::discardPartial()
{
    m_File.remove();
    PartialDownload::remove(m_File.fileName());
    if (m_Digest)
        disconnect(m_Digest.get(), nullptr, this, nullptr);
    m_Digest.reset();
    m_DigestAdvancedTo = 0;
    m_BytesWritten = 0;
    m_Joined = false;
}

void DownloadTaskSpecification::getDownloadProgress(quint64* downloadDone,
                                                    quint64* downloadTotal, quint64* speed,
                                                    bool* downloading) const
{
    *downloadDone = quint64(m_BytesWritten);
    *downloadTotal = m_ExpectedSize >= 0 ? quint64(m_ExpectedSize) : 0;
    *speed = quint64(qMax<qint64>(0, m_BytesWritten - m_BytesAtLastPoll));
    if (state == TASK_RUNNING && p_Reply && m_StallCount < StallLimit)
        *downloading = true;
}

void DownloadTaskSpecification::endPoll()
{
    m_BytesAtLastPoll = m_BytesWritten;
    if (state != TASK_RUNNING || !p_Reply)
        return;
    if (++m_StallCount > StallLimit)
        retryOrFail(QStringLiteral("file %1 timed out").arg(m_UrlPath));
}

void DownloadTaskSpecification::cancel()
{
    cancelRequested = true;
    if (state == TASK_RUNNING) {
        cleanupAttempt();
        setCanceled();
    }
}

void DownloadTaskSpecification::abortForOtherTask(TaskSpecification* other)
{
    // A sibling that ended through the user's cancellation is no failure. The
    // cancellation reaches the siblings one after another, and the first one
    // to end tells the others before their own cancel() arrives; ending as
    // cancel() would keeps the run's end a cancellation.
    if (other && other->state == TASK_CANCELED) {
        cancelRequested = true;
        cleanupAttempt();
        setCanceled();
        return;
    }
    if (p_Reply) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_UrlPath));
        cleanupAttempt();
    }
    setFailed();
}

void DownloadTaskSpecification::reset()
{
    cleanupAttempt();
    m_RetryCount = 0;
    m_DigestRefused = false;
    TaskSpecification::reset();
}
