#ifndef BANNERDISPLAY_H
#define BANNERDISPLAY_H

#include <QByteArray>
#include <QString>

class QImage;
class UrlClickLabel;

// Shows a banner that arrived from the engine (downloaded or cached) in the
// window's banner label and caches it for the next start.
class BannerDisplay
{
public:
    BannerDisplay() = delete;

    // Larger images are refused before decoding: the banner is 468x60, and a
    // small compressed file could otherwise claim gigabytes of pixels.
    static const qint64 MaxPixels = 4096 * 4096;

    // Decodes the image (format from the data), sets tool tip, link and pixmap
    // of the label and writes the cache. False when the data is no image; the
    // label and the cache are then left as they were.
    static bool show(UrlClickLabel *label, const QByteArray &bannerImage, const QString &clickUrl);

    // The image in the data, or a null image.
    static QImage decode(const QByteArray &bannerImage);
};

#endif // BANNERDISPLAY_H
