#include "httpdownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request)
    : m_request(request)
{
    // Deleting a QThread before it has fully finished aborts the process, so
    // the deletion waits for finished() rather than being scheduled from run().
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    // The manager and its replies belong to this thread; the finished reply is
    // handled by on_downloadFinished on the thread that owns this object.
    auto manager = std::make_unique<QNetworkAccessManager>();
    connect(manager.get(), &QNetworkAccessManager::finished,
            this, &HTTPDownloader::on_downloadFinished);
    manager->get(m_request);
    exec();
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    QByteArray data;
    // HTTP error statuses are errors too; their bodies are not an answer.
    if (reply->error() == QNetworkReply::NoError)
        data = reply->readAll();
    emit download_available(data);
    reply->deleteLater();
    quit();
}
