#include "productini.h"

#include "releaseformat.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QTextCodec>
#include <QVariant>

#include <algorithm>
#include <cstring>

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

// Section names as written in the file, unescaped as the INI reader does it.
// The reader itself only knows groups, and a section named like a path
// ("[lib/x86]") would read as group "lib" with keys "x86/...".
QStringList sectionNames(const QString& path)
{
    QStringList names;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return names;
    QByteArray data = file.readAll();
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    const QList<QByteArray> lines = data.split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith('['))
            continue;
        const int close = line.indexOf(']');
        const QByteArray inner = (close < 0 ? line.mid(1) : line.mid(1, close - 1)).trimmed();
        if (inner.isEmpty() || inner.toLower() == "general")
            continue;
        QString name;
        for (int i = 0; i < inner.size(); ++i) {
            const char c = inner.at(i);
            if (c == '\\' || c == '/') {
                name += QLatin1Char('/');
            } else if (c == '%' && i + 5 < inner.size() && inner.at(i + 1) == 'U') {
                bool ok = false;
                const ushort u = inner.mid(i + 2, 4).toUShort(&ok, 16);
                if (ok) {
                    name += QChar(u);
                    i += 5;
                } else {
                    name += QLatin1Char('%');
                }
            } else if (c == '%' && i + 2 < inner.size()) {
                bool ok = false;
                const ushort u = inner.mid(i + 1, 2).toUShort(&ok, 16);
                if (ok) {
                    name += QChar(u);
                    i += 2;
                } else {
                    name += QLatin1Char('%');
                }
            } else {
                name += QLatin1Char(c);
            }
        }
        // The reader drops empty path components the same way.
        name = utf8Key(name).split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    }
    return names;
}

// The identity lines, or nothing when a field cannot be written plainly.
bool identityLines(const ProductIni::Identity& identity, QByteArray* lines)
{
    lines->clear();
    if (!identity.product.isEmpty()) {
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]+$"));
        if (!plain.match(identity.product).hasMatch())
            return false;
        *lines += ProductIni::ProductKey.toLatin1() + '=' + identity.product.toLatin1() + '\n';
    }
    if (identity.version < 0)
        return false;
    if (identity.version > 0)
        *lines += ProductIni::VersionKey.toLatin1() + '=' + QByteArray::number(identity.version) +
                  '\n';
    return true;
}

std::optional<QString> rootValue(const QSettings& settings, const QString& key)
{
    if (!settings.contains(key))
        return std::nullopt;
    return valueText(settings.value(key));
}

// The publisher's lines are plain: a name of letters, digits, "_.-" and
// separators (no empty component), "=", and a value of letters, digits and
// "_.-/:". A separator is "/" or the backslash that the INI format writes for
// "/" in a key, as the publisher's files have it. For those
// the INI reader's escapes, quotes, lists and comments cannot apply, so they
// are read here in one pass over the file without the reader, which would
// hold the whole text several times over (raw, parsed, and its cache). Any
// other line hands the whole file to the reader.
// Which bytes may stand in a plain value, as a table: the reader asks it of
// every byte of a release's ini.
struct PlainValueBytes
{
    bool allowed[256] = {};
    PlainValueBytes()
    {
        for (int c = 0; c < 256; ++c)
            allowed[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' ||
                         c == '/' || c == ':';
    }
};

bool isPlainValueChar(char c)
{
    static const PlainValueBytes table;
    return table.allowed[static_cast<unsigned char>(c)];
}

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool isPlainName(const char* begin, const char* end)
{
    if (begin == end || isSeparator(*begin) || isSeparator(end[-1]))
        return false;
    for (const char* c = begin; c != end; ++c) {
        if (isSeparator(*c)) {
            if (isSeparator(c[1]))
                return false;
        } else if (*c == ':' || !isPlainValueChar(*c)) {
            return false;
        }
    }
    return true;
}

bool isPlainValue(const char* begin, const char* end)
{
    for (const char* c = begin; c != end; ++c) {
        if (!isPlainValueChar(*c))
            return false;
    }
    return true;
}

// A plain name as the reader gives it back, each backslash read as "/".
QString plainName(const char* begin, const char* end)
{
    QString name = QString::fromLatin1(begin, int(end - begin));
    if (std::memchr(begin, '\\', size_t(end - begin)))
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name;
}

// Reads the sections of a file of plain lines in the reader's order (sections
// and keys sorted, the last of equal keys kept, a key placed in the longest
// section its full name lies in); false, with *ini untouched, at the first
// line that is not plain.
bool readPlain(const QString& path, QList<ProductIni::Section>* sections,
               std::optional<QString>* product, std::optional<QString>* version)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QList<ProductIni::Section> found;
    QHash<QString, int> index;
    std::optional<QString> rootProduct;
    std::optional<QString> rootVersion;
    int current = -1;
    bool first = true;
    // Whole lines of a piece at a time, so that only one piece of the text is
    // held besides what is made of it.
    const qint64 PieceSize = 1 << 20;
    QByteArray piece;
    bool atEnd = false;
    while (!atEnd) {
        const QByteArray more = file.read(PieceSize);
        if (more.isEmpty())
            atEnd = true;
        piece += more;
        // A byte order mark is the INI reader's to interpret (it keeps it
        // in the first key).
        if (first && !piece.isEmpty()) {
            if (piece.startsWith('\xEF'))
                return false;
            first = false;
        }
        int start = 0;
        while (true) {
            int stop = piece.indexOf('\n', start);
            if (stop < 0) {
                if (!atEnd || start >= piece.size())
                    break;
                stop = piece.size();
            }
            const char* begin = piece.constData() + start;
            const char* end = piece.constData() + stop;
            start = stop + 1;
            if (end != begin && end[-1] == '\r')
                --end;
            if (begin == end)
                continue;
            if (*begin == '[') {
                if (end[-1] != ']' || !isPlainName(begin + 1, end - 1))
                    return false;
                const QString name = plainName(begin + 1, end - 1);
                if (name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                    return false;
                auto it = index.constFind(name);
                if (it == index.constEnd()) {
                    it = index.insert(name, found.size());
                    found.append({name, {}});
                }
                current = *it;
                continue;
            }
            const char* equals = static_cast<const char*>(std::memchr(begin, '=', end - begin));
            if (!equals || !isPlainName(begin, equals) || !isPlainValue(equals + 1, end))
                return false;
            const QString key = plainName(begin, equals);
            const QString value = QString::fromLatin1(equals + 1, int(end - equals - 1));
            if (current >= 0) {
                found[current].lines.append({key, value});
            } else if (key.contains(QLatin1Char('/'))) {
                return false;
            } else if (key == ProductIni::ProductKey) {
                rootProduct = value;
            } else if (key == ProductIni::VersionKey) {
                rootVersion = value;
            }
        }
        piece.remove(0, qMin(start, piece.size()));
    }
    if (file.error() != QFileDevice::NoError)
        return false;

    // A key naming a deeper section than its own belongs to that one, as the
    // reader knows only full names.
    bool nested = false;
    for (const ProductIni::Section& section : qAsConst(found))
        nested = nested || section.name.contains(QLatin1Char('/'));
    if (nested) {
        for (int s = 0; s < found.size(); ++s) {
            QList<ProductIni::Line>& lines = found[s].lines;
            for (int l = 0; l < lines.size();) {
                const QString& key = lines.at(l).key;
                int target = -1;
                int cut = -1;
                for (int slash = key.lastIndexOf(QLatin1Char('/')); slash > 0;
                     slash = key.lastIndexOf(QLatin1Char('/'), slash - 1)) {
                    const auto deeper =
                        index.constFind(found.at(s).name + QLatin1Char('/') + key.left(slash));
                    if (deeper != index.constEnd()) {
                        target = *deeper;
                        cut = slash;
                        break;
                    }
                }
                if (target < 0) {
                    ++l;
                    continue;
                }
                ProductIni::Line moved = lines.takeAt(l);
                moved.key = moved.key.mid(cut + 1);
                found[target].lines.append(moved);
            }
        }
    }

    std::sort(found.begin(), found.end(),
              [](const ProductIni::Section& a, const ProductIni::Section& b) {
                  return a.name < b.name;
              });
    for (ProductIni::Section& section : found) {
        QList<ProductIni::Line>& lines = section.lines;
        std::stable_sort(lines.begin(), lines.end(),
                         [](const ProductIni::Line& a, const ProductIni::Line& b) {
                             return a.key < b.key;
                         });
        // Of equal keys the reader keeps the last one written.
        int kept = 0;
        for (int l = 0; l < lines.size(); ++l) {
            if (kept > 0 && lines.at(kept - 1).key == lines.at(l).key)
                --kept;
            if (kept != l)
                lines[kept] = lines.at(l);
            ++kept;
        }
        lines.erase(lines.begin() + kept, lines.end());
    }
    *sections = std::move(found);
    *product = rootProduct;
    *version = rootVersion;
    return true;
}

} // namespace

const QString ProductIni::ProductKey = QStringLiteral("product");
const QString ProductIni::VersionKey = QStringLiteral("version");

ProductIni ProductIni::read(const QString& path)
{
    ProductIni ini;
    if (readPlain(path, &ini.m_sections, &ini.m_product, &ini.m_version))
        return ini;
    ini.m_sections.clear();
    QStringList names = sectionNames(path);
    // The reader's order: sorted by name.
    std::sort(names.begin(), names.end());
    QHash<QString, int> index;
    for (const QString& name : qAsConst(names)) {
        index.insert(name, ini.m_sections.size());
        ini.m_sections.append({name, {}});
    }

    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    ini.m_product = rootValue(settings, ProductKey);
    ini.m_version = rootValue(settings, VersionKey);
    const QStringList keys = settings.allKeys();
    for (const QString& fullKey : keys) {
        const QString key = utf8Key(fullKey);
        // The longest section the key lies in; keys outside any are dropped.
        int best = -1;
        int bestLength = -1;
        for (const QString& name : qAsConst(names)) {
            if (name.size() > bestLength && key.size() > name.size() + 1 &&
                key.startsWith(name) && key.at(name.size()) == QLatin1Char('/')) {
                best = index.value(name);
                bestLength = name.size();
            }
        }
        if (best < 0)
            continue;
        ini.m_sections[best].lines.append(
            {key.mid(bestLength + 1), valueText(settings.value(fullKey))});
    }
    return ini;
}

std::optional<ProductIni::Identity> ProductIni::identity() const
{
    if (!m_product || !m_version)
        return std::nullopt;
    Identity identity;
    identity.product = m_product->trimmed();
    bool numeric = false;
    identity.version = m_version->trimmed().toInt(&numeric, 10);
    if (identity.product.isEmpty() || !numeric || identity.version <= 0)
        return std::nullopt;
    return identity;
}

bool ProductIni::write(const QString& path, const Lines& lines)
{
    return write(path, lines, Identity());
}

bool ProductIni::write(const QString& path, const Lines& lines, const Identity& identity)
{
    QByteArray header;
    if (path.isEmpty() || !identityLines(identity, &header))
        return false;
    QFile::remove(path);
    {
        QSettings settings(path, QSettings::IniFormat);
        for (auto section = lines.cbegin(); section != lines.cend(); ++section) {
            settings.beginGroup(section.key());
            for (auto line = section->cbegin(); line != section->cend(); ++line)
                settings.setValue(line.key(), line.value());
            settings.endGroup();
        }
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return false;
    }
    if (header.isEmpty())
        return true;
    // The settings class would put keys outside sections under a "[General]"
    // header; before the first section they need none.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray sections = file.readAll();
    file.close();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray content = header + sections;
    return file.write(content) == content.size() && file.flush();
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
    return value.split(ReleaseFormat::FieldSeparator);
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
    // into "/" in keys, and a value should not be read differently. One scan
    // over the components, as the plan asks this of every line of a release.
    const QChar* chars = path.constData();
    const int size = path.size();
    bool named = false;
    int start = 0;
    for (int i = 0; i <= size; ++i) {
        if (i < size && chars[i] != QLatin1Char('/') && chars[i] != QLatin1Char('\\'))
            continue;
        const int length = i - start;
        const bool dot = length >= 1 && chars[start] == QLatin1Char('.');
        if (length == 2 && dot && chars[start + 1] == QLatin1Char('.'))
            return false;
        if (length > 0 && !(length == 1 && dot))
            named = true;
        start = i + 1;
    }
    return named;
}
