/*
 * Decodes banner image bytes, shows them with their click URL on a UrlClickLabel, and caches them
 * through BannerCache.
 */
#include "bannerdisplay.h"

#include "bannercache.h"
#include "urlclicklabel.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QUrl>

QImage BannerDisplay::decode(const QByteArray &bannerImage)
{
    QBuffer buffer;
    buffer.setData(bannerImage);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // size() reads only the header, so an image above MaxPixels is refused before its pixels are
    // decoded; an unknown size falls through to read().
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > MaxPixels) {
        qDebug() << "Banner image too large:" << size;
        return QImage();
    }
    return reader.read();
}

bool BannerDisplay::show(UrlClickLabel *label, const QByteArray &bannerImage, const QString &clickUrl)
{
    qDebug() << "Banner data available";
    const QImage image = decode(bannerImage);
    if (image.isNull()) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return false;
    }

    // The tooltip shows only the scheme and host of the link.
    const QUrl url(clickUrl, QUrl::TolerantMode);
    label->setToolTip(QCoreApplication::translate("MainWindow", "Click to open \"%1://%2\"")
                              .arg(url.scheme(), url.host(QUrl::FullyDecoded)));
    label->setUrl(clickUrl);
    // The label scales its contents to its fixed banner size.
    label->setPixmap(QPixmap::fromImage(image));
    qDebug() << "Banner pixmap loaded";

    // Only an image that decoded is cached, re-encoded as JPEG.
    BannerCache::store(image, clickUrl);
    return true;
}
