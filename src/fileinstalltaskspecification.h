#ifndef FILEINSTALLTASKSPECIFICATION_H
#define FILEINSTALLTASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

#include <QString>

class RollbackDataList;

// Puts a written and verified new file in place of an installed one with a
// single rename, so the installed name always holds either the whole old file
// or the whole new one. An old file stays reachable under a backup name beside
// it until the installation as a whole has succeeded. Journal, in this order:
// FILE_RENAME target -> backup (only when a target existed), FILE_RENAME
// staged -> target; undone newest first they put the old file back.
class FileInstallTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    // executable: the installed file gets mode 0755; otherwise it takes the
    // mode of the file it replaces, or keeps its own when nothing is replaced.
    FileInstallTaskSpecification(const QString& stagedPath, const QString& targetPath,
                                 bool executable, RollbackDataList* rollbackList,
                                 QObject* parent, qreal weight);

    // Fresh names beside the target for its new content and for its old file.
    static QString stagedPathFor(const QString& targetPath);
    static QString backupPathFor(const QString& targetPath);
    static bool isBackupPath(const QString& path);

    // Deletes the old files kept by the installs in the journal; after that the
    // journal can no longer restore them. False if any could not be removed.
    static bool removeBackups(const RollbackDataList& journal);

protected:
    bool doOp() override;

private:
    const QString m_StagedPath;
    const bool m_Executable;
};

#endif // FILEINSTALLTASKSPECIFICATION_H
