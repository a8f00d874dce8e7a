/*
 * Inflates a gzip download into a target file on a pool thread. The task turns its paths, output
 * limit and sync choice into a FileUnpackFunc_gzip. Its run has gunzipFile write into a
 * TemporaryTarget name, so the target appears only on success and a failure's reason reaches
 * failedBecause. gunzipFile streams the source through zlib's gz functions in 16 KiB pieces,
 * counts the inflated bytes against maxOutput, and deletes its partial output on any failure.
 */
#include "fileunpacktaskspecification_gzip.h"

#include "temporarytarget.h"
#include "systemerror.h"

#include <QDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zlib.h>

FileUnpackTaskSpecification_gzip::FileUnpackTaskSpecification_gzip(RollbackDataList* rollbackList,
                                                                   const QString& sourcePath,
                                                                   const QString& targetPath,
                                                                   QObject* parent, qreal weight)
    : SlowFileOpTaskSpecification(
          QStringLiteral("Could not unzip '%1' to '%2'").arg(sourcePath).arg(targetPath),
          rollbackList, sourcePath, targetPath, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_gzip::createFunc()
{
    // Same sync choice as the other slow file operations: kByCaller when syncing was left to the
    // caller, kNow otherwise.
    return new FileUnpackFunc_gzip(sourcePath, targetPath, outputLimit,
                                   syncLeftToCaller ? qcpatch::Sync::kByCaller
                                                    : qcpatch::Sync::kNow);
}

FileUnpackFunc_gzip::FileUnpackFunc_gzip(const QString& sourcePath, const QString& targetPath,
                                         quint64 maxOutput, qcpatch::Sync sync)
    : SlowFileOpFunc(sourcePath, targetPath), m_MaxOutput(maxOutput), m_Sync(sync)
{
}

bool FileUnpackFunc_gzip::run()
{
    TemporaryTarget temporary(targetPath, m_Sync);
    QString reason;
    const bool ok = temporary.writeWith(
        [this](const QString& path, QString* why) {
            return gunzipFile(sourcePath, path, m_MaxOutput, why);
        },
        &reason);
    qDebug() << "gunzipFile" << sourcePath << targetPath << ok;
    if (!ok)
        emit failedBecause(reason);
    return ok;
}

namespace {

// The gzip stream's own words for what went wrong.
QString gzipError(gzFile source)
{
    int code = Z_OK;
    const char* text = gzerror(source, &code);
    // A Z_OK code or a null text means zlib recorded no error of its own, so a generic reason is
    // given instead.
    return code == Z_OK || !text ? QStringLiteral("the data is corrupt")
                                 : QString::fromUtf8(text);
}

} // namespace

bool FileUnpackFunc_gzip::gunzipFile(const QString& sourcePath, const QString& targetPath,
                                     quint64 maxOutput, QString* reason)
{
    // Both names as UTF-8, the same bytes the rest of the installation uses.
    const QByteArray targetName = targetPath.toUtf8();
    bool ok = false;
    QString failure;
    // The target is created before the source is opened. A source that cannot be opened therefore
    // still leaves an empty file, which the cleanup below removes.
    if (FILE* target = std::fopen(targetName.constData(), "wb")) {
        if (gzFile source = gzopen(sourcePath.toUtf8().constData(), "rb")) {
            gzrewind(source);
            char buffer[16384];
            quint64 written = 0;
            for (;;) {
                const int n = gzread(source, buffer, sizeof buffer);
                if (n < 0) {
                    failure = gzipError(source);
                    break;
                }
                if (n == 0) {
                    // gzread ends a truncated stream like a complete one; only
                    // the error state tells them apart.
                    int code = Z_OK;
                    gzerror(source, &code);
                    ok = code == Z_OK;
                    if (!ok)
                        failure = gzipError(source);
                    break;
                }
                // A small gzip file can inflate to anything: stop at the size
                // the product ini promised.
                if (quint64(n) > maxOutput - written) {
                    qDebug() << "gunzipFile: more than" << maxOutput << "bytes in" << sourcePath;
                    failure = QStringLiteral("it inflates to more than %1 bytes").arg(maxOutput);
                    break;
                }
                written += quint64(n);
                if (std::fwrite(buffer, 1, size_t(n), target) != size_t(n)) {
                    failure = QStringLiteral("cannot write %1: %2").arg(targetPath, systemErrorText());
                    break;
                }
            }
            // A close error turns only a success into a failure; a reason already set by the loop
            // is kept.
            if (gzclose(source) != Z_OK && ok) {
                ok = false;
                failure = QStringLiteral("the data is corrupt");
            }
        } else {
            failure = QStringLiteral("cannot open %1: %2").arg(sourcePath, systemErrorText());
        }
        // fclose flushes stdio's buffer, so a write error can first show up here.
        if (std::fclose(target) != 0 && ok) {
            ok = false;
            failure = QStringLiteral("cannot write %1: %2").arg(targetPath, systemErrorText());
        }
    } else {
        failure = QStringLiteral("cannot create %1: %2").arg(targetPath, systemErrorText());
    }
    if (!ok) {
        // Whatever was written is deleted, so no partial output stays at targetPath.
        std::remove(targetName.constData());
        if (reason)
            *reason = failure;
    }
    return ok;
}
