#ifndef HTTPDOWNLOADER_H
#define HTTPDOWNLOADER_H

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QThread>

class QNetworkReply;

// Runs one GET request on a thread of its own and hands the body to the
// creating thread. The answer is small by nature, so it is capped while it
// streams and must be complete within a time-out: a server that sends too
// much, never stops or stalls ends the query with a failure instead of
// filling memory or hanging the run. The object deletes itself once its
// thread has ended.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    // The largest answer taken, in bytes.
    static constexpr qint64 MaxAnswerSize = 64 * 1024;
    // From the request until the last byte, in milliseconds.
    static constexpr int AnswerTimeoutMs = 30000;

    explicit HTTPDownloader(const QNetworkRequest &request, qint64 maxSize = MaxAnswerSize,
                            int timeoutMs = AnswerTimeoutMs);

signals:
    // The response body; empty when the request failed.
    void download_available(QByteArray data);
    // Why the request failed; emitted right before the empty download_available.
    void download_failed(QString reason);

public slots:
    // Runs on the query's own thread, like every handler of the reply.
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

private:
    // Moves what has arrived into m_data; false when that makes it too large.
    bool takeAvailable(QNetworkReply *reply);
    // Ends the query without an answer; only the first end counts.
    void fail(QNetworkReply *reply, const QString &reason);

    QNetworkRequest m_request;
    const qint64 m_maxSize;
    const int m_timeoutMs;
    // Touched by the query's thread only.
    QByteArray m_data;
    bool m_done = false;
};

#endif // HTTPDOWNLOADER_H
