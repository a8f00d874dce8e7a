/*
 * Copies the installed release's kept ini into the download directory when its signatures equal
 * the server's. The task passes its source and target paths to KeptReleaseFunc, whose run()
 * reports success whatever reuse() decides, so a refused copy only leaves the ini to be
 * downloaded.
 */
#include "keptreleasetaskspecification.h"

#include "installedversion.h"
#include "productini.h"

#include <qcpatch/file_replacement.h>

#include <QDebug>
#include <QFile>

KeptReleaseTaskSpecification::KeptReleaseTaskSpecification(const QString& keptIniPath,
                                                           const QString& iniPath,
                                                           QObject* parent, qreal weight)
    : SlowFileOpTaskSpecification(
          QStringLiteral("Could not take '%1' as '%2'").arg(keptIniPath, iniPath), nullptr,
          keptIniPath, iniPath, parent, weight)
{
}

ASyncFunc* KeptReleaseTaskSpecification::createFunc()
{
    return new KeptReleaseFunc(sourcePath, targetPath);
}

KeptReleaseFunc::KeptReleaseFunc(const QString& keptIniPath, const QString& iniPath)
    : SlowFileOpFunc(keptIniPath, iniPath)
{
}

bool KeptReleaseFunc::run()
{
    const bool reused = reuse(sourcePath, targetPath);
    qDebug() << "Product ini from the installed release:" << reused;
    if (reused)
        emit message(QObject::tr("The product ini is the installed release's; its container "
                                 "is not downloaded"));
    // True even when nothing was copied, so this step never fails the run; a missing ini is
    // fetched by the step after it.
    return true;
}

bool KeptReleaseFunc::reuse(const QString& keptIniPath, const QString& iniPath)
{
    if (keptIniPath.isEmpty() || iniPath.isEmpty() ||
        !InstalledVersion::sameSignatures(keptIniPath, iniPath))
        return false;
    QFile kept(keptIniPath);
    // The size is checked before mapping, so an ini over the text cap is never read.
    if (!kept.open(QIODevice::ReadOnly) || kept.size() > ProductIni::MaxTextSize)
        return false;
    // An empty kept ini maps nothing and writes zero bytes; a non-empty one that cannot be mapped
    // refuses the copy.
    const uchar* text = kept.size() > 0 ? kept.map(0, kept.size()) : nullptr;
    if (kept.size() > 0 && !text)
        return false;
    std::string error;
    // Not synced: the download directory holds nothing a crash could lose,
    // and the copy is verified before anything reads it.
    if (!qcpatch::WriteFileReplacing(iniPath.toUtf8().constData(), text, size_t(kept.size()),
                                     &error, qcpatch::Sync::kByCaller)) {
        qWarning() << "Could not copy the installed release's ini to" << iniPath << ":"
                   << QString::fromStdString(error);
        return false;
    }
    return true;
}
