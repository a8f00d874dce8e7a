/*
 * Turns the value of a product ini line into a typed file, patch or delete line, and turns a typed
 * line back into a value. Each parse function splits the value with ProductIni::fields, checks the
 * field count and every path with ProductIni::isContainedPath, and reads sizes through readSize. A
 * rejected line hands its reason back through the optional rejection pointer. Each valueOf
 * overload joins the same fields in the same order with ReleaseFormat::FieldSeparator, so a
 * written line parses back with every field in its place.
 */
#include "productinilines.h"

#include "releaseformat.h"

#include <QStringList>

#include <limits>

namespace {

// Sets the reason when the caller asked for one; always returns no value.
template<typename T>
std::optional<T> rejected(QString* rejection, const QString& reason)
{
    if (rejection)
        *rejection = reason;
    return std::nullopt;
}

// A size field read into *size. Downloads and files count in qint64, where a
// negative number means "unknown" and lifts every cap: a size beyond it is no
// size at all. Anything but digits reads as 0, as before.
bool readSize(const QString& field, quint64* size, QString* rejection)
{
    // Without a destination there is nothing to fill, so the field counts as rejected and no
    // reason is set.
    if (!size)
        return false;
    const QString digits = field.trimmed();
    bool ok = false;
    // toULongLong fails both on non-digits and on values past quint64, so the digit scan below
    // tells the two apart.
    const quint64 n = digits.toULongLong(&ok, 10);
    bool allDigits = !digits.isEmpty();
    for (const QChar c : digits)
        allDigits = allDigits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    // A parse that succeeds but exceeds qint64's maximum, e.g. "9223372036854775808", is too
    // large. A failed parse is too large only if every character was a digit, which means it
    // overflowed quint64, e.g. "18446744073709551616". "12a" or an empty field fails without being
    // all digits and reads as 0.
    const bool tooLarge = ok ? n > quint64(std::numeric_limits<qint64>::max()) : allDigits;
    if (tooLarge) {
        if (rejection)
            *rejection = QStringLiteral("the size %1 is too large").arg(digits);
        return false;
    }
    *size = ok ? n : 0;
    return true;
}

} // namespace

bool ProductIniLines::isPatchKey(const QString& key)
{
    return key.endsWith(ReleaseFormat::PatchSuffix);
}

bool ProductIniLines::isDeleteSection(const QString& sectionName)
{
    return sectionName == ReleaseFormat::DeleteSection;
}

std::optional<ProductFileLine> ProductIniLines::parseFileLine(const ProductIni::Line& line,
                                                              QString* rejection)
{
    const QStringList f = ProductIni::fields(line.value);
    // Two fields describe a plain file, and five add the installed file's digest, size and path;
    // every other count is rejected.
    if (f.size() != 2 && f.size() != 5)
        return rejected<ProductFileLine>(rejection,
                                         QStringLiteral("a file line has 2 or 5 fields, not %1")
                                             .arg(f.size()));
    // The key is checked before any size is read, so a name leaving the directory is rejected
    // whatever its fields hold.
    if (!ProductIni::isContainedPath(line.key))
        return rejected<ProductFileLine>(rejection,
                                         QStringLiteral("its name leaves the directory"));
    ProductFileLine file;
    file.key = line.key;
    file.digest = f[0].trimmed();
    // readSize has already written the reason, so nothing more is added here.
    if (!readSize(f[1], &file.size, rejection))
        return std::nullopt;
    if (f.size() == 5) {
        file.hasTargetFields = true;
        file.targetDigest = f[2].trimmed();
        if (!readSize(f[3], &file.targetSize, rejection))
            return std::nullopt;
        file.targetPath = f[4];
        // An empty target installs the download under its key, so only a non-empty target must
        // stay inside the installation.
        if (!file.targetPath.isEmpty() && !ProductIni::isContainedPath(file.targetPath))
            return rejected<ProductFileLine>(
                rejection, QStringLiteral("its target path leaves the installation"));
    }
    return file;
}

std::optional<ProductPatchLine> ProductIniLines::parsePatchLine(const ProductIni::Line& line,
                                                                QString* rejection)
{
    const QStringList f = ProductIni::fields(line.value);
    // Unlike a file line, a patch line always carries its base and target, so exactly five fields
    // are required.
    if (f.size() != 5)
        return rejected<ProductPatchLine>(rejection,
                                          QStringLiteral("a patch line has 5 fields, not %1")
                                              .arg(f.size()));
    if (!ProductIni::isContainedPath(line.key))
        return rejected<ProductPatchLine>(rejection,
                                          QStringLiteral("its name leaves the directory"));
    if (!ProductIni::isContainedPath(f[4]))
        return rejected<ProductPatchLine>(
            rejection, QStringLiteral("its target path leaves the installation"));
    ProductPatchLine patch;
    patch.key = line.key;
    patch.digest = f[0].trimmed();
    patch.baseDigest = f[2].trimmed();
    // The short-circuit leaves baseSize unread once size is rejected, so the reason names the
    // first bad size.
    if (!readSize(f[1], &patch.size, rejection) || !readSize(f[3], &patch.baseSize, rejection))
        return std::nullopt;
    patch.targetPath = f[4];
    return patch;
}

std::optional<ProductDeleteLine> ProductIniLines::parseDeleteLine(const ProductIni::Line& line,
                                                                  QString* rejection)
{
    if (!ProductIni::isContainedPath(line.key))
        return rejected<ProductDeleteLine>(rejection,
                                           QStringLiteral("its path leaves the installation"));
    ProductDeleteLine deletion;
    deletion.path = line.key;
    // toInt gives 0 for anything that is not a decimal number, and 0 lies in the plain delete
    // range, so such a line still deletes its path.
    deletion.code = line.value.trimmed().toInt();
    return deletion;
}

QString ProductIniLines::valueOf(const ProductFileLine& line)
{
    QStringList fields{line.digest, QString::number(line.size)};
    // The five-field form is written whenever hasTargetFields is set, even with an empty
    // targetPath, so the field count survives a round trip through parseFileLine.
    if (line.hasTargetFields)
        fields << line.targetDigest << QString::number(line.targetSize) << line.targetPath;
    return fields.join(ReleaseFormat::FieldSeparator);
}

QString ProductIniLines::valueOf(const ProductPatchLine& line)
{
    return QStringList{line.digest, QString::number(line.size), line.baseDigest,
                       QString::number(line.baseSize), line.targetPath}
        .join(ReleaseFormat::FieldSeparator);
}

QString ProductIniLines::valueOf(const ProductDeleteLine& line)
{
    // The path travels as the line's key, so the value holds only the code.
    return QString::number(line.code);
}
