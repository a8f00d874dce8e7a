/*
 * Installs one replace-list entry by chaining subtasks. A writer puts the new content at a staged
 * path by copy, unpack or patch, a signature check compares it with the entry's digest, and an
 * install step moves it to the installed path. Subtasks record undo data in m_Rollback, which is
 * handed to the parent list on success and replayed here on failure. When a patch or the check of
 * its result fails and a whole-file source exists, the chain is deleted and rebuilt once as
 * download, unpack, check and install. Messages of the patch attempt are held back until it is
 * known whether they matter.
 */
#include "filereplacetaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "filecopytaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filetaskspecification_patch.h"
#include "installjournal.h"
#include "patchfallback.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <sys/statvfs.h>

// Matched against the file name alone, so the directory part of the installed path plays no role.
const QStringList FileReplaceTaskSpecification::EXECUTABLE_NAMES = {
    QStringLiteral("package_inst"),           QStringLiteral("error_report"),
    QStringLiteral("update"),                 QStringLiteral("qc3client_runscript.sh"),
    QStringLiteral("qc3client_linux_amd64"), QStringLiteral("qc3client_linux_x86")};

const QStringList FileReplaceTaskSpecification::LIBRARY_SUFFIXES = {
    QStringLiteral("so.5"), QStringLiteral("so.4"), QStringLiteral("so")};

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry,
                                                           RollbackDataList* parentRollback,
                                                           Configuration* configuration,
                                                           QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_Entry(entry),
      m_ParentRollback(parentRollback),
      m_Configuration(configuration)
{
}

bool FileReplaceTaskSpecification::isExecutable(const QString& installedPath)
{
    const QFileInfo info(installedPath);
    // For "lib/libfoo.so.5" the complete suffix is "so.5", a match; "libfoo.so.5.1" gives "so.5.1"
    // and "foo.tar.so" gives "tar.so", and neither of those matches.
    return EXECUTABLE_NAMES.contains(info.fileName()) ||
           LIBRARY_SUFFIXES.contains(info.completeSuffix());
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QStringLiteral("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    // src is the downloaded file in the temp dir; dst is where the entry lives under the install
    // dir.
    const QString tempDir = m_Configuration->tempDir();
    const QString installedPath = m_Entry.installedPath();
    const QString src = tempDir + QLatin1Char('/') + m_Entry.name;
    const QString dst = m_Configuration->installDir() + QLatin1Char('/') + installedPath;
    const bool hasPatch = !m_Entry.patchName.isEmpty();
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << src
             << " dstFile:" << dst << " hasPatch:" << hasPatch
             << " patchFile:" << m_Entry.patchName;

    // An empty digest would make the check look for a signature file instead;
    // nothing gets installed unverified.
    if (m_Entry.targetDigest.isEmpty()) {
        emit message(QStringLiteral("No digest known for '%1'").arg(installedPath));
        state = TASK_RUNNING;
        setFailed();
        return;
    }

    // The new content is written and checked under a name of its own; the
    // installed file is only read (as a patch's base) until the install step.
    m_StagedPath = m_Journal ? m_Journal->stagedPathOf(installedPath)
                             : FileInstallTaskSpecification::stagedPathFor(dst);
    // Without a targetPath the downloaded file is copied to the staged path unchanged; no fallback
    // applies, so a failure here is final.
    if (m_Entry.targetPath.isEmpty()) {
        addSubtask(new FileCopyTaskSpecification(&m_Rollback, src, m_StagedPath, this, 0.8));
        addCheckAndInstall(false);
    } else if (hasPatch) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        emit message(QStringLiteral("Patching %1").arg(installedPath));
        auto* patch = new FileTaskSpecification_patch(
            &m_Rollback, dst, tempDir + QLatin1Char('/') + m_Entry.patchName, m_StagedPath, this,
            0.8);
        // The signed size of the installed file bounds what a patch may write.
        patch->limitOutputTo(m_Entry.targetSize);
        addWriter(patch, PatchFallback::isPossible(m_Entry, m_AccessManager));
        addCheckAndInstall(PatchFallback::isPossible(m_Entry, m_AccessManager));
    } else {
        addWriter(PatchFallback::makeUnpacker(m_Entry, &m_Rollback, src, m_StagedPath, this, 0.8),
                  false);
        addCheckAndInstall(false);
    }
    startSubtasks();
}

void FileReplaceTaskSpecification::addWriter(SlowFileOpSpecification* writer, bool attempt)
{
    // m_HoldMessages is read by connectSubtask; it is lowered right after, so subtasks added later
    // report directly.
    m_HoldMessages = attempt;
    if (attempt)
        m_Attempt << writer;
    addSubtask(writer);
    m_HoldMessages = false;
}

void FileReplaceTaskSpecification::addCheckAndInstall(bool attempt)
{
    // The weights 0.8, 0.15 and 0.05 of writer, check and install share the progress of one file.
    auto* check =
        new CheckSignatureTaskSpecification(m_StagedPath, m_Entry.targetDigest, true, this, 0.15);
    m_HoldMessages = attempt;
    if (attempt)
        m_Attempt << check;
    addSubtask(check);
    m_HoldMessages = false;

    const QString installedPath = m_Entry.installedPath();
    const QString dst = m_Configuration->installDir() + QLatin1Char('/') + installedPath;
    // The install step is never part of an attempt: once the content has matched, its failure is
    // not retried.
    auto* install = new FileInstallTaskSpecification(m_StagedPath, dst,
                                                     isExecutable(installedPath), &m_Rollback,
                                                     this, 0.05);
    if (m_Journal)
        install->setJournal(m_Journal, installedPath);
    addSubtask(install);
}

void FileReplaceTaskSpecification::connectSubtask(TaskSpecification* task)
{
    ComposedTaskSpecification::connectSubtask(task);
    // Only subtasks added while m_HoldMessages is set lose their direct message forwarding; their
    // messages go to m_HeldMessages instead.
    if (!m_HoldMessages)
        return;
    // Whether the attempt's failure is worth reporting is only known once the
    // whole file is tried instead.
    disconnect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(task, &TaskSpecification::message, this,
            &FileReplaceTaskSpecification::onAttemptMessage);
}

void FileReplaceTaskSpecification::onAttemptMessage(QString text)
{
    qDebug() << "Patch attempt:" << text;
    m_HeldMessages << text;
}

void FileReplaceTaskSpecification::releaseHeldMessages()
{
    // Copied and cleared before emitting, so each held message goes out once.
    const QStringList held = m_HeldMessages;
    m_HeldMessages.clear();
    for (const QString& text : held)
        emit message(text);
}

void FileReplaceTaskSpecification::abortForOtherTask(TaskSpecification* other)
{
    // Read by attemptFailed: a replacement stopped because of a sibling is not retried with the
    // whole file.
    m_AbortedForOther = true;
    ComposedTaskSpecification::abortForOtherTask(other);
}

bool FileReplaceTaskSpecification::attemptFailed() const
{
    // True only for a first failure of this chain, not cancelled or aborted, in which a subtask of
    // the attempt failed itself. Example: the patch succeeds but its check fails, so the check in
    // m_Attempt is TASK_FAILED and the whole file is fetched. A failed install step is not in
    // m_Attempt and gives false.
    if (m_FellBack || m_AbortedForOther || cancelRequested || subtasksResult() != TASK_FAILED)
        return false;
    for (const TaskSpecification* task : m_Attempt) {
        if (task->state == TASK_FAILED)
            return true;
    }
    return false;
}

bool FileReplaceTaskSpecification::fallBackToWholeFile()
{
    QString error;
    auto* download = PatchFallback::makeDownload(m_Entry, m_AccessManager, m_Configuration, this,
                                                 0.5, &error);
    // The error is held, so subtasksDone releases it together with the attempt's messages.
    if (!download) {
        if (!error.isEmpty())
            m_HeldMessages << error;
        return false;
    }
    // The notice stands in for the held attempt messages, which are dropped.
    emit message(PatchFallback::notice(m_Entry, m_HeldMessages));
    m_HeldMessages.clear();
    // m_FellBack keeps attemptFailed false from here on, so one execution falls back at most once.
    // m_Attempt is cleared because deleteSubtasks deletes the tasks it points to.
    m_FellBack = true;
    m_Attempt.clear();
    deleteSubtasks();
    // Cleared, so the rebuilt chain starts without the failed chain's cancel and end state.
    subtaskCanceled = false;
    endReported = false;

    addSubtask(download);
    const QString src = m_Configuration->tempDir() + QLatin1Char('/') + m_Entry.name;
    addWriter(PatchFallback::makeUnpacker(m_Entry, &m_Rollback, src, m_StagedPath, this, 0.3),
              false);
    addCheckAndInstall(false);
    startSubtasks();
    return true;
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subtasksResult() == TASK_FINISHED) {
        // Moved, not copied: from now on the list task undoes these entries.
        *m_ParentRollback += m_Rollback;
        m_Rollback.clear();
        releaseHeldMessages();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    if (attemptFailed()) {
        // What the patch wrote goes first; the whole file is staged afresh.
        m_Rollback.rollback(this);
        // If the fallback starts, this method runs again when the new chain ends; returning keeps
        // the task unfinished until then.
        if (fallBackToWholeFile())
            return;
    }
    releaseHeldMessages();
    // Only a real failure, not a cancel, is checked for lack of disk space.
    if (subtasksResult() == TASK_FAILED)
        reportFullDisk();
    // The undo comes before the base class takes over, so the installed file is back as it was by
    // then.
    m_Rollback.rollback(this);
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reportFullDisk()
{
    // The failed write has removed what it wrote by now, so the space still
    // free is what the file had to fit in.
    const QString dir = QFileInfo(m_StagedPath).absolutePath();
    struct statvfs info;
    if (m_StagedPath.isEmpty() || ::statvfs(dir.toUtf8().constData(), &info) != 0)
        return;
    // Blocks free to unprivileged users times the fragment size: 1,000 blocks of 4096 bytes give
    // 4,096,000 bytes, too few for a targetSize of 5,000,000, so the message is emitted.
    const quint64 available = quint64(info.f_bavail) * quint64(info.f_frsize);
    // With a targetSize of 0 and no free space at all, the message is still emitted.
    if (available >= m_Entry.targetSize && available > 0)
        return;
    emit message(QStringLiteral("Not enough disk space for '%1' in '%2': %3 bytes needed, %4 "
                                "bytes free")
                     .arg(m_Entry.installedPath(), dir)
                     .arg(m_Entry.targetSize)
                     .arg(available));
}

void FileReplaceTaskSpecification::reset()
{
    m_Attempt.clear();
    m_HeldMessages.clear();
    m_FellBack = false;
    m_AbortedForOther = false;
    // A worker that is still writing would otherwise leave its file behind
    // after the undo below.
    QThreadPool::globalInstance()->waitForDone(-1);
    deleteSubtasks();
    m_Rollback.rollback(this);
    // Written, but its result never reached the journal.
    if (!m_StagedPath.isEmpty() && QFileInfo::exists(m_StagedPath))
        QFile::remove(m_StagedPath);
    // Cleared, so a following execute() picks the staged name afresh.
    m_StagedPath.clear();
    TaskSpecification::reset();
}
