/*
 * Downloads every file of the update list as subtasks of one composed task. The constructor passes
 * the configured stream count to the composed base and keeps pointers into the UpdateLists, which
 * must outlive the task. execute creates the target directories, then adds one
 * DownloadFileTaskSpecification per entry and sums the announced sizes for progress. After a
 * successful run, subtasksDone copies each download's refusal into the replacement entries that
 * use it as a patch. reset deletes the subtasks so the next execute builds fresh ones.
 */
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    UpdateLists* lists, QNetworkAccessManager* accessManager, Configuration* configuration,
    QObject* parent, qreal weight)
    : ComposedTaskSpecification(configuration->streams(), parent, weight),
      p_Downloads(&lists->downloads),
      p_Replacements(&lists->replacements),
      p_AccessManager(accessManager),
      p_Configuration(configuration)
{
}

void DownloadFileListTaskSpecification::execute()
{
    // An empty list finishes at once, without creating any directory.
    if (p_Downloads->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        setFinished();
        return;
    }
    if (!createDirectories())
        return;

    emit message(QStringLiteral("Downloading files"));
    totalBytes = 0;
    // Each download weighs the same: 4 entries give 0.25 each.
    const qreal share = 1.0 / p_Downloads->size();
    for (const DownloadEntry& entry : *p_Downloads) {
        auto* download = new DownloadFileTaskSpecification(entry, p_AccessManager,
                                                           p_Configuration, this, share);
        download->setReplaceable(isReplaceablePatch(entry));
        addSubtask(download);
        // The sum of the announced sizes is reported by getDownloadProgress in place of the base's
        // total.
        totalBytes += entry.size;
    }
    state = TASK_RUNNING;
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    QDir dir(p_Configuration->tempDir());
    // Seeded with "." because QFileInfo("a.txt").path() is "." and needs no mkpath. "sub/b.bin"
    // creates "sub" once, however many entries share it.
    QSet<QString> created{QStringLiteral(".")};
    for (const DownloadEntry& entry : *p_Downloads) {
        // mkpath() would follow ".." or an absolute path out of the download
        // directory; such an entry fails the whole list before anything starts.
        if (!DownloadFileTaskSpecification::isSafeDownloadName(entry.name)) {
            emit message(QStringLiteral("Refusing to save %1 outside the download directory")
                             .arg(entry.name));
            setFailed();
            return false;
        }
        const QString path = QFileInfo(entry.name).path();
        if (created.contains(path))
            continue;
        if (!dir.mkpath(path)) {
            emit message(QStringLiteral("Could not create dir %1")
                             .arg(dir.canonicalPath() + QLatin1Char('/') + path));
            setFailed();
            return false;
        }
        created.insert(path);
    }
    return true;
}

bool DownloadFileListTaskSpecification::isReplaceablePatch(const DownloadEntry& entry) const
{
    // True only when at least one replacement uses the entry as a patch and every use is as a
    // patch that can fall back. For example, a patch use plus one use under its own name gives
    // false, and no use gives false.
    bool used = false;
    for (const ReplaceEntry& replacement : *p_Replacements) {
        const bool asPatch = replacement.patchName == entry.name;
        if (!asPatch && replacement.name != entry.name)
            continue;
        // Any other use of the same download needs the file itself.
        if (!asPatch || !replacement.patchCanFallBack())
            return false;
        used = true;
    }
    return used;
}

void DownloadFileListTaskSpecification::markRefusedPatches()
{
    for (const TaskSpecification* task : qAsConst(subtasks)) {
        const auto* download = qobject_cast<const DownloadFileTaskSpecification*>(task);
        if (!download || download->refusal().isEmpty())
            continue;
        for (ReplaceEntry& replacement : *p_Replacements) {
            // Every replacement naming this download as its patch gets the refusal, so later steps
            // can fall back for it.
            if (replacement.patchName == download->entry().name)
                replacement.patchRefusal = download->refusal();
        }
    }
}

void DownloadFileListTaskSpecification::subtasksDone()
{
    // Refusals are copied only when all subtasks succeeded.
    if (subtasksResult() == TASK_FINISHED)
        markRefusedPatches();
    ComposedTaskSpecification::subtasksDone();
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64* downloadDone,
                                                            quint64* downloadTotal,
                                                            quint64* speed, bool* downloading) const
{
    ComposedTaskSpecification::getDownloadProgress(downloadDone, downloadTotal, speed,
                                                   downloading);
    *downloadTotal = totalBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    // Subtasks are deleted, not reset, because execute creates new ones for the next run.
    deleteSubtasks();
    totalBytes = 0;
    // Cleared here too: the next execution builds and starts fresh subtasks.
    subtaskCanceled = false;
    endReported = false;
    TaskSpecification::reset();
}
