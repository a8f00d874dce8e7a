#ifndef HTTPDOWNLOADER_H
#define HTTPDOWNLOADER_H

#include <QByteArray>
#include <QNetworkRequest>
#include <QThread>

class QNetworkReply;

// Runs one GET request on a thread of its own and hands the body to the
// creating thread. The object deletes itself once its thread has ended.
class HTTPDownloader : public QThread
{
    Q_OBJECT

public:
    explicit HTTPDownloader(const QNetworkRequest &request);

signals:
    // The response body; empty when the request failed.
    void download_available(QByteArray data);

public slots:
    virtual void on_downloadFinished(QNetworkReply *reply);

protected:
    void run() override;

private:
    QNetworkRequest m_request;
};

#endif // HTTPDOWNLOADER_H
