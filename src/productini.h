#ifndef PRODUCTINI_H
#define PRODUCTINI_H

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The product ini of one version as read from disk: every section with its
// keys and raw values, in the order the INI reader lists them (sorted).
// Keys outside any section are not part of the product and are dropped.
class ProductIni
{
public:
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
    // written whatever characters the paths hold. False when it cannot.
    static bool write(const QString& path, const Lines& lines);

    const QList<Section>& sections() const { return m_sections; }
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
};

#endif // PRODUCTINI_H
