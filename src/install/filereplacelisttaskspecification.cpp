#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filereplacetaskspecification.h"
#include "fileserver.h"
#include "filesync.h"
#include "installationboundary.h"
#include "installrecovery.h"
#include "productini.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    const QList<ReplaceEntry>* replaceList, Configuration* configuration, QObject* parent,
    qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_ReplaceList(replaceList),
      m_Configuration(configuration)
{
}

QList<ReplaceEntry> FileReplaceListTaskSpecification::withPlainFileDigests(
    const QList<ReplaceEntry>& list, const Configuration* configuration)
{
    QList<ReplaceEntry> entries = list;
    // The plan keeps that digest as the whole file's: no need to read the
    // product ini again, which for a large release is tens of megabytes.
    for (ReplaceEntry& entry : entries) {
        if (entry.targetDigest.isEmpty() && entry.targetPath.isEmpty())
            entry.targetDigest = entry.wholeDigest;
    }
    const bool digestMissing =
        std::any_of(entries.cbegin(), entries.cend(),
                    [](const ReplaceEntry& e) { return e.targetDigest.isEmpty(); });
    if (!digestMissing)
        return entries;

    // A plain file is installed as downloaded, so the digest of its download,
    // the first field of its line, is also the digest of the installed file.
    const QString iniPath = configuration->tempDir() + QLatin1Char('/') +
                            FileServer::productIniName(configuration->clientUpdate());
    QHash<QPair<QString, QString>, QString> digests;
    const ProductIni ini = ProductIni::read(iniPath);
    for (const ProductIni::Section& section : ini.sections()) {
        for (const ProductIni::Line& line : section.lines) {
            const QStringList fields = ProductIni::fields(line.value);
            if (fields.size() == 2)
                digests.insert(qMakePair(section.name, line.key), fields[0].trimmed());
        }
    }
    for (ReplaceEntry& entry : entries) {
        if (entry.targetDigest.isEmpty() && entry.targetPath.isEmpty())
            entry.targetDigest = digests.value(qMakePair(entry.section, entry.name));
    }
    return entries;
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));

    const QList<ReplaceEntry> entries = withPlainFileDigests(*m_ReplaceList, m_Configuration);
    const QString installDir = m_Configuration->installDir();
    const bool deletions = m_DeleteList && !m_DeleteList->isEmpty();
    if (!insideInstallation(entries)) {
        state = TASK_RUNNING;
        setFailed();
        return;
    }
    if ((!entries.isEmpty() || deletions) && !beginJournal(entries)) {
        state = TASK_RUNNING;
        setFailed();
        return;
    }
    if (!keepOldFiles(entries)) {
        undoOnDisk();
        state = TASK_RUNNING;
        setFailed();
        return;
    }

    QSet<QString> seen;
    QStringList missingDirs;
    for (const ReplaceEntry& entry : entries) {
        const QString dir =
            QFileInfo(installDir + QLatin1Char('/') + entry.installedPath()).absolutePath();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QDir(dir).exists())
            missingDirs << dir;
    }
    std::sort(missingDirs.begin(), missingDirs.end());
    for (const QString& dir : qAsConst(missingDirs))
        addSubtask(new DirCreateTaskSpecification(dir, &m_Rollback, this,
                                                  0.1 / missingDirs.size()));

    // The directory subtasks end inside their execute(), so every directory
    // exists before the first replacement starts.
    const qreal share = missingDirs.isEmpty() ? 1.0 : 0.9;
    for (const ReplaceEntry& entry : entries) {
        auto* replacement = new FileReplaceTaskSpecification(entry, &m_Rollback, m_Configuration,
                                                             this, share / entries.size());
        replacement->setJournal(&m_Journal);
        replacement->setWholeFileSource(m_AccessManager);
        addSubtask(replacement);
    }
    startSubtasks();
}

bool FileReplaceListTaskSpecification::insideInstallation(const QList<ReplaceEntry>& entries)
{
    // The first step that changes the installation, and the one that knows
    // the deletions too: everything the run will touch is checked here, so a
    // refusal leaves the installation as it was.
    QStringList paths;
    for (const ReplaceEntry& entry : entries)
        paths << entry.installedPath();
    if (m_DeleteList) {
        for (const DeleteEntry& entry : *m_DeleteList)
            paths << entry.path;
    }
    if (paths.isEmpty())
        return true;
    const InstallationBoundary::Result boundary =
        InstallationBoundary::check(m_Configuration->installDir(), paths);
    if (boundary.inside)
        return true;
    emit message(boundary.reason);
    return false;
}

bool FileReplaceListTaskSpecification::beginJournal(const QList<ReplaceEntry>& entries)
{
    const QString tempDir = m_Configuration->tempDir();
    const QString installDir = m_Configuration->installDir();
    // A journal left by an earlier process means the installation was not
    // recovered before this run planned its work on it: the plan may be
    // wrong, so the installation is recovered and this run stops.
    if (InstallJournal::read(InstallJournal::pathIn(tempDir)).present) {
        InstallRecovery::recover(tempDir, installDir, messageReporter());
        emit message(QStringLiteral("An interrupted installation was found in '%1'; the update "
                                    "has to start again")
                         .arg(tempDir));
        return false;
    }

    // Every directory the installation creates, outermost first, and every
    // file it stages, before the first of them is touched.
    QStringList createdDirs;
    QStringList stagedFiles;
    QSet<QString> seenFiles;
    QSet<QString> seenDirs;
    for (const ReplaceEntry& entry : entries) {
        const QString path = entry.installedPath();
        if (!seenFiles.contains(path)) {
            seenFiles.insert(path);
            stagedFiles << path;
        }
        const QStringList parts = path.split(QLatin1Char('/'));
        QString dir;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            dir += (i ? QStringLiteral("/") : QString()) + parts.at(i);
            if (seenDirs.contains(dir))
                continue;
            seenDirs.insert(dir);
            if (!QFileInfo::exists(installDir + QLatin1Char('/') + dir))
                createdDirs << dir;
        }
    }
    if (!m_Journal.begin(tempDir, installDir, createdDirs, stagedFiles)) {
        emit message(QStringLiteral("Could not write the installation journal '%1': %2")
                         .arg(InstallJournal::pathIn(tempDir), m_Journal.error()));
        return false;
    }
    m_JournalBegun = true;
    return true;
}

bool FileReplaceListTaskSpecification::keepOldFiles(const QList<ReplaceEntry>& entries)
{
    if (!m_JournalBegun)
        return true;
    // Every old file gets its second name before the first is replaced, and
    // one sync per file system puts all those names on the disk: no
    // replaced name may reach the disk before the old file's second name,
    // which a recovery puts back. A sync per file would wait for the disk
    // once per file. What cannot be kept here (a directory in the way, say)
    // is left to its own replacement, which keeps it or fails as before.
    QSet<QString> keptDirs;
    QSet<QString> seen;
    for (const ReplaceEntry& entry : entries) {
        const QString path = entry.installedPath();
        if (seen.contains(path) || !m_Journal.replacesOldFile(path))
            continue;
        seen.insert(path);
        const QString target = m_Journal.absolutePath(path);
        if (!QFileInfo(target).isFile())
            continue;
        if (!FileInstallTaskSpecification::keepOldFile(target, m_Journal.backupPathOf(path))) {
            emit message(QStringLiteral("Could not keep '%1' as '%2'")
                             .arg(target, m_Journal.backupPathOf(path)));
            return false;
        }
        m_Journal.setOldFileKept(path);
        keptDirs.insert(QFileInfo(target).absolutePath());
        InstallJournal::checkpoint("old file kept");
    }
    if (!FileSync::fileSystemsOf(keptDirs)) {
        emit message(QStringLiteral("Could not write '%1' to the disk").arg(m_Journal.installDir()));
        return false;
    }
    return true;
}

bool FileReplaceListTaskSpecification::commit()
{
    if (!m_JournalBegun)
        return true;
    QSet<QString> dirs;
    for (const ReplaceEntry& entry : *m_ReplaceList)
        dirs.insert(QFileInfo(m_Journal.absolutePath(entry.installedPath())).absolutePath());
    // The new files' contents, which each replacement left unsynced, and
    // their names, in one sync per file system.
    if (!FileSync::fileSystemsOf(dirs)) {
        emit message(QStringLiteral("Could not write '%1' to the disk").arg(m_Journal.installDir()));
        return false;
    }
    // Every new name on the disk before the journal says they are there.
    for (const QString& dir : qAsConst(dirs)) {
        if (!FileSync::directory(dir)) {
            emit message(QStringLiteral("Could not write '%1' to the disk").arg(dir));
            return false;
        }
    }
    if (!m_Journal.recordCommit(m_DeleteList ? *m_DeleteList : QList<DeleteEntry>())) {
        emit message(QStringLiteral("Could not write the installation journal '%1': %2")
                         .arg(m_Journal.path(), m_Journal.error()));
        return false;
    }
    return true;
}

void FileReplaceListTaskSpecification::undoOnDisk()
{
    if (!m_JournalBegun)
        return;
    m_Journal.close();
    m_JournalBegun = false;
    // Quiet: the in-memory undo has reported already; this only finishes it.
    InstallRecovery::recover(m_Configuration->tempDir(), m_Configuration->installDir(), Reporter());
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    const bool succeeded = subtasksResult() == TASK_FINISHED;
    if (!succeeded || !commit()) {
        emit message(QStringLiteral("rolling back file updates"));
        m_Rollback.rollback(messageReporter());
        undoOnDisk();
        if (succeeded) {
            setFailed();
            return;
        }
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // The update is complete; the old files kept for an undo go, and with
    // them the means to undo, so the journal goes too (or, with deletions to
    // follow, once they are done).
    FileInstallTaskSpecification::removeBackups(m_Rollback);
    m_Rollback.clear();
    if (m_DeleteList)
        m_Journal.close();
    else
        m_Journal.remove();
    m_JournalBegun = false;
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::reset()
{
    // Replacements still under way undo their own, newer work first (their
    // reset waits for the workers); then the merged work and the directories.
    for (TaskSpecification* task : qAsConst(subtasks))
        task->reset();
    deleteSubtasks();
    m_Rollback.rollback(messageReporter());
    undoOnDisk();
    TaskSpecification::reset();
}
