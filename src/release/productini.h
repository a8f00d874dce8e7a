#ifndef PRODUCTINI_H
#define PRODUCTINI_H

#include "ed25519signature.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// The product ini of one version as read from disk: every section with its
// keys and raw values, in the order the INI reader lists them (sorted).
// Keys outside any section are not part of the product's files; the two
// identity keys among them name the release the file belongs to.
class ProductIni
{
public:
    // Fixed caps of a signed product ini as it travels, since it arrives
    // before anything could be verified. A line holds two SHA-512 digests in
    // hexadecimal and a path, about 350 bytes and rarely over 480; 96 MiB
    // hold 200,000 such lines, a release of 200,000 files. Hexadecimal digests
    // compress to about half, so the container of the largest acceptable text
    // is below 48 MiB. Reading the text takes one piece of it at a time
    // besides the lines made of it.
    static constexpr qint64 MaxContainerSize = 48 * 1024 * 1024;
    static constexpr qint64 MaxTextSize = 96 * 1024 * 1024;
    // The raw RSA signature of the 1024-bit key: exactly this long.
    static constexpr qint64 SignatureSize = 128;
    // The raw Ed25519 signature: exactly this long too.
    static constexpr qint64 Ed25519SignatureSize = Ed25519Signature::Size;

    // Keys before the first section: the product (its client type name, for
    // example "client_linux_amd64") and the version number of the release.
    // Readers that know only sections ignore them.
    static const QString ProductKey;
    static const QString VersionKey;

    // The release a written file belongs to; nothing is written for empty
    // fields.
    struct Identity
    {
        QString product;
        int version = 0;
    };

    struct Line
    {
        QString key;
        QString value;
    };
    struct Section
    {
        QString name;
        QList<Line> lines;
    };

    // Lines to write: section name -> key -> value.
    typedef QMap<QString, QMap<QString, QString>> Lines;

    // A missing or unreadable file reads as a product without sections.
    static ProductIni read(const QString& path);
    // Writes exactly these lines to path (an existing file is replaced) with
    // the INI reader's own class, so that keys and values come back as
    // written whatever characters the paths hold, and the identity keys before
    // the first section. False when it cannot, or for a product name other
    // than letters, digits, '_', '.' and '-' or a negative version.
    static bool write(const QString& path, const Lines& lines, const Identity& identity);
    // The same without identity keys.
    static bool write(const QString& path, const Lines& lines);

    const QList<Section>& sections() const { return m_sections; }
    // The same for a reader that drops what it has taken from the lines, so
    // that a large release is not held twice.
    QList<Section>& mutableSections() { return m_sections; }
    // The identity keys as written; no value when the file has none.
    const std::optional<QString>& product() const { return m_product; }
    const std::optional<QString>& version() const { return m_version; }
    // The release the file names: a product and a positive decimal version
    // (compared as a number, so that "042" is 42); no value when either key is
    // missing or unusable.
    std::optional<Identity> identity() const;
    // Lines over all sections, patch and delete lines included.
    int lineCount() const;

    // A value's fields, split at every "::"; empty fields count.
    static QStringList fields(const QString& value);
    // A decimal field as an unsigned 64-bit number; anything else reads as 0.
    static quint64 number(const QString& field);
    // Whether a path from the file stays inside the directory it is relative
    // to: not absolute, no ".." component, not the directory itself. Anything
    // else could make the plan write or delete outside the installation.
    static bool isContainedPath(const QString& path);

private:
    QList<Section> m_sections;
    std::optional<QString> m_product;
    std::optional<QString> m_version;
};

#endif // PRODUCTINI_H
