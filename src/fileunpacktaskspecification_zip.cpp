/*
 * Inflates a gzip file into the target on a worker thread. run() opens a temporary name, and
 * unzipFile streams the data through zlib in 16 KiB blocks up to a byte limit. The temporary is
 * committed only when every read, write and close succeeded.
 */
#include "fileunpacktaskspecification_zip.h"

#include "temporarytarget.h"

#include <QDebug>

#include <cstdio>
#include <zlib.h>

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollbackList,
                                                                 const QString& sourcePath,
                                                                 const QString& targetPath,
                                                                 QObject* parent, qreal weight)
    : SlowFileOpSpecification(
          QStringLiteral("Could not unzip '%1' to '%2'").arg(sourcePath).arg(targetPath),
          rollbackList, sourcePath, targetPath, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(sourcePath, targetPath, outputLimit);
}

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString& sourcePath, const QString& targetPath,
                                       quint64 maxOutput)
    : SlowFileOpFunc(sourcePath, targetPath), m_MaxOutput(maxOutput)
{
}

bool FileUnpackFunc_Zip::run()
{
    TemporaryTarget temporary(targetPath);
    // The commit runs only after unzipFile returned true.
    const bool ok = unzipFile(temporary.path(), sourcePath, m_MaxOutput) && temporary.commit();
    qDebug() << "unzipFile" << sourcePath << targetPath << ok;
    return ok;
}

bool FileUnpackFunc_Zip::unzipFile(const QString& targetPath, const QString& sourcePath,
                                   quint64 maxOutput)
{
    // Both names as UTF-8, the same bytes the rest of the installation uses.
    const QByteArray targetName = targetPath.toUtf8();
    bool ok = false;
    // If the target cannot be created, ok stays false.
    if (FILE* target = std::fopen(targetName.constData(), "wb")) {
        if (gzFile source = gzopen(sourcePath.toUtf8().constData(), "rb")) {
            gzrewind(source);
            char buffer[16384];
            quint64 written = 0;
            for (;;) {
                const int n = gzread(source, buffer, sizeof buffer);
                // A negative count is a zlib read error; ok stays false.
                if (n < 0)
                    break;
                if (n == 0) {
                    // gzread ends a truncated stream like a complete one; only
                    // the error state tells them apart.
                    int code = Z_OK;
                    gzerror(source, &code);
                    ok = code == Z_OK;
                    break;
                }
                // A small gzip file can inflate to anything: stop at the size
                // the product ini promised.
                if (quint64(n) > maxOutput - written) {
                    qDebug() << "unzipFile: more than" << maxOutput << "bytes in" << sourcePath;
                    break;
                }
                written += quint64(n);
                if (std::fwrite(buffer, 1, size_t(n), target) != size_t(n))
                    break;
            }
            // A close error also turns success into failure, so a write lost at close is not
            // committed.
            if (gzclose(source) != Z_OK)
                ok = false;
        }
        if (std::fclose(target) != 0)
            ok = false;
    }
    // Any failure removes the partial file at the temporary name.
    if (!ok)
        std::remove(targetName.constData());
    return ok;
}
