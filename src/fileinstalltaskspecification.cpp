/*
 * Installs a staged file in place of its target with POSIX renames and records the steps in a
 * rollback journal. Staged and backup names are the target path plus a marker and a random 64-bit
 * hex suffix. isBackupPath() recognises the backup names, and removeBackups() deletes them once a
 * journal no longer needs them. doOp() sets the staged file's mode and keeps any old file under a
 * backup name, by hard link or by moving it. It then renames the staged file over the target and
 * undoes that keeping step if the rename fails.
 */
#include "fileinstalltaskspecification.h"

#include "rollback.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString uniqueName(const QString& targetPath, const char* marker)
{
    // The random number is written as 16 zero-padded lower-case hex digits; a value of 255 gives
    // "00000000000000ff". That is the form the backup pattern expects.
    return targetPath + QLatin1String(marker) +
           QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                    QLatin1Char('0'));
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

QString FileInstallTaskSpecification::stagedPathFor(const QString& targetPath)
{
    return uniqueName(targetPath, ".qc3-new-");
}

QString FileInstallTaskSpecification::backupPathFor(const QString& targetPath)
{
    return uniqueName(targetPath, ".qc3-old-");
}

bool FileInstallTaskSpecification::isBackupPath(const QString& path)
{
    // The pattern is anchored at the end and needs exactly 16 lower-case hex digits, so staged
    // names with ".qc3-new-" never match.
    static const QRegularExpression pattern(QStringLiteral("\\.qc3-old-[0-9a-f]{16}$"));
    return pattern.match(path).hasMatch();
}

bool FileInstallTaskSpecification::removeBackups(const RollbackDataList& journal)
{
    bool ok = true;
    for (const RollbackData& entry : journal) {
        // Entries of other operations, and renames whose path is not a backup name, are skipped. A
        // failed unlink is logged and the loop goes on with the rest.
        if (entry.op != FILE_RENAME || !isBackupPath(entry.path))
            continue;
        if (::unlink(entry.path.toUtf8().constData()) != 0) {
            qWarning() << "Could not remove the replaced file" << entry.path
                       << std::strerror(errno);
            ok = false;
        }
    }
    return ok;
}

bool FileInstallTaskSpecification::doOp()
{
    const QByteArray staged = m_StagedPath.toUtf8();
    const QByteArray target = path.toUtf8();

    struct stat old;
    // lstat() does not follow a symlink, so a link at the target counts as an existing file and is
    // itself replaced. Its mode is read through stat() below.
    const bool hadOld = ::lstat(target.constData(), &old) == 0;
    if (hadOld && S_ISDIR(old.st_mode)) {
        emit message(QStringLiteral("Could not replace '%1' because it is a dir").arg(path));
        return false;
    }

    // Set before the rename, so the file never appears under its name with a
    // mode it must not have.
    struct stat followed;
    // "& 07777" keeps the permission bits and the setuid, setgid and sticky bits, and drops the
    // file-type bits.
    if (m_Executable)
        ::chmod(staged.constData(), 0755);
    else if (hadOld && ::stat(target.constData(), &followed) == 0 && S_ISREG(followed.st_mode))
        ::chmod(staged.constData(), followed.st_mode & 07777);

    QString backup;
    bool linked = false;
    if (hadOld) {
        backup = backupPathFor(path);
        const QByteArray backupName = backup.toUtf8();
        // A second name for the old file keeps the installed name occupied
        // until the rename below swaps the content in one step. Where hard
        // links are not supported the old file is moved aside instead.
        linked = ::link(target.constData(), backupName.constData()) == 0;
        // When both the hard link and the move fail, nothing has changed on disk yet, so the
        // function can just return.
        if (!linked && ::rename(target.constData(), backupName.constData()) != 0) {
            qDebug() << "FileInstall: keeping" << path << "failed:" << std::strerror(errno);
            emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(path, backup));
            return false;
        }
    }

    // rename() replaces an existing target in one step, which is why the name never goes missing
    // while a hard-linked backup exists.
    if (::rename(staged.constData(), target.constData()) != 0) {
        qDebug() << "FileInstall:" << m_StagedPath << "->" << path
                 << "failed:" << std::strerror(errno);
        // After a link, the target still holds the old file, so dropping the extra name is enough.
        // After a move, the old file is renamed back.
        if (hadOld) {
            const QByteArray backupName = backup.toUtf8();
            if (linked)
                ::unlink(backupName.constData());
            else
                ::rename(backupName.constData(), target.constData());
        }
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_StagedPath, path));
        return false;
    }

    // The journal is written only after the swap has succeeded, so a failed doOp() leaves nothing
    // for a rollback to undo.
    if (hadOld)
        addRollback(RollbackData(FILE_RENAME, path, backup));
    addRollback(RollbackData(FILE_RENAME, m_StagedPath, path));
    return true;
}
