#include "installrecovery.h"

#include "filedeletion.h"
#include "filesync.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const QString& path)
{
    struct stat info;
    return ::lstat(path.toUtf8().constData(), &info) == 0;
}

bool removeFile(const QString& path)
{
    if (::unlink(path.toUtf8().constData()) == 0 || errno == ENOENT)
        return true;
    qDebug() << "InstallRecovery: cannot remove" << path << std::strerror(errno);
    return false;
}

QString absolute(const InstallJournal::Contents& journal, const QString& relativePath)
{
    return journal.installDir + QLatin1Char('/') + relativePath;
}

QString cleanDir(const QString& dir)
{
    return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

} // namespace

InstallRecovery::Outcome InstallRecovery::recover(const QString& downloadDir,
                                                  const QString& installDir,
                                                  const Reporter& reporter)
{
    if (downloadDir.isEmpty() || installDir.isEmpty())
        return NothingFound;
    const QString path = InstallJournal::pathIn(downloadDir);
    const InstallJournal::Contents journal = InstallJournal::read(path);
    if (!journal.present)
        return NothingFound;
    if (!journal.valid) {
        // Torn while it was being begun: nothing was changed under it.
        qDebug() << "InstallRecovery: removing a journal without a whole first line" << path;
        InstallJournal::removeFile(path);
        return NothingFound;
    }
    if (journal.installDir != cleanDir(installDir)) {
        qDebug() << "InstallRecovery: journal of" << journal.installDir << "not of" << installDir;
        return Foreign;
    }

    const bool forward = journal.committed();
    report(reporter,
                          forward ? QObject::tr("Completing an interrupted installation")
                                  : QObject::tr("Undoing an interrupted installation"));
    const bool done = forward ? rollForward(journal, reporter) : rollBack(journal, reporter);
    if (!done || !InstallJournal::removeFile(path)) {
        report(
            reporter,
            QObject::tr("The interrupted installation could not be recovered completely; "
                        "the next start tries again"));
        return Incomplete;
    }
    report(reporter, forward
                                        ? QObject::tr("Interrupted installation completed")
                                        : QObject::tr("Previous version restored"));
    return forward ? RolledForward : RolledBack;
}

bool InstallRecovery::finishCommitted(const QString& downloadDir, const QString& installDir)
{
    const QString path = InstallJournal::pathIn(downloadDir);
    const InstallJournal::Contents journal = InstallJournal::read(path);
    if (!journal.valid || !journal.committed() || journal.installDir != cleanDir(installDir))
        return false;
    // The deletions have been done by now; this only makes sure of them.
    return rollForward(journal, Reporter()) && InstallJournal::removeFile(path);
}

bool InstallRecovery::rollBack(const InstallJournal::Contents& journal, const Reporter& reporter)
{
    bool ok = true;
    // Synced once each after the loop: the journal stays until every step
    // is done, and each step is done again or skipped after a crash.
    QSet<QString> changedDirs;
    // Newest first, as the in-memory journal is undone.
    for (int i = journal.records.size() - 1; i >= 0; --i) {
        const InstallJournal::Record& record = journal.records.at(i);
        if (record.kind != InstallJournal::Stage)
            continue;
        const QString target = absolute(journal, record.path);
        const QString backup = InstallJournal::backupPathFor(target, journal.token);
        if (record.flag) {
            // No backup: the old file was never touched, or is back already.
            if (!exists(backup))
                continue;
            // One rename puts the old file back over whatever the name holds.
            if (::rename(backup.toUtf8().constData(), target.toUtf8().constData()) != 0) {
                report(reporter,
                                      QObject::tr("warning: could not restore '%1'").arg(target));
                ok = false;
                continue;
            }
        } else if (exists(target)) {
            // Nothing was there before: whatever is there now is the new file.
            if (!removeFile(target)) {
                report(reporter,
                                      QObject::tr("warning: could not remove '%1'").arg(target));
                ok = false;
                continue;
            }
        } else {
            continue;
        }
        changedDirs.insert(QFileInfo(target).absolutePath());
        InstallJournal::checkpoint("replacement undone");
    }
    for (const QString& dir : qAsConst(changedDirs))
        FileSync::directory(dir);
    // A backup that could not be put back is the only copy of the old file.
    if (!removeLeftovers(journal, ok))
        ok = false;
    removeCreatedDirs(journal);
    return ok;
}

bool InstallRecovery::rollForward(const InstallJournal::Contents& journal, const Reporter& reporter)
{
    bool ok = removeLeftovers(journal, true);
    QSet<QString> changedDirs;
    for (const InstallJournal::Record& record : journal.records) {
        if (record.kind != InstallJournal::Delete)
            continue;
        // The same deletion as the run's own, which may have done it already:
        // a failure is no reason to stop.
        FileDeletion::remove(absolute(journal, record.path), record.flag, reporter);
        changedDirs.insert(QFileInfo(absolute(journal, record.path)).absolutePath());
        InstallJournal::checkpoint("deletion completed");
    }
    for (const QString& dir : qAsConst(changedDirs))
        FileSync::directory(dir);
    return ok;
}

bool InstallRecovery::removeLeftovers(const InstallJournal::Contents& journal, bool withBackups)
{
    // The base names of the files the journal staged, per directory.
    QHash<QString, QSet<QString>> namesByDir;
    for (const InstallJournal::Record& record : journal.records) {
        if (record.kind != InstallJournal::Stage)
            continue;
        const QFileInfo info(absolute(journal, record.path));
        namesByDir[info.absolutePath()].insert(info.fileName());
    }
    const QString markers[] = {QLatin1String(".qc3-new-") + journal.token,
                               QLatin1String(".qc3-old-") + journal.token};
    bool ok = true;
    for (auto it = namesByDir.cbegin(); it != namesByDir.cend(); ++it) {
        const QDir dir(it.key());
        const QStringList entries =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        bool removedAny = false;
        for (const QString& entry : entries) {
            for (const QString& marker : markers) {
                const int at = entry.indexOf(marker);
                if (at <= 0 || !it.value().contains(entry.left(at)))
                    continue;
                // Exactly the staged or kept name, or a temporary name made
                // from it (name, a dot, anything).
                const QString rest = entry.mid(at + marker.size());
                if (!rest.isEmpty() && !rest.startsWith(QLatin1Char('.')))
                    continue;
                const bool backup = rest.isEmpty() && marker.startsWith(QLatin1String(".qc3-old-"));
                if (backup && !withBackups)
                    continue;
                if (removeFile(dir.filePath(entry)))
                    removedAny = true;
                else
                    ok = false;
                InstallJournal::checkpoint("leftover removed");
                break;
            }
        }
        if (removedAny)
            FileSync::directory(it.key());
    }
    return ok;
}

void InstallRecovery::removeCreatedDirs(const InstallJournal::Contents& journal)
{
    // Innermost last in the journal, so removed first; one that holds
    // anything (not ours) stays.
    for (int i = journal.records.size() - 1; i >= 0; --i) {
        const InstallJournal::Record& record = journal.records.at(i);
        if (record.kind != InstallJournal::Dir)
            continue;
        const QString dir = absolute(journal, record.path);
        if (::rmdir(dir.toUtf8().constData()) == 0) {
            FileSync::parentOf(dir);
            InstallJournal::checkpoint("directory removed");
        }
    }
}
