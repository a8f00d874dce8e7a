/*
 * Runs the qcpatch ensemble-patch engine as a slow file operation on a pool thread.
 * FileTaskSpecification_patch turns its old, patch and target paths, output limit and sync choice
 * into a FileFuncPatch. That func's run calls patchFile, which lets the engine write into a
 * TemporaryTarget name and hands any failure's reason to failedBecause. ApplyEnsemblePatch is the
 * bare engine call and always leaves syncing to its caller.
 */
#include "filetaskspecification_patch.h"

#include "temporarytarget.h"

#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>

#include <QDebug>

#include <string>

bool ApplyEnsemblePatch(const oschar* oldPath, const oschar* patchPath, const oschar* targetPath,
                        quint64 maxOutput, QString* reason)
{
    // The target is a temporary name whose commit syncs it: a sync here too
    // would wait for the disk twice per file.
    std::string why;
    const qcpatch::EngineStatus status = qcpatch::ApplyEnsemblePatchFiles(
        oldPath, patchPath, targetPath, maxOutput, &why, qcpatch::Sync::kByCaller);
    qDebug() << "ApplyEnsemblePatch status =" << status;
    // Only the engine's success status counts. On any other status the status text goes to the
    // debug log and the engine's own explanation goes to *reason.
    if (status == qcpatch::STATUS_OK)
        return true;
    qDebug() << qcpatch::StatusText(status);
    if (reason)
        *reason = QString::fromStdString(why);
    return false;
}

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* rollbackList,
                                                         const QString& oldPath,
                                                         const QString& patchPath,
                                                         const QString& targetPath,
                                                         QObject* parent, qreal weight)
    : SlowFileOpTaskSpecification(
          QStringLiteral("Could not patch '%1' to '%2'").arg(oldPath).arg(targetPath),
          rollbackList, oldPath, patchPath, targetPath, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << oldPath << "patchFile:" << patchPath << "dstFile:" << targetPath;
}

ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    // The sync choice is kByCaller when the task was told to leave syncing to its caller, and kNow
    // otherwise. patchFile hands it to its temporary target.
    return new FileFuncPatch(sourcePath, secondPath, targetPath, outputLimit,
                             syncLeftToCaller ? qcpatch::Sync::kByCaller : qcpatch::Sync::kNow);
}

FileFuncPatch::FileFuncPatch(const QString& oldPath, const QString& patchPath,
                             const QString& targetPath, quint64 maxOutput, qcpatch::Sync sync)
    : SlowFileOpFunc(oldPath, patchPath, targetPath), m_MaxOutput(maxOutput), m_Sync(sync)
{
}

bool FileFuncPatch::run()
{
    QString reason;
    if (patchFile(sourcePath, secondPath, targetPath, m_MaxOutput, &reason, m_Sync))
        return true;
    // Tells the task why it failed, so the task's message can carry the engine's explanation.
    emit failedBecause(reason);
    return false;
}

bool FileFuncPatch::patchFile(const QString& oldPath, const QString& patchPath,
                              const QString& targetPath, quint64 maxOutput, QString* reason,
                              qcpatch::Sync sync)
{
    // A failed write can leave a partial file; it must never be the target.
    TemporaryTarget temporary(targetPath, sync);
    const bool result = temporary.writeWith(
        [&](const QString& path, QString* why) {
            // The lambda writes to the temporary path it is given, not to targetPath. The UTF-8
            // temporaries live until the call returns, so the pointers stay valid throughout it.
            return ApplyEnsemblePatch(oldPath.toUtf8().constData(),
                                      patchPath.toUtf8().constData(), path.toUtf8().constData(),
                                      maxOutput, why);
        },
        reason);
    qDebug() << "Patch result" << result;
    return result;
}
