/*
 * Unpacks a downloaded LZMA2 container on a pool thread through qcpatch::UnpackLzmaFile. The task
 * turns its paths, output limit and sync choice into a FileUnpackFunc_lzma2. Its run calls
 * unpackFile, which lets the engine write into a TemporaryTarget name, leaves syncing to that
 * temporary target, and passes the engine's reason for a failure to failedBecause.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "temporarytarget.h"

#include <qcpatch/lzma_container.h>

#include <QDebug>

#include <string>

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(
    RollbackDataList* rollbackList, const QString& sourcePath, const QString& targetPath,
    QObject* parent, qreal weight)
    : SlowFileOpTaskSpecification(
          QStringLiteral("Could not unpack '%1' to '%2'").arg(sourcePath).arg(targetPath),
          rollbackList, sourcePath, targetPath, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc()
{
    // kByCaller when syncing was left to the caller, kNow otherwise; unpackFile gives the choice
    // to its temporary target.
    return new FileUnpackFunc_lzma2(sourcePath, targetPath, outputLimit,
                                    syncLeftToCaller ? qcpatch::Sync::kByCaller
                                                     : qcpatch::Sync::kNow);
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& sourcePath, const QString& targetPath,
                                           quint64 maxOutput, qcpatch::Sync sync)
    : SlowFileOpFunc(sourcePath, targetPath), m_MaxOutput(maxOutput), m_Sync(sync)
{
}

bool FileUnpackFunc_lzma2::run()
{
    QString reason;
    if (unpackFile(sourcePath, targetPath, m_MaxOutput, &reason, m_Sync))
        return true;
    emit failedBecause(reason);
    return false;
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& sourcePath, const QString& targetPath,
                                      quint64 maxOutput, QString* reason, qcpatch::Sync sync)
{
    // The engine writes only a verified result, but through our own temporary
    // name the target cannot hold anything else whatever the engine does.
    TemporaryTarget temporary(targetPath, sync);
    const bool result = temporary.writeWith(
        [&](const QString& path, QString* why) {
            // Collects the engine's explanation, which is copied into *why whether or not the
            // unpack succeeded.
            std::string engineReason;
            // Synced once, by the temporary target's commit.
            const bool unpacked = qcpatch::UnpackLzmaFile(
                sourcePath.toUtf8().constData(), path.toUtf8().constData(), maxOutput,
                &engineReason, qcpatch::Sync::kByCaller);
            *why = QString::fromStdString(engineReason);
            return unpacked;
        },
        reason);
    // Logged with the real target path, not the temporary name the engine wrote to.
    qDebug() << "unpackFile" << sourcePath << targetPath << result;
    return result;
}
