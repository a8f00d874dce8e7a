#ifndef BANNERCACHE_H
#define BANNERCACHE_H

#include <QByteArray>
#include <QString>

class QImage;

// The last banner shown, kept in the system's temporary directory so that the
// next start (also the new updater after a self-update) shows it without asking
// the banner server: "quillcast_banner.jpg" holds the image, "quillcast_banner.txt"
// its click URL, percent-encoded UTF-8.
//
// The temporary directory is shared with other users and the names are fixed,
// so the files are read and written only when they are regular files of this
// user, and never through a symbolic link.
class BannerCache
{
public:
    BannerCache() = delete;

    static QString imagePath();
    static QString clickUrlPath();

    // UTF-8, every byte but ASCII letters, digits and "-._~" as "%XX" (upper case).
    static QByteArray encodeClickUrl(const QString &clickUrl);
    // The reverse; the text ends at the first zero byte.
    static QString decodeClickUrl(const QByteArray &encoded);

    // Both files' content; true when both were readable and non-empty.
    static bool load(QByteArray *image, QString *clickUrl);
    // Writes the image as JPEG and the click URL. Failures are only logged.
    static void store(const QImage &image, const QString &clickUrl);
    // Deletes both files (a symbolic link is removed, not its target).
    static void remove();

    // Reads a file only if it is a regular file owned by this user, opened
    // without following a symbolic link.
    static bool readPrivateFile(const QString &path, QByteArray *content);
    // Replaces the content of the file, creating it with mode 0600; refuses
    // symbolic links, files that are not regular, belong to another user or
    // have further hard links.
    static bool writePrivateFile(const QString &path, const QByteArray &content);
};

#endif // BANNERCACHE_H
