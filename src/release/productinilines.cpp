#include "productinilines.h"

#include "releaseformat.h"

#include <QStringList>

namespace {

// Sets the reason when the caller asked for one; always returns no value.
template<typename T>
std::optional<T> rejected(QString* rejection, const QString& reason)
{
    if (rejection)
        *rejection = reason;
    return std::nullopt;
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
    if (f.size() != 2 && f.size() != 5)
        return rejected<ProductFileLine>(rejection,
                                         QStringLiteral("a file line has 2 or 5 fields, not %1")
                                             .arg(f.size()));
    if (!ProductIni::isContainedPath(line.key))
        return rejected<ProductFileLine>(rejection,
                                         QStringLiteral("its name leaves the directory"));
    ProductFileLine file;
    file.key = line.key;
    file.digest = f[0].trimmed();
    file.size = ProductIni::number(f[1]);
    if (f.size() == 5) {
        file.hasTargetFields = true;
        file.targetDigest = f[2].trimmed();
        file.targetSize = ProductIni::number(f[3]);
        file.targetPath = f[4];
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
    patch.size = ProductIni::number(f[1]);
    patch.baseDigest = f[2].trimmed();
    patch.baseSize = ProductIni::number(f[3]);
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
    deletion.code = line.value.trimmed().toInt();
    return deletion;
}

QString ProductIniLines::valueOf(const ProductFileLine& line)
{
    QStringList fields{line.digest, QString::number(line.size)};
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
    return QString::number(line.code);
}
