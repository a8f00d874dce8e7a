/*
 * Reads and writes the session record in update.ini through QSettings in INI form: group "current"
 * with version, dir, qc3dir and type, in a file it shares with the user's settings. Before the
 * store sees a file, withoutTypedValues drops each line whose value has an element starting with a
 * single '@' once unescaped as the store does it. nextLogicalLine finds those lines and
 * unescapedElements splits their values. Reads then go through a private copy, while writes
 * rewrite the file itself first. Files over MaxIniSize are not read, and writing replaces such a
 * file with an empty one. modifyTempIniFrom copies the settings to a new directory and writes a
 * client record there.
 */
#include "updateinidata.h"

#include "releaseformat.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>

#include <algorithm>

namespace {

// update.ini holds a handful of keys; anything this large is not one and is
// not handed to the settings store.
const qint64 MaxIniSize = 1024 * 1024;

// Bytes skipped before a logical line starts; line ends count too, so blank lines and leading
// spaces are passed over.
bool isLineSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

// The only bytes the line scanner has to stop at; runs of any other bytes are skipped by its inner
// loop.
bool isLineSpecial(char ch)
{
    return ch == '\n' || ch == '\r' || ch == '"' || ch == ';' || ch == '=' || ch == '\\';
}

// Finds the next logical line the way the settings store's INI reader does:
// quotes span line ends, a backslash escapes the next character (also a line
// end) and ';' starts a comment. Returns false when no line is left.
bool nextLogicalLine(const QByteArray &data, int &pos, int &lineStart, int &lineLen,
                     int &equalsPos)
{
    const int dataLen = data.size();
    bool inQuotes = false;
    // Stays -1 until an '=' outside quotes is seen, and only the first one counts, so in "a=b=c"
    // the key is "a".
    equalsPos = -1;
    lineStart = pos;
    while (lineStart < dataLen && isLineSpace(data.at(lineStart)))
        ++lineStart;

    int i = lineStart;
    while (i < dataLen) {
        char ch = data.at(i);
        // Reaching the end inside a run of ordinary bytes ends the line there, whether or not a
        // quote is still open.
        while (!isLineSpecial(ch)) {
            if (++i == dataLen)
                goto done;
            ch = data.at(i);
        }
        // i now points past ch, so the branches below test i == lineStart + 1 to see whether ch
        // was the line's first byte.
        ++i;
        if (ch == '=') {
            if (!inQuotes && equalsPos == -1)
                equalsPos = i - 1;
        } else if (ch == '\n' || ch == '\r') {
            // A line end as the first byte belongs to no line, so lineStart moves over it; a line
            // end inside quotes is part of the value.
            if (i == lineStart + 1) {
                ++lineStart;
            } else if (!inQuotes) {
                // Steps back so that i, and later pos, stand on the line end, which the next call
                // skips as leading space.
                --i;
                goto done;
            }
        } else if (ch == '\\') {
            // The escaped byte is taken whatever it is, and an escaped CR LF or LF CR pair is
            // taken whole, so a backslash before a line end joins the next line to this one.
            if (i < dataLen) {
                const char escaped = data.at(i++);
                if (i < dataLen) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            // Toggles quoting, so that '=', ';' and line ends between a pair of quotes neither end
            // nor split the line.
            inQuotes = !inQuotes;
        } else { // ';'
            // A ';' as the first byte makes the whole line a comment: the scan skips to its end
            // and past the blank space after it, then looks for a line from there.
            if (i == lineStart + 1) {
                while (i < dataLen && data.at(i) != '\n' && data.at(i) != '\r')
                    ++i;
                while (i < dataLen && isLineSpace(data.at(i)))
                    ++i;
                lineStart = i;
            } else if (!inQuotes) {
                // A ';' later in the line ends the line just before it, so the comment stays
                // outside [lineStart, lineStart + lineLen).
                --i;
                goto done;
            }
        }
    }
done:
    pos = i;
    lineLen = i - lineStart;
    // Returns false only when nothing but space and comments is left.
    return lineLen > 0;
}

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for any other byte, which ends an \x
// escape.
int hexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The elements of a value after the store's unescaping (quotes, escapes,
// commas separating list elements). Only the characters matter, not their
// exact encoding: non-ASCII bytes are taken as Latin-1.
QStringList unescapedElements(const QByteArray &data, int from, int to)
{
    // Escape letters and the character each stands for; the \x and octal forms are handled after
    // the table lookup.
    static const char escapeCodes[][2] = {
        {'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
        {'v', '\v'}, {'"', '"'}, {'?', '?'}, {'\'', '\''}, {'\\', '\\'},
    };
    QStringList elements;
    QString current;
    bool inQuotes = false;
    int i = from;
    // Spaces and tabs are dropped only at the value's start, after a comma and after a closing
    // quote, so "a b" keeps its inner space.
    const auto skipSpaces = [&] {
        while (i < to && (data.at(i) == ' ' || data.at(i) == '\t'))
            ++i;
    };
    skipSpaces();
    while (i < to) {
        const char ch = data.at(i);
        if (ch == '\\') {
            ++i;
            // A backslash as the value's last byte adds nothing and ends the scan.
            if (i >= to)
                break;
            const char code = data.at(i++);
            bool simple = false;
            for (const auto &escape : escapeCodes) {
                if (code == escape[0]) {
                    current += QLatin1Char(escape[1]);
                    simple = true;
                    break;
                }
            }
            if (simple)
                continue;
            // \x takes every hex digit that follows and keeps the low 16 bits, so \x41 gives 'A',
            // and \x10041 gives 'A' too.
            if (code == 'x' && i < to && hexDigit(data.at(i)) >= 0) {
                quint32 value = 0;
                while (i < to && hexDigit(data.at(i)) >= 0)
                    value = (value << 4) + quint32(hexDigit(data.at(i++)));
                current += QChar(ushort(value & 0xffff));
            } else if (code >= '0' && code <= '7') {
                quint32 value = quint32(code - '0');
                while (i < to && data.at(i) >= '0' && data.at(i) <= '7')
                    value = (value << 3) + quint32(data.at(i++) - '0');
                current += QChar(ushort(value & 0xffff));
            }
            // Escaped line ends and unknown escapes produce nothing.
        } else if (ch == '"') {
            // The quote characters themselves are dropped; they only keep the commas between them
            // from splitting the value.
            ++i;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipSpaces();
        } else if (ch == ',' && !inQuotes) {
            // An unquoted comma closes one element, so the value a, "@b,c" gives the elements "a"
            // and "@b,c".
            elements.append(current);
            current.clear();
            ++i;
            skipSpaces();
        } else {
            current += QLatin1Char(ch);
            ++i;
        }
    }
    // The last element is appended even when it is empty, so an empty value gives one empty
    // element and never an empty list.
    elements.append(current);
    return elements;
}

// The store turns "@Variant(...)" and similar texts into Qt types; "@@" is
// its escape for a plain text that starts with "@".
bool isTypedValue(const QString &element)
{
    // A value starting with "@x" counts as typed, while "@@x" does not.
    return element.startsWith(QLatin1Char('@')) && !element.startsWith(QLatin1String("@@"));
}

bool readSmallFile(const QString &path, QByteArray *content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The size check turns a large file away before any of it is loaded; the capped read still
    // catches a file that grows while it is read.
    if (file.size() > MaxIniSize)
        return false;
    *content = file.read(MaxIniSize + 1);
    return content->size() <= MaxIniSize;
}

// The store parses the whole file before it writes, so lines it could not
// parse safely are dropped first; oversized files are not update.ini files.
bool makeSafeForStore(const QString &iniPath)
{
    // A missing file needs no cleaning; the store writes a new one.
    if (!QFileInfo::exists(iniPath))
        return true;
    QByteArray content;
    // An unreadable or oversized file leaves safeContent empty, so it is replaced by an empty
    // file, settings and all, before the store writes.
    const bool readable = readSmallFile(iniPath, &content);
    const QByteArray safeContent = readable ? UpdateIniData::withoutTypedValues(content)
                                            : QByteArray();
    // A file with nothing to drop is not rewritten.
    if (readable && safeContent == content)
        return true;
    // QSaveFile replaces the file whole or not at all, and a false result stops the caller from
    // writing.
    QSaveFile file(iniPath);
    return file.open(QIODevice::WriteOnly) && file.write(safeContent) == safeContent.size()
            && file.commit();
}

void writeRecord(const QString &iniPath, int version, const QString &dir,
                 const QString &qc3dir, const QString &type)
{
    // The four record keys always go together into "current", the group and keys that getFrom
    // reads.
    UpdateIniData::writeGroup(iniPath, QStringLiteral("current"),
                              {{QStringLiteral("version"), version},
                               {QStringLiteral("dir"), dir},
                               {QStringLiteral("qc3dir"), qc3dir},
                               {QStringLiteral("type"), type}});
}

} // namespace

// Copies content in pieces around the dropped lines: copiedUpTo marks how far it has copied, and a
// dropped line is skipped by moving copiedUpTo past it. Only the line's own bytes go, so
// "a=1\nb=@x\nc=2" becomes "a=1\n\nc=2".
QByteArray UpdateIniData::withoutTypedValues(const QByteArray &content)
{
    QByteArray result;
    int pos = 0;
    int copiedUpTo = 0;
    int lineStart = 0;
    int lineLen = 0;
    int equalsPos = -1;
    while (nextLogicalLine(content, pos, lineStart, lineLen, equalsPos)) {
        // Lines without an unquoted '=' and section headers are kept as they are.
        if (equalsPos < 0 || content.at(lineStart) == '[')
            continue;
        // The value runs from after the first unquoted '=' to the line's end, so only values are
        // tested, never keys.
        const QStringList elements = unescapedElements(content, equalsPos + 1, lineStart + lineLen);
        if (std::none_of(elements.cbegin(), elements.cend(), isTypedValue))
            continue;
        result.append(content.constData() + copiedUpTo, lineStart - copiedUpTo);
        copiedUpTo = lineStart + lineLen;
    }
    // Appends the tail after the last dropped line, or the whole content when no line was dropped.
    result.append(content.constData() + copiedUpTo, content.size() - copiedUpTo);
    return result;
}

QVariantMap UpdateIniData::readGroup(const QString &iniPath, const QString &group)
{
    QVariantMap values;
    QByteArray content;
    // A missing, unreadable or oversized file gives an empty map.
    if (!readSmallFile(iniPath, &content))
        return values;

    // A file with lines the store cannot parse safely is read from a private
    // copy that holds only the safe lines.
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/qc3_update_ini_XXXXXX"));
    QString readPath = iniPath;
    const QByteArray safeContent = withoutTypedValues(content);
    // The copy is used only when something was dropped, and QTemporaryFile removes it when it goes
    // out of scope.
    if (safeContent != content) {
        // The flush makes the bytes visible to QSettings, which opens the copy by name; a failed
        // copy gives an empty map instead of reading the original.
        if (!copy.open() || copy.write(safeContent) != safeContent.size() || !copy.flush())
            return values;
        readPath = copy.fileName();
    }

    // An absent group has no child keys, which gives an empty map.
    QSettings settings(readPath, QSettings::IniFormat);
    settings.beginGroup(group);
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys)
        values.insert(key, settings.value(key));
    settings.endGroup();
    return values;
}

void UpdateIniData::writeGroup(const QString &iniPath, const QString &group,
                               const QVariantMap &values)
{
    // Writing goes to the real file, so it is cleaned in place first; when that fails, nothing is
    // written.
    if (!makeSafeForStore(iniPath))
        return;

    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(group);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.endGroup();
    // sync writes the group at once, before settings is destroyed.
    settings.sync();
}

QString UpdateIniData::iniFilePath()
{
    // update.ini is found beside the program, whatever the working directory is.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *qc3dir)
{
    return getFrom(iniFilePath(), version, type, dir, qc3dir);
}

void UpdateIniData::modify(int version, const QString &dir, const QString &qc3dir,
                           const QString &type)
{
    modifyIn(iniFilePath(), version, dir, qc3dir, type);
}

void UpdateIniData::modifyTempIni(const QString &dir)
{
    modifyTempIniFrom(iniFilePath(), dir);
}

bool UpdateIniData::getFrom(const QString &iniPath, int *version, QString *type,
                            QString *dir, QString *qc3dir)
{
    const QVariantMap record = readGroup(iniPath, QStringLiteral("current"));
    bool versionValid = false;
    // toInt fails on a missing or non-numeric version, and that makes the record unusable.
    const int recordVersion = record.value(QStringLiteral("version")).toInt(&versionValid);
    const QString recordDir = record.value(QStringLiteral("dir")).toString();
    const QString recordQc3Dir = record.value(QStringLiteral("qc3dir")).toString();
    const QString recordType = record.value(QStringLiteral("type")).toString();
    qDebug() << "get" << iniPath << recordVersion << recordDir << recordQc3Dir << recordType;

    // A record counts only with a numeric version, a type and a dir that exists on disk; qc3dir
    // may be empty.
    const bool usable = versionValid && !recordType.isEmpty() && !recordDir.isEmpty()
            && QFileInfo::exists(recordDir);
    if (!usable)
        return false;
    // Each output is optional and null ones are skipped; nothing is written unless the record is
    // usable.
    if (version)
        *version = recordVersion;
    if (type)
        *type = recordType;
    if (dir)
        *dir = recordDir;
    if (qc3dir)
        *qc3dir = recordQc3Dir;
    return true;
}

void UpdateIniData::modifyIn(const QString &iniPath, int version, const QString &dir,
                             const QString &qc3dir, const QString &type)
{
    qDebug() << "modify" << iniPath << version << dir << qc3dir << type;
    writeRecord(iniPath, version, dir, qc3dir, type);
}

void UpdateIniData::modifyTempIniFrom(const QString &sourceIniPath, const QString &dir)
{
    const QString target = dir + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << target;

    int version = 0;
    QString type;
    QString downloadDir;
    QString installDir;
    // Without a usable source record, nothing is written in dir.
    if (!getFrom(sourceIniPath, &version, &type, &downloadDir, &installDir)) {
        qDebug() << "Failed to read existing update.ini";
        return;
    }
    // The new copy reads its settings (channel, proxy, streams) from the
    // update.ini beside it, so they travel with the record.
    QByteArray settings;
    // An oversized or unreadable source skips the copy of the settings, but the record below is
    // still written; typed-value lines are left out of the copy.
    if (readSmallFile(sourceIniPath, &settings)) {
        QSaveFile file(target);
        const QByteArray safe = withoutTypedValues(settings);
        // A failed copy only logs a warning, and the record is still written.
        if (!file.open(QIODevice::WriteOnly) || file.write(safe) != safe.size() || !file.commit())
            qWarning() << "Could not copy the settings to" << target;
    }
    // The new copy always continues as a client run.
    writeRecord(target, version, downloadDir, installDir, clientTypeName(true));
}

void UpdateIniData::removeRecordFrom(const QString &iniPath)
{
    // Nothing to do when the file is absent.
    if (!QFileInfo::exists(iniPath))
        return;
    if (makeSafeForStore(iniPath)) {
        // Only the session record is the updater's; the settings in the same
        // file were put there by the user and stay.
        QSettings settings(iniPath, QSettings::IniFormat);
        settings.remove(QStringLiteral("current"));
        settings.sync();
        // The file stays only while other keys remain; a file holding nothing but the record, or
        // one that could not be cleaned, is deleted.
        if (!settings.allKeys().isEmpty())
            return;
    }
    QFile::remove(iniPath);
}
