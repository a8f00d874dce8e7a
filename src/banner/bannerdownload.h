#ifndef BANNERDOWNLOAD_H
#define BANNERDOWNLOAD_H

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// The engine's side of the banner: shows the cached banner or asks the banner
// server (Banner), downloads the image it names through the engine's network
// access manager, and hands image and click URL on with bannerFound.
class BannerDownload : public QObject
{
    Q_OBJECT

public:
    // Larger images are abandoned, whether announced or counted while they arrive.
    static const qint64 MaxBannerSize = 270000;

    // The manager is not owned; it must outlive this object.
    explicit BannerDownload(QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~BannerDownload() override;

    // Emits bannerFound at once for a cached banner; otherwise, unless a
    // download is running, starts a banner lookup.
    void getBanner();

    bool isDownloading() const { return p_BannerReply != nullptr; }

signals:
    void bannerFound(QByteArray bannerImage, QString clickUrl);

public slots:
    // A lookup's answer: downloads the image. A running download is abandoned
    // first, so a finished download always belongs to the latest answer.
    void onBannerFound(QString bannerUrl, QString clickUrl);

private slots:
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();
    void onBannerDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);

private:
    void abandonDownload();

    QNetworkAccessManager *m_manager;
    QString m_clickUrl;
    QNetworkReply *p_BannerReply = nullptr;
};

#endif // BANNERDOWNLOAD_H
