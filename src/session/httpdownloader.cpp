#include "httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request, qint64 maxSize, int timeoutMs)
    : m_request(request)
    , m_maxSize(maxSize >= 0 ? maxSize : MaxAnswerSize)
    , m_timeoutMs(timeoutMs > 0 ? timeoutMs : AnswerTimeoutMs)
{
    // Deleting a QThread before it has fully finished aborts the process, so
    // the deletion waits for finished() rather than being scheduled from run().
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    // The manager, the reply and the timer belong to this thread, and so do
    // the handlers below (their context objects live here); only the results
    // cross to the creating thread, through queued signals.
    QNetworkAccessManager manager;
    QNetworkRequest request(m_request);
    // Asked for gzip, Qt inflates a compressed answer on its own, whole pieces
    // at a time before the cap could count them; a plain answer is what every
    // static server sends anyway.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = manager.get(request);
    if (!reply) {
        fail(nullptr, QStringLiteral("the request could not be made"));
        return;
    }
    // Qt stops reading the socket once this much waits unread.
    reply->setReadBufferSize(m_maxSize + 1);

    connect(reply, &QNetworkReply::metaDataChanged, reply, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > m_maxSize)
            fail(reply, QStringLiteral("the answer announces %1 bytes, more than %2")
                            .arg(length.toLongLong())
                            .arg(m_maxSize));
    });
    connect(reply, &QNetworkReply::readyRead, reply, [this, reply] {
        if (!takeAvailable(reply))
            fail(reply, QStringLiteral("the answer is larger than %1 bytes").arg(m_maxSize));
    });
    connect(reply, &QNetworkReply::finished, reply, [this, reply] { on_downloadFinished(reply); });

    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, reply, [this, reply] {
        fail(reply, QStringLiteral("no complete answer within %1 ms").arg(m_timeoutMs));
    });
    deadline.start(m_timeoutMs);

    if (!m_done)
        exec();
    deadline.stop();
    // The manager deletes the reply as it goes, here on this thread.
}

bool HTTPDownloader::takeAvailable(QNetworkReply *reply)
{
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return true;
    if (m_data.size() + available > m_maxSize)
        return false;
    m_data += reply->read(available);
    return true;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    if (m_done || !reply)
        return;
    // HTTP error statuses are errors too; their bodies are not an answer.
    if (reply->error() != QNetworkReply::NoError) {
        fail(reply, reply->errorString());
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        fail(reply, QStringLiteral("the server answered with status %1").arg(status));
        return;
    }
    if (!takeAvailable(reply)) {
        fail(reply, QStringLiteral("the answer is larger than %1 bytes").arg(m_maxSize));
        return;
    }
    m_done = true;
    const QByteArray data = m_data;
    m_data.clear();
    emit download_available(data);
    quit();
}

void HTTPDownloader::fail(QNetworkReply *reply, const QString &reason)
{
    if (m_done)
        return;
    m_done = true;
    m_data.clear();
    // Logged once, by the version check, with the URL it asked.
    // abort() reports finished at once, which m_done now ignores.
    if (reply)
        reply->abort();
    emit download_failed(reason);
    emit download_available(QByteArray());
    quit();
}
