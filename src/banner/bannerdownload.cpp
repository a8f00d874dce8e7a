/*
 * Fetches the banner image for the window, trying the cache before the network. getBanner emits a
 * cached banner at once; otherwise it starts a Banner lookup, whose answer reaches onBannerFound.
 * onBannerFound checks the address and starts one GET through the shared manager. p_BannerReply is
 * the only download in flight, and isDownloading reads it. Header and progress checks abandon an
 * oversized reply, and the finished slot emits the bytes with the click URL stored when that
 * download began.
 */
#include "bannerdownload.h"

#include "banner.h"
#include "bannercache.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

BannerDownload::BannerDownload(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
{
}

BannerDownload::~BannerDownload()
{
    // The running reply is disconnected and aborted, so none of its signals reach this object
    // after destruction.
    abandonDownload();
}

void BannerDownload::getBanner()
{
    QByteArray image;
    QString clickUrl;
    // A cached banner always wins, and no lookup or download starts.
    if (BannerCache::load(&image, &clickUrl)) {
        qDebug() << "Found temp banner" << clickUrl;
        emit bannerFound(image, clickUrl);
        return;
    }
    // While a download runs, no new lookup is started.
    if (p_BannerReply)
        return;
    // Each call that gets this far creates another lookup parented to this object; its answer
    // arrives in onBannerFound.
    Banner *lookup = new Banner(this);
    connect(lookup, &Banner::bannerFound, this, &BannerDownload::onBannerFound);
    lookup->run();
}

void BannerDownload::onBannerFound(QString bannerUrl, QString clickUrl)
{
    qDebug() << "Found banner" << bannerUrl << clickUrl;
    const QUrl url(bannerUrl, QUrl::TolerantMode);
    // The address comes from an unauthenticated datagram: fetch web images only,
    // never local files or resources.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qDebug() << "Banner url is invalid:" << bannerUrl;
        return;
    }
    // The old reply is dropped before m_clickUrl and the pointer are replaced, so its finished
    // signal cannot emit the new click URL with old bytes.
    abandonDownload();
    qDebug() << "Requesting banner from" << url;
    m_clickUrl = clickUrl;
    p_BannerReply = m_manager->get(QNetworkRequest(url));
    connect(p_BannerReply, &QNetworkReply::finished, this, &BannerDownload::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this, &BannerDownload::onBannermetaDataChanged);
    connect(p_BannerReply, &QNetworkReply::downloadProgress, this,
            &BannerDownload::onBannerDownloadProgress);
}

void BannerDownload::onBannermetaDataChanged()
{
    if (!p_BannerReply)
        return;
    const QVariant length = p_BannerReply->header(QNetworkRequest::ContentLengthHeader);
    // The header is invalid when the server sends none; the progress slot then enforces the limit.
    if (length.isValid() && length.toLongLong() > MaxBannerSize) {
        qDebug().noquote() << "Banner size too large: " + QString::number(length.toLongLong());
        abandonDownload();
    }
}

void BannerDownload::onBannerDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesTotal);
    // Content-Length may be missing or smaller than what the server sends.
    if (p_BannerReply && bytesReceived > MaxBannerSize) {
        qDebug().noquote() << "Banner size too large: received " + QString::number(bytesReceived)
                                      + " bytes";
        abandonDownload();
    }
}

void BannerDownload::onBannerDownloadFinished()
{
    // Ignores a finished signal from any reply that is no longer the current one.
    if (!p_BannerReply || sender() != p_BannerReply)
        return;
    qDebug() << "Banner download finished";
    QNetworkReply *reply = p_BannerReply;
    // Cleared before reading, so isDownloading is already false when bannerFound is emitted.
    p_BannerReply = nullptr;
    const QByteArray bytes = reply->readAll();
    reply->deleteLater();
    // A final check on the whole body, in case the progress slot did not stop it.
    if (bytes.size() > MaxBannerSize) {
        qDebug().noquote() << "Banner size too large: received " + QString::number(bytes.size())
                                      + " bytes";
        return;
    }
    // A failed download yields no or partial bytes, which the display refuses.
    emit bannerFound(bytes, m_clickUrl);
}

void BannerDownload::abandonDownload()
{
    if (!p_BannerReply)
        return;
    // The pointer is cleared and the reply disconnected before abort(), because abort() emits
    // finished, which would otherwise emit partial bytes.
    QNetworkReply *reply = p_BannerReply;
    p_BannerReply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}
