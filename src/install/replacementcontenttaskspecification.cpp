/*
 * Builds and runs the subtasks that make one entry's new content: a copy, unpacker or patch, then
 * a digest check when the entry has a target digest. execute() picks the writer. While an attempt
 * that could fall back is being built, connectSubtask sends its subtasks' messages into
 * m_HeldMessages instead of passing them on. When those subtasks end in failure, subtasksDone
 * undoes what was written, and fallBackToWholeFile swaps them for a download, unpack and check of
 * the whole file. Held messages are emitted when no fallback takes place, or summed up in one
 * notice when it does.
 */
#include "replacementcontenttaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_gzip.h"
#include "releaseformat.h"
#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

// Shares of the work after a failed patch: fetching the whole file,
// unpacking it and checking it again.
const qreal FallbackDownloadWeight = 0.5;
// Together with the download share these add up to 1.0, as the first attempt's shares do.
const qreal FallbackUnpackWeight = 0.3;
const qreal FallbackCheckWeight = 0.2;

} // namespace

// The rollback list and the configuration are only pointed to. The rollback list may be null and
// is checked before the rollback in subtasksDone.
ReplacementContentTaskSpecification::ReplacementContentTaskSpecification(
    const ReplaceEntry& entry, const QString& patchBase, const QString& targetPath,
    RollbackDataList* rollbackList, Configuration* configuration, QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_Entry(entry),
      m_PatchBase(patchBase),
      m_TargetPath(targetPath),
      m_RollbackList(rollbackList),
      m_Configuration(configuration)
{
}

bool ReplacementContentTaskSpecification::isPatched(const ReplaceEntry& entry)
{
    // Both fields are needed. An entry with a target path but no patch name is unpacked by
    // makeWriter instead.
    return !entry.targetPath.isEmpty() && !entry.patchName.isEmpty();
}

void ReplacementContentTaskSpecification::execute()
{
    // Without a configuration no download path can be built, and without a target nothing can be
    // written. The task is marked running and failed at once, with no subtask.
    if (!m_Configuration || m_TargetPath.isEmpty()) {
        qWarning() << "ReplacementContentTaskSpecification: no download directory or target for"
                   << m_Entry.name;
        state = TASK_RUNNING;
        setFailed();
        return;
    }
    // A non-empty refusal means the patch's download was already rejected, so no patch subtask is
    // made.
    if (!m_Entry.patchRefusal.isEmpty()) {
        startWithWholeFile();
        return;
    }
    const bool checked = !m_Entry.targetDigest.isEmpty();
    // Whether the attempt's failure is worth reporting is only known once the
    // whole file is tried instead.
    m_HoldMessages = canFallBack();
    // With the default share of 0.8, a checked entry gives the writer 0.8 and the check 0.2. When
    // makeWriter returns null, the check alone gets 1.0. An unchecked entry's writer gets 1.0.
    if (SlowFileOpTaskSpecification* writer = makeWriter(checked ? m_WriteShare : 1.0))
        addSubtask(writer);
    if (checked)
        addCheck(subtasks.isEmpty() ? 1.0 : 1.0 - m_WriteShare);
    m_HoldMessages = false;
    startSubtasks();
}

void ReplacementContentTaskSpecification::startWithWholeFile()
{
    // The patch's download already failed its digest: nothing applies it.
    m_HeldMessages << m_Entry.patchRefusal;
    if (canFallBack() && fallBackToWholeFile())
        return;
    state = TASK_RUNNING;
    releaseHeldMessages();
    setFailed();
}

QString ReplacementContentTaskSpecification::downloadedPath(const QString& name) const
{
    // Names are relative to the download directory, so "bin/a.gz" lies at tempDir/bin/a.gz.
    return m_Configuration->tempDir() + QLatin1Char('/') + name;
}

SlowFileOpTaskSpecification* ReplacementContentTaskSpecification::makeWriter(qreal weight)
{
    if (m_Entry.targetPath.isEmpty()) {
        // The updater's plain files arrive where its new copy needs them.
        const QString source = downloadedPath(m_Entry.name);
        // cleanPath makes spellings such as "d//x/../a" and "d/a" compare equal. When the download
        // already is the target, no copy is made.
        if (QDir::cleanPath(source) == QDir::cleanPath(m_TargetPath))
            return nullptr;
        return new FileCopyTaskSpecification(m_RollbackList, source, m_TargetPath, this, weight);
    }
    if (isPatched(m_Entry)) {
        auto* patch = new FileTaskSpecification_patch(m_RollbackList, m_PatchBase,
                                                      downloadedPath(m_Entry.patchName),
                                                      m_TargetPath, this, weight);
        // The signed size of the file bounds what a patch may write.
        patch->limitOutputTo(m_Entry.targetSize);
        if (m_SyncLeftToCaller)
            patch->leaveSyncToCaller();
        return patch;
    }
    return makeUnpacker(weight);
}

SlowFileOpTaskSpecification* ReplacementContentTaskSpecification::makeUnpacker(qreal weight)
{
    const QString source = downloadedPath(m_Entry.name);
    SlowFileOpTaskSpecification* unpacker = nullptr;
    // Only a container name gets the LZMA2 unpacker; every other name is unpacked as gzip.
    if (ReleaseFormat::isContainerName(source))
        unpacker = new FileUnpackTaskSpecification_lzma2(m_RollbackList, source, m_TargetPath,
                                                         this, weight);
    else
        unpacker = new FileUnpackTaskSpecification_gzip(m_RollbackList, source, m_TargetPath, this,
                                                       weight);
    unpacker->limitOutputTo(m_Entry.targetSize);
    if (m_SyncLeftToCaller)
        unpacker->leaveSyncToCaller();
    return unpacker;
}

void ReplacementContentTaskSpecification::addCheck(qreal weight)
{
    addSubtask(new CheckSignatureTaskSpecification(m_TargetPath, m_Entry.targetDigest, true, this,
                                                   weight));
}

void ReplacementContentTaskSpecification::connectSubtask(TaskSpecification* task)
{
    // The base connects the subtask, including the forwarding of its messages. That forwarding is
    // removed before the slot that holds messages is connected, or each message would be both
    // shown and held.
    ComposedTaskSpecification::connectSubtask(task);
    if (!m_HoldMessages)
        return;
    disconnect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(task, &TaskSpecification::message, this,
            &ReplacementContentTaskSpecification::onAttemptMessage);
}

void ReplacementContentTaskSpecification::onAttemptMessage(QString text)
{
    qDebug() << "Patch attempt:" << text;
    m_HeldMessages << text;
}

void ReplacementContentTaskSpecification::releaseHeldMessages()
{
    // Copied and cleared before any emit, so the loop runs over a fixed list and a later call
    // emits nothing twice.
    const QStringList held = m_HeldMessages;
    m_HeldMessages.clear();
    for (const QString& text : held)
        emit message(text);
}

void ReplacementContentTaskSpecification::abortForOtherTask(TaskSpecification* other)
{
    // Set before the base call, so that shouldFallBack does not retry once the stopped subtasks
    // end.
    m_AbortedForOther = true;
    ComposedTaskSpecification::abortForOtherTask(other);
}

bool ReplacementContentTaskSpecification::canFallBack() const
{
    return m_AccessManager && m_Entry.patchCanFallBack();
}

bool ReplacementContentTaskSpecification::shouldFallBack() const
{
    // A whole-file attempt sets m_FellBack, so its own failure is final: at most one fallback per
    // run. A cancel or a sibling's failure also ends the task without a retry.
    return canFallBack() && !m_FellBack && !m_AbortedForOther && !cancelRequested &&
           subtasksResult() == TASK_FAILED;
}

void ReplacementContentTaskSpecification::subtasksDone()
{
    if (shouldFallBack()) {
        // What the patch wrote goes first; the whole file is written afresh.
        if (m_RollbackList)
            m_RollbackList->rollback(messageReporter());
        if (fallBackToWholeFile())
            return;
    }
    // Reached when there is no fallback, or when it could not start. All held messages then go out
    // before the end is reported.
    releaseHeldMessages();
    ComposedTaskSpecification::subtasksDone();
}

bool ReplacementContentTaskSpecification::fallBackToWholeFile()
{
    QString error;
    DownloadFileTaskSpecification* download = makeWholeFileDownload(&error);
    // A null download with an empty error means no manager or configuration. The fallback is then
    // silently unavailable.
    if (!download) {
        if (!error.isEmpty())
            m_HeldMessages << error;
        return false;
    }
    // The notice reads the last held message, so it is built before the list is cleared.
    emit message(fallbackNotice());
    m_HeldMessages.clear();
    m_FellBack = true;
    deleteSubtasks();
    // These are flags left by the failed attempt. They are cleared so the new set of subtasks runs
    // and reports its end as the first one did.
    subtaskCanceled = false;
    endReported = false;

    addSubtask(download);
    // The unpacker writes the whole file to the same target, with no patch base involved.
    addSubtask(makeUnpacker(FallbackUnpackWeight));
    addCheck(FallbackCheckWeight);
    startSubtasks();
    return true;
}

DownloadFileTaskSpecification* ReplacementContentTaskSpecification::makeWholeFileDownload(
    QString* error)
{
    if (!m_AccessManager || !m_Configuration || !error)
        return nullptr;
    // The name is checked before any directory is made from it under the download directory.
    if (!DownloadFileTaskSpecification::isSafeDownloadName(m_Entry.name)) {
        *error =
            QStringLiteral("Refusing to save %1 outside the download directory").arg(m_Entry.name);
        return nullptr;
    }
    // The download step made the directories of the planned downloads only.
    const QString tempDir = m_Configuration->tempDir();
    // For "bin/a.gz" this is "bin". For "a.gz" it is ".", and mkpath of the existing download
    // directory succeeds.
    const QString directory = QFileInfo(m_Entry.name).path();
    if (!QDir(tempDir).mkpath(directory)) {
        *error = QStringLiteral("Could not create dir %1").arg(downloadedPath(directory));
        return nullptr;
    }
    return new DownloadFileTaskSpecification(m_Entry.wholeFile(), m_AccessManager, m_Configuration,
                                             this, FallbackDownloadWeight);
}

QString ReplacementContentTaskSpecification::fallbackNotice() const
{
    // One line, whatever the reasons looked like; the last one is the
    // attempt's final word.
    QString reason =
        m_HeldMessages.isEmpty() ? QStringLiteral("no reason given") : m_HeldMessages.last();
    // With held messages "x\ny", the reason reads "x y" and the notice stays one line.
    reason.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QObject::tr("Patch %1 could not be used for %2 (%3); downloading the whole file %4 "
                       "instead")
        .arg(m_Entry.patchName, m_Entry.installedPath(), reason, m_Entry.name);
}

void ReplacementContentTaskSpecification::reset()
{
    m_HeldMessages.clear();
    m_FellBack = false;
    m_AbortedForOther = false;
    // Subtasks are dropped first, so the base reset finds none.
    deleteSubtasks();
    // With no subtasks left this only clears the flags and the task's own state.
    ComposedTaskSpecification::reset();
}
