#include "fileinstalltaskspecification.h"

#include "filecopytaskspecification.h"
#include "filesync.h"
#include "installjournal.h"
#include "rollback.h"
#include "systemerror.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> hardLinksUsed{true};

// A copy of a link is a link with the same target.
bool copyLink(const QByteArray& from, const QByteArray& to)
{
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(from.constData(), target.data(), size_t(target.size()));
    if (n <= 0 || n >= target.size())
        return false;
    target.truncate(int(n));
    return ::symlink(target.constData(), to.constData()) == 0;
}

} // namespace

FileInstallTaskSpecification::FileInstallTaskSpecification(const QString& stagedPath,
                                                           const QString& targetPath,
                                                           bool executable,
                                                           RollbackDataList* rollbackList,
                                                           QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(targetPath, rollbackList, parent, weight),
      m_StagedPath(stagedPath),
      m_Executable(executable)
{
}

void FileInstallTaskSpecification::setJournal(InstallJournal* journal,
                                              const QString& relativePath)
{
    m_Journal = journal;
    m_RelativePath = relativePath;
}

QString FileInstallTaskSpecification::stagedPathFor(const QString& targetPath)
{
    return InstallJournal::stagedPathFor(targetPath, InstallJournal::newToken());
}

QString FileInstallTaskSpecification::backupPathFor(const QString& targetPath)
{
    return InstallJournal::backupPathFor(targetPath, InstallJournal::newToken());
}

bool FileInstallTaskSpecification::isBackupPath(const QString& path)
{
    static const QRegularExpression pattern(QStringLiteral("\\.qc3-old-[0-9a-f]{16}$"));
    return pattern.match(path).hasMatch();
}

bool FileInstallTaskSpecification::removeBackups(const RollbackDataList& journal)
{
    bool ok = true;
    QSet<QString> dirs;
    for (const RollbackData& entry : journal) {
        if (entry.op != FILE_RENAME || !isBackupPath(entry.path))
            continue;
        if (::unlink(entry.path.toUtf8().constData()) != 0) {
            qWarning() << "Could not remove the replaced file" << entry.path
                       << std::strerror(errno);
            ok = false;
            continue;
        }
        dirs.insert(entry.path.left(entry.path.lastIndexOf(QLatin1Char('/'))));
        InstallJournal::checkpoint("backup removed");
    }
    for (const QString& dir : qAsConst(dirs))
        FileSync::directory(dir);
    return ok;
}

void FileInstallTaskSpecification::setHardLinksUsed(bool used)
{
    hardLinksUsed = used;
}

bool FileInstallTaskSpecification::keepOldFile(const QString& targetPath,
                                               const QString& backupPath)
{
    if (targetPath.isEmpty() || backupPath.isEmpty())
        return false;
    const QByteArray target = targetPath.toUtf8();
    const QByteArray backup = backupPath.toUtf8();
    if (hardLinksUsed && ::link(target.constData(), backup.constData()) == 0)
        return true;
    if (hardLinksUsed && errno == EEXIST)
        return false;

    // No hard links here: a copy, complete and synced under a temporary name
    // before it takes the backup name, so a backup name always holds the
    // whole old file.
    const QString partial = backupPath + QLatin1String(".part");
    const QByteArray partialName = partial.toUtf8();
    struct stat info;
    if (::lstat(target.constData(), &info) != 0)
        return false;
    const bool copied = S_ISLNK(info.st_mode) ? copyLink(target, partialName)
                                              : FileCopyFunc::copyFile(targetPath, partial);
    if (!copied) {
        ::unlink(partialName.constData());
        return false;
    }
    if (::rename(partialName.constData(), backup.constData()) != 0) {
        ::unlink(partialName.constData());
        return false;
    }
    return true;
}

bool FileInstallTaskSpecification::doOp()
{
    if (m_StagedPath.isEmpty() || path.isEmpty())
        return failWith(QStringLiteral("Could not replace '%1': no file to install").arg(path));
    const QByteArray staged = m_StagedPath.toUtf8();
    const QByteArray target = path.toUtf8();

    struct stat old;
    const bool hadOld = ::lstat(target.constData(), &old) == 0;
    if (hadOld && S_ISDIR(old.st_mode))
        return failWith(QStringLiteral("Could not replace '%1' because it is a dir").arg(path));

    // Set before the rename, so the file never appears under its name with a
    // mode it must not have.
    struct stat followed;
    if (m_Executable)
        ::chmod(staged.constData(), 0755);
    else if (hadOld && ::stat(target.constData(), &followed) == 0 && S_ISREG(followed.st_mode))
        ::chmod(staged.constData(), followed.st_mode & 07777);

    // The new content is on the disk before any name of the installation
    // points at it. Under a journal it may reach the disk later, with all the
    // others in one sync before the commit: until the commit a recovery only
    // puts the old files back or removes the new names, and never reads a
    // new file.
    if (!m_Journal && !FileSync::file(m_StagedPath))
        return failWith(QStringLiteral("Could not write '%1' to the disk").arg(m_StagedPath));
    // The journal said before the installation began whether an old file is
    // here, and a recovery acts on that: if it no longer holds, something
    // else changed the installation meanwhile and nothing may be replaced.
    if (m_Journal && (!m_Journal->stages(m_RelativePath) ||
                      m_Journal->replacesOldFile(m_RelativePath) != hadOld)) {
        return failWith(QStringLiteral("Could not replace '%1': it changed during the update")
                            .arg(path));
    }

    QString backup;
    if (hadOld && m_Journal && m_Journal->takeKeptOldFile(m_RelativePath)) {
        // Kept, and synced with all the others, before the installation began.
        backup = m_Journal->backupPathOf(m_RelativePath);
    } else if (hadOld) {
        backup = m_Journal ? m_Journal->backupPathOf(m_RelativePath) : backupPathFor(path);
        if (!keepOldFile(path, backup)) {
            qDebug() << "FileInstall: keeping" << path << "failed:" << systemErrorText();
            return failWith(QStringLiteral("Could not keep '%1' as '%2'").arg(path, backup));
        }
        FileSync::parentOf(path);
        InstallJournal::checkpoint("old file kept");
    }

    if (::rename(staged.constData(), target.constData()) != 0) {
        qDebug() << "FileInstall:" << m_StagedPath << "->" << path << "failed:" << systemErrorText();
        // The installed name was never vacated: the old file is still there.
        if (hadOld)
            ::unlink(backup.toUtf8().constData());
        return failWith(QStringLiteral("Could not rename '%1' to '%2'").arg(m_StagedPath, path));
    }
    // With a journal, the list syncs the directories once before it commits:
    // until then a rename that is lost is undone anyway.
    if (!m_Journal)
        FileSync::parentOf(path);
    InstallJournal::checkpoint("file replaced");

    if (hadOld)
        addRollback(RollbackData(FILE_RENAME, path, backup));
    addRollback(RollbackData(FILE_RENAME, m_StagedPath, path));
    return true;
}

bool FileInstallTaskSpecification::failWith(const QString& text)
{
    emit message(text);
    return false;
}
