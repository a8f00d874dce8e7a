#include "productini.h"

#include <QDir>
#include <QSettings>
#include <QTextCodec>
#include <QVariant>

namespace {

// The INI reader decodes raw key bytes as Latin-1 while values follow the
// codec; a publisher that writes plain UTF-8 keys gets them back intact here.
QString utf8Key(const QString& key)
{
    bool high = false;
    for (const QChar c : key) {
        if (c.unicode() > 0xFF)
            return key;
        if (c.unicode() >= 0x80)
            high = true;
    }
    if (!high)
        return key;
    const QByteArray bytes = key.toLatin1();
    QTextCodec::ConverterState state;
    const QString decoded =
        QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0 ? decoded : key;
}

QString valueText(const QVariant& value)
{
    // An unquoted value with a comma comes back as a list.
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

} // namespace

ProductIni ProductIni::read(const QString& path)
{
    ProductIni ini;
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    const QStringList groups = settings.childGroups();
    for (const QString& group : groups) {
        Section section;
        section.name = utf8Key(group);
        settings.beginGroup(group);
        // allKeys, not childKeys: a key with a "/" reads as a nested group.
        const QStringList keys = settings.allKeys();
        for (const QString& key : keys)
            section.lines.append({utf8Key(key), valueText(settings.value(key))});
        settings.endGroup();
        ini.m_sections.append(section);
    }
    return ini;
}

int ProductIni::lineCount() const
{
    int count = 0;
    for (const Section& section : m_sections)
        count += section.lines.size();
    return count;
}

QStringList ProductIni::fields(const QString& value)
{
    return value.split(QStringLiteral("::"));
}

quint64 ProductIni::number(const QString& field)
{
    bool ok = false;
    const quint64 n = field.trimmed().toULongLong(&ok, 10);
    return ok ? n : 0;
}

bool ProductIni::isContainedPath(const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path) || path.startsWith(QLatin1Char('\\')))
        return false;
    // Backslashes count as separators too: the INI reader itself turns them
    // into "/" in keys, and a value should not be read differently.
    const QStringList parts = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'))
                                  .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    bool named = false;
    for (const QString& part : parts) {
        if (part == QLatin1String(".."))
            return false;
        if (part != QLatin1String("."))
            named = true;
    }
    return named;
}
