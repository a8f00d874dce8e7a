/*
 * Downloads one file with a QNetworkReply and streams its body into m_File, chunk by chunk. It
 * enforces an optional hard cap and the listed size, retries failed attempts and notices stalls.
 * execute() leads to startDownload(), which opens the file and issues the GET. onMetaDataChanged()
 * then checks the status and the announced length, while onReadyRead() and onDownloadFinished()
 * drain the body through readAvailable(). A failure goes to retryOrFail(), which either starts
 * over or ends the task. An oversized body goes to refuseOversized(), which never retries.
 * cleanupAttempt() is the shared reset of the reply, the partial file and the per-attempt
 * counters. stallCount links the polled getDownloadProgress(), which raises it, to
 * readAvailable(), which clears it.
 */
#include "downloadtaskspecification.h"

#include "fileserver.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// A file name with a ".." component could lead outside the directory its
// creator meant; such a name is never opened.
bool hasParentComponent(const QString& fileName)
{
    // The name is split on '/' only. So "..", "../x" and "a/../b" are caught, while "a..b" is not.
    const QStringList parts = fileName.split(QLatin1Char('/'));
    return parts.contains(QStringLiteral(".."));
}

} // namespace

// expectedSize may later be filled in from Content-Length. initialExpectedSize keeps the listed
// size for the overrun check and for restoring expectedSize between attempts.
DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager* accessManager,
                                                     const QString& urlPath, int versionNr,
                                                     const QString& fileName,
                                                     qint64 expectedSize, QObject* parent,
                                                     qreal weight)
    : TaskSpecification(parent, weight),
      p_AccessManager(accessManager),
      m_UrlPath(urlPath),
      m_VersionNr(versionNr),
      m_File(fileName),
      expectedSize(expectedSize),
      initialExpectedSize(expectedSize)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    // Disconnecting first means a reply still alive until its deferred deletion cannot call slots
    // on this destroyed object.
    if (p_Reply) {
        disconnect(p_Reply, nullptr, this, nullptr);
        p_Reply->deleteLater();
        p_Reply = nullptr;
    }
}

void DownloadTaskSpecification::setMaximumSize(qint64 maxBytes)
{
    // Any negative value is stored as -1, so the other checks only need to test m_MaximumSize >=
    // 0.
    m_MaximumSize = maxBytes >= 0 ? maxBytes : -1;
}

QUrl DownloadTaskSpecification::url() const
{
    return FileServer::fileUrl(m_VersionNr, m_UrlPath);
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_UrlPath;
    emit message(QStringLiteral("Downloading %1").arg(m_UrlPath));
    // The state is set before startDownload(), because that call can already end the task
    // synchronously through setFailed() or retryOrFail().
    state = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    // This runs on every attempt, since retryOrFail() comes back here. It runs before the open, so
    // a refused name is never created or truncated.
    if (hasParentComponent(m_File.fileName())) {
        qWarning() << "Refusing to write" << m_File.fileName();
        emit message(QStringLiteral("Refusing to save %1 outside the download directory")
                         .arg(m_File.fileName()));
        setFailed();
        return;
    }
    // Truncate empties a file left over under this name, so the body always starts at offset zero.
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }

    const QUrl requestUrl = url();
    QNetworkRequest request(requestUrl);
    qDebug() << "Requesting download of" << requestUrl;

    // A missing manager is treated like a get() that returned nothing: the task fails at once,
    // without retrying.
    p_Reply = p_AccessManager ? p_AccessManager->get(request) : nullptr;
    if (!p_Reply) {
        // Nothing was received; the empty file must not look like a download.
        m_File.close();
        m_File.remove();
        emit error(QStringLiteral("Download failed to initialize"));
        setFailed();
        return;
    }

    // A reply that is no longer running at this point is treated as a failed attempt. It gets no
    // connections, and retryOrFail() deletes it.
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

void DownloadTaskSpecification::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // bytesReceived counts what Qt has received, including bytes not yet read. So the cap can trip
    // here before readAvailable() sees those bytes.
    if (m_MaximumSize >= 0 && bytesReceived > m_MaximumSize) {
        refuseOversized(bytesReceived);
        return;
    }
    // Only an announced length counts: at the end of a body without one the
    // reply reports the received count as its total, which is no expectation.
    if (bytesTotal > 0 && expectedSize == -1 && p_Reply
        && p_Reply->header(QNetworkRequest::ContentLengthHeader).isValid())
        expectedSize = bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    // readyRead and finished both drain through readAvailable(), so its cap, overrun and write
    // checks cover every byte.
    readAvailable();
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!p_Reply)
        return;
    const QVariant status = p_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // metaDataChanged can arrive before there is an HTTP status; the check then waits for a later
    // signal.
    if (!status.isValid())
        return;
    const int code = status.toInt();
    // Any status other than 200, e.g. 404 or 500, counts as a failed attempt and is retried while
    // attempts remain.
    if (code != 200) {
        retryOrFail(QStringLiteral("%1 returned %2").arg(m_UrlPath).arg(code));
        return;
    }
    // An announced length over the cap is refused before the body is read.
    const QVariant length = p_Reply->header(QNetworkRequest::ContentLengthHeader);
    // For example, with a cap of 1000 and a Content-Length of 1500, the task fails without reading
    // any of the body.
    if (m_MaximumSize >= 0 && length.isValid() && length.toLongLong() > m_MaximumSize)
        refuseOversized(length.toLongLong());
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
    // A false result means readAvailable() has already ended or restarted the attempt, so this
    // reply must not be touched again.
    if (!readAvailable())
        return;
    QNetworkReply* reply = p_Reply;
    // p_Reply is cleared before downloadFinished() runs, so getDownloadProgress() stops counting
    // stalls for a completed transfer.
    p_Reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->close();
    reply->deleteLater();
    // The file is closed before downloadFinished(), and a closed file is no longer removed by
    // cleanupAttempt().
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    // exists() looks at the path on disk, not at the handle that was just closed.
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
    emit message(QStringLiteral("Downloading %1 finished").arg(m_UrlPath));
    setFinished();
}

bool DownloadTaskSpecification::readAvailable()
{
    while (p_Reply) {
        // The counter is reset even when no bytes are waiting, so any readyRead or finished counts
        // as activity for the stall time-out.
        stallCount = 0;
        const qint64 available = p_Reply->bytesAvailable();
        if (available == 0)
            return true;

        // Each read takes at most ReadChunkSize bytes. With 10000 bytes waiting, the loop reads
        // 4096, then 4096, then 1808.
        QByteArray chunk(int(qMin(available, ReadChunkSize)), Qt::Uninitialized);
        const qint64 got = p_Reply->read(chunk.data(), chunk.size());
        if (got < 0) {
            retryOrFail(p_Reply->errorString());
            return false;
        }
        if (got == 0)
            return true;

        // The cap is checked before writing, so the file never holds more than the cap. With a cap
        // of 5000 and 4096 bytes written, another 4096 makes 8192, and the download is refused.
        if (m_MaximumSize >= 0 && bytesWritten + got > m_MaximumSize)
            return refuseOversized(bytesWritten + got);

        // A server that keeps sending must not fill the disk: more than the
        // listed size can never be the listed file.
        if (initialExpectedSize >= 0 && bytesWritten + got > initialExpectedSize) {
            // Unlike the hard cap, an overrun of the listed size is retried.
            retryOrFail(QStringLiteral("%1 sent more than the expected %2 bytes")
                            .arg(m_UrlPath)
                            .arg(initialExpectedSize));
            return false;
        }

        const qint64 written = m_File.write(chunk.constData(), got);
        if (written < 0) {
            retryOrFail(m_File.errorString());
            return false;
        }
        // A short write counts as a failed attempt, the same as an error.
        if (written < got) {
            retryOrFail(QStringLiteral("Error writing to file %1. Should write %2 bytes but "
                                       "wrote %3 bytes")
                            .arg(m_File.fileName())
                            .arg(got)
                            .arg(written));
            return false;
        }

        bytesWritten += got;
        // Progress is shown only for a known positive size and is clamped at 1.0. For example,
        // 3000 of 4000 bytes gives 0.75.
        if (expectedSize > 0)
            setProgress(qMin(1.0, qreal(bytesWritten) / qreal(expectedSize)));
    }
    return true;
}

bool DownloadTaskSpecification::retryOrFail(const QString& reason)
{
    cleanupAttempt();
    emit message(reason);
    ++retryCount;
    // retryCount counts failed attempts. With MaxAttempts 5, the fifth failure ends the task after
    // four restarts.
    if (retryCount > MaxAttempts - 1) {
        emit message(QStringLiteral("Unable to download %1").arg(m_UrlPath));
        // cleanupAttempt() removes only an open file, so this also covers a file that is already
        // closed.
        m_File.remove();
        setFailed();
        return false;
    }
    // When the new reply is not running, startDownload() calls back into retryOrFail()
    // synchronously. The nesting is bounded by MaxAttempts.
    startDownload();
    return true;
}

bool DownloadTaskSpecification::refuseOversized(qint64 size)
{
    qWarning() << "Refusing" << m_UrlPath << "of at least" << size << "bytes, limit"
               << m_MaximumSize;
    // retryCount is left alone and startDownload() is not called: an oversized body ends the task
    // on the first attempt.
    cleanupAttempt();
    emit message(QStringLiteral("%1 is larger than the limit of %2 bytes")
                     .arg(m_UrlPath)
                     .arg(m_MaximumSize));
    emit message(QStringLiteral("Unable to download %1").arg(m_UrlPath));
    m_File.remove();
    setFailed();
    return false;
}

// Shared by retry, refusal, cancel, abort and reset. It discards the reply, the partial file and
// the per-attempt counters.
void DownloadTaskSpecification::cleanupAttempt()
{
    if (p_Reply) {
        QNetworkReply* reply = p_Reply;
        p_Reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
    }
    stallCount = 0;
    // Only an open file is treated as a partial download and removed; a finished download, already
    // closed, is kept.
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    bytesAtLastPoll = 0;
    bytesWritten = 0;
    // A Content-Length learned in a failed attempt does not carry over into the next one.
    expectedSize = initialExpectedSize;
    setProgress(0.0);
}

void DownloadTaskSpecification::getDownloadProgress(quint64* downloadDone,
                                                    quint64* downloadTotal, quint64* speed,
                                                    bool* downloading)
{
    *downloadDone = quint64(bytesWritten);
    *downloadTotal = expectedSize >= 0 ? quint64(expectedSize) : 0;
    *speed = quint64(bytesWritten - bytesAtLastPoll);
    // speed is the number of bytes since the previous call. At one call per second, that is bytes
    // per second.
    bytesAtLastPoll = bytesWritten;

    // Stalls are counted only while a reply is active. With StallLimit 15, the sixteenth call in a
    // row without a readAvailable() call in between times out.
    if (state == TASK_RUNNING && p_Reply) {
        ++stallCount;
        if (stallCount > StallLimit)
            retryOrFail(QStringLiteral("file %1 timed out").arg(m_UrlPath));
        else
            *downloading = true;
    }
}

void DownloadTaskSpecification::cancel()
{
    // This is recorded even when the task is not running. Only a running task is cleaned up and
    // marked canceled.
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
    // Without an active reply there is nothing to clean up, but the task is still marked failed.
    if (p_Reply) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_UrlPath));
        cleanupAttempt();
    }
    setFailed();
}

void DownloadTaskSpecification::reset()
{
    cleanupAttempt();
    // Clearing the count gives a later execute() the full number of attempts again.
    retryCount = 0;
    TaskSpecification::reset();
}
