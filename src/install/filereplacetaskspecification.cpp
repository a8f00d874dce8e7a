#include "filereplacetaskspecification.h"

#include "configuration.h"
#include "fileinstalltaskspecification.h"
#include "installjournal.h"
#include "replacementcontenttaskspecification.h"
#include "workerpool.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <sys/statvfs.h>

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
    const QString installedPath = m_Entry.installedPath();
    const QString src = m_Configuration->tempDir() + QLatin1Char('/') + m_Entry.name;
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
    if (ReplacementContentTaskSpecification::isPatched(m_Entry)) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        emit message(QStringLiteral("Patching %1").arg(installedPath));
    }
    auto* content = new ReplacementContentTaskSpecification(m_Entry, dst, m_StagedPath,
                                                            &m_Rollback, m_Configuration, this,
                                                            0.95);
    // Writing 0.8 and checking 0.15 of the replacement, as before the two
    // were one task.
    content->setWriteShare(0.8 / 0.95);
    // The install step syncs the staged file before its name counts: on its
    // own without a journal, and with all the others in one sync of their
    // file systems before the journal's commit.
    content->leaveSyncToCaller();
    content->setWholeFileSource(m_AccessManager);
    addSubtask(content);

    auto* install = new FileInstallTaskSpecification(m_StagedPath, dst,
                                                     isExecutable(installedPath), &m_Rollback,
                                                     this, 0.05);
    if (m_Journal)
        install->setJournal(m_Journal, installedPath);
    addSubtask(install);
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subtasksResult() == TASK_FINISHED) {
        // Moved, not copied: from now on the list task undoes these entries.
        *m_ParentRollback += m_Rollback;
        m_Rollback.clear();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    if (subtasksResult() == TASK_FAILED)
        reportFullDisk();
    m_Rollback.rollback(messageReporter());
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
    const quint64 available = quint64(info.f_bavail) * quint64(info.f_frsize);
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
    // A worker that is still writing would otherwise leave its file behind
    // after the undo below.
    WorkerPool::of(this)->waitForDone(-1);
    deleteSubtasks();
    m_Rollback.rollback(messageReporter());
    // Written, but its result never reached the journal.
    if (!m_StagedPath.isEmpty() && QFileInfo::exists(m_StagedPath))
        QFile::remove(m_StagedPath);
    m_StagedPath.clear();
    TaskSpecification::reset();
}
