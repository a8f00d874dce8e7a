/*
 * Unpacks an LZMA2 container into the target on a worker thread. The task hands its paths and
 * output limit to FileUnpackFunc_lzma2, which writes through a temporary name and commits it only
 * when the unpacker succeeds.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "temporarytarget.h"

#include <qcpatch/lzma_container.h>

#include <QDebug>

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(
    RollbackDataList* rollbackList, const QString& sourcePath, const QString& targetPath,
    QObject* parent, qreal weight)
    : SlowFileOpSpecification(
          QStringLiteral("Could not unpack '%1' to '%2'").arg(sourcePath).arg(targetPath),
          rollbackList, sourcePath, targetPath, parent, weight)
{
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc()
{
    // The output limit travels with the function object and bounds what the unpacker may write.
    return new FileUnpackFunc_lzma2(sourcePath, targetPath, outputLimit);
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& sourcePath, const QString& targetPath,
                                           quint64 maxOutput)
    : SlowFileOpFunc(sourcePath, targetPath), m_MaxOutput(maxOutput)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(sourcePath, targetPath, m_MaxOutput);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& sourcePath, const QString& targetPath,
                                      quint64 maxOutput)
{
    // The engine writes only a verified result, but through our own temporary
    // name the target cannot hold anything else whatever the engine does.
    TemporaryTarget temporary(targetPath);
    const QByteArray source = sourcePath.toUtf8();
    const QByteArray output = temporary.path().toUtf8();
    const bool result =
        qcpatch::UnpackLzmaFile(source.constData(), output.constData(), maxOutput) && temporary.commit();
    qDebug() << "unpackFile" << sourcePath << targetPath << result;
    return result;
}
