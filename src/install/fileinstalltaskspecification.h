#ifndef FILEINSTALLTASKSPECIFICATION_H
#define FILEINSTALLTASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

#include <QString>

class InstallJournal;
class RollbackDataList;

// Puts a written and verified new file in place of an installed one with a
// single rename, so the installed name always holds either the whole old file
// or the whole new one. An old file stays reachable under a backup name beside
// it until the installation as a whole has succeeded. Journal, in this order:
// FILE_RENAME target -> backup (only when a target existed), FILE_RENAME
// staged -> target; undone newest first they put the old file back.
//
// With an installation journal on disk (which recorded this step before the
// installation began), the new content is synced before it is renamed, and
// the backup name before the installed name changes, so a crash at any point
// can be recovered.
class FileInstallTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // executable: the installed file gets mode 0755; otherwise it takes the
    // mode of the file it replaces, or keeps its own when nothing is replaced.
    FileInstallTaskSpecification(const QString& stagedPath, const QString& targetPath,
                                 bool executable, RollbackDataList* rollbackList,
                                 QObject* parent, qreal weight);

    // Records the step in journal, where the target is relativePath; the
    // backup then takes the journal's name for it.
    void setJournal(InstallJournal* journal, const QString& relativePath);

    // Fresh names beside the target for its new content and for its old file.
    static QString stagedPathFor(const QString& targetPath);
    static QString backupPathFor(const QString& targetPath);
    static bool isBackupPath(const QString& path);

    // Deletes the old files kept by the installs in the journal; after that the
    // journal can no longer restore them. False if any could not be removed.
    static bool removeBackups(const RollbackDataList& journal);

    // Keeps a second name for the old file: a hard link, or where the file
    // system has none, a synced copy that appears under backupPath only once
    // complete. The installed name is never vacated.
    static bool keepOldFile(const QString& targetPath, const QString& backupPath);

    // Lets tests take the path of a file system without hard links.
    static void setHardLinksUsed(bool used);

protected:
    bool doOp() override;

private:
    bool failWith(const QString& text);

    const QString m_StagedPath;
    const bool m_Executable;
    InstallJournal* m_Journal = nullptr;
    QString m_RelativePath;
};

#endif // FILEINSTALLTASKSPECIFICATION_H
