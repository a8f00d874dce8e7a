/*
 * Applies a binary patch to an installed file on a worker thread. The task builds a FileFuncPatch
 * with its paths and output limit. Its run() calls the patch engine with UTF-8 paths and writes to
 * a temporary name, which replaces the target only after the engine reports success.
 */
#include "filetaskspecification_patch.h"

#include "temporarytarget.h"

#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>

#include <QDebug>

bool ApplyEnsemblePatch(const oschar* oldPath, const oschar* patchPath, const oschar* targetPath,
                        quint64 maxOutput)
{
    // maxOutput is passed through to the engine, which fails with STATUS_OUTPUT_TOO_LARGE when the
    // result would exceed it.
    const int status = qcpatch::ApplyEnsemblePatchFiles(oldPath, patchPath, targetPath, maxOutput);
    qDebug() << "ApplyEnsemblePatch status =" << status;
    // Every status but STATUS_OK gives false; the cases only add a log line, and an unknown status
    // fails without one.
    switch (status) {
    case qcpatch::STATUS_OK:
        return true;
    case qcpatch::STATUS_BAD_MAGIC:
        qDebug() << "Not a qcpatch patch";
        break;
    case qcpatch::STATUS_BAD_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case qcpatch::STATUS_BAD_HEADER:
        qDebug() << "Corrupt patch";
        break;
    case qcpatch::STATUS_STREAM_ERROR:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case qcpatch::STATUS_OUTPUT_TOO_LARGE:
        qDebug() << "Patch result larger than the listed size";
        break;
    case qcpatch::STATUS_DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
    return false;
}

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* rollbackList,
                                                         const QString& oldPath,
                                                         const QString& patchPath,
                                                         const QString& targetPath,
                                                         QObject* parent, qreal weight)
    : SlowFileOpSpecification(
          QStringLiteral("Could not patch '%1' to '%2'").arg(oldPath).arg(targetPath),
          rollbackList, oldPath, patchPath, targetPath, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << oldPath << "patchFile:" << patchPath << "dstFile:" << targetPath;
}

ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    // The limit is copied into the function object, so later changes to outputLimit do not reach a
    // running patch.
    return new FileFuncPatch(sourcePath, secondPath, targetPath, outputLimit);
}

FileFuncPatch::FileFuncPatch(const QString& oldPath, const QString& patchPath,
                             const QString& targetPath, quint64 maxOutput)
    : SlowFileOpFunc(oldPath, patchPath, targetPath), m_MaxOutput(maxOutput)
{
}

bool FileFuncPatch::run()
{
    return patchFile(sourcePath, secondPath, targetPath, m_MaxOutput);
}

bool FileFuncPatch::patchFile(const QString& oldPath, const QString& patchPath,
                              const QString& targetPath, quint64 maxOutput)
{
    // A failed write can leave a partial file; it must never be the target.
    TemporaryTarget temporary(targetPath);
    // The QByteArrays are kept as locals, so the pointers handed to the engine stay valid for the
    // whole call.
    const QByteArray oldName = oldPath.toUtf8();
    const QByteArray patchName = patchPath.toUtf8();
    const QByteArray output = temporary.path().toUtf8();
    // The && short-circuits: commit() runs only after the engine succeeded, so a failed patch
    // never reaches targetPath through this object.
    const bool result =
        ApplyEnsemblePatch(oldName.constData(), patchName.constData(), output.constData(),
                           maxOutput) &&
        temporary.commit();
    qDebug() << "Patch result" << result;
    return result;
}
