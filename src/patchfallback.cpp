/*
 * Supplies the pieces for replacing a file whose patch failed with a freshly fetched copy of the
 * whole file. isPossible is the gate. makeDownload then builds a task that saves the whole file
 * under the configuration's temp directory. makeUnpacker builds a task that expands that
 * downloaded file onto the target. notice produces the log line describing the switch.
 */
#include "patchfallback.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"

#include <QDir>
#include <QFileInfo>

bool PatchFallback::isPossible(const ReplaceEntry& entry,
                               const QNetworkAccessManager* accessManager)
{
    // The patch and the whole file must have different names; otherwise the fallback would fetch
    // the same file that was just tried.
    return accessManager && !entry.patchName.isEmpty() && !entry.targetPath.isEmpty() &&
           !entry.wholeDigest.isEmpty() && entry.name != entry.patchName;
}

QString PatchFallback::notice(const ReplaceEntry& entry, const QStringList& reasons)
{
    // One line, whatever the reasons looked like.
    QString reason = reasons.isEmpty() ? QStringLiteral("no reason given") : reasons.last();
    // Keeps the notice on one log line, e.g. "bad\nheader" becomes "bad header".
    reason.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("Patch %1 could not be used for %2 (%3); downloading the whole file %4 "
                          "instead")
        .arg(entry.patchName, entry.installedPath(), reason, entry.name);
}

DownloadFileTaskSpecification* PatchFallback::makeDownload(const ReplaceEntry& entry,
                                                           QNetworkAccessManager* accessManager,
                                                           Configuration* configuration,
                                                           QObject* parent, qreal weight,
                                                           QString* error)
{
    // Returns null without touching *error, so a caller cannot rely on error text in this case.
    if (!accessManager || !configuration)
        return nullptr;
    if (!DownloadFileTaskSpecification::isSafeDownloadName(entry.name)) {
        if (error)
            *error = QStringLiteral("Refusing to save %1 outside the download directory")
                         .arg(entry.name);
        return nullptr;
    }
    // The download step made the directories of the planned downloads only.
    const QString directory = QFileInfo(entry.name).path();
    // The directory is relative to tempDir. For the name "data/a.bin" it is "data"; a bare name
    // gives ".", which already exists and succeeds.
    if (!QDir(configuration->tempDir()).mkpath(directory)) {
        if (error)
            *error = QStringLiteral("Could not create dir %1")
                         .arg(configuration->tempDir() + QLatin1Char('/') + directory);
        return nullptr;
    }
    return new DownloadFileTaskSpecification(entry.wholeFile(), accessManager, configuration,
                                             parent, weight);
}

SlowFileOpSpecification* PatchFallback::makeUnpacker(const ReplaceEntry& entry,
                                                     RollbackDataList* rollback,
                                                     const QString& source, const QString& target,
                                                     QObject* parent, qreal weight)
{
    SlowFileOpSpecification* unpacker = nullptr;
    // Takes the text after the last dot. With no dot, lastIndexOf gives -1 and the whole source is
    // compared. Only the exact "_lzma2_" suffix picks LZMA2; every other name goes to the zip
    // unpacker.
    if (source.mid(source.lastIndexOf(QLatin1Char('.')) + 1) == QLatin1String("_lzma2_"))
        unpacker = new FileUnpackTaskSpecification_lzma2(rollback, source, target, parent, weight);
    else
        unpacker = new FileUnpackTaskSpecification_zip(rollback, source, target, parent, weight);
    // Caps the unpacked output at the size the entry lists for its target.
    unpacker->limitOutputTo(entry.targetSize);
    return unpacker;
}
