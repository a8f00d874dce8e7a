#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "installjournal.h"
#include "rollback.h"
#include "updatelists.h"

#include <QList>

class Configuration;
class QNetworkAccessManager;

// Installs the downloads of a client run: creates the directories the new
// files need, then replaces the files, two at a time. If any replacement fails
// or the run is cancelled, everything done so far is undone, so the
// installation is left byte for byte as it was; after success the old files
// kept for that are removed.
//
// Every step is also recorded ahead in the installation journal on disk, so
// that a process killed at any point leaves an installation that the next
// start restores or completes (InstallRecovery). Once all files are in place
// the journal is committed together with the deletions that follow, which
// from then on belong to the installation.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // replaceList is the main task's and must outlive this task.
    FileReplaceListTaskSpecification(const QList<ReplaceEntry>* replaceList,
                                     Configuration* configuration, QObject* parent = nullptr,
                                     qreal weight = 1.0);

    void execute() override;
    void reset() override;

    // The deletions that complete the installation (the main task's, run
    // after this task): recorded with the commit, so that a start after a
    // crash before they are done still does them. Without a list the journal
    // is removed as soon as the files are in place.
    void setDeleteList(const QList<DeleteEntry>* deleteList) { m_DeleteList = deleteList; }

    // Where a replacement fetches the whole file when its patch fails (the
    // engine's manager, not owned); without one a failed patch fails the list.
    void setWholeFileSource(QNetworkAccessManager* accessManager)
    {
        m_AccessManager = accessManager;
    }

    // The entries with the digest of every plain file filled in from the
    // product ini in the download directory (the plan leaves it empty for
    // them); empty where the product ini does not list the file.
    static QList<ReplaceEntry> withPlainFileDigests(const QList<ReplaceEntry>& entries,
                                                    const Configuration* configuration);

protected:
    void subtasksDone() override;

private:
    // False, with the reason as the task's message, when a path the run
    // writes or deletes lies beyond a link that may lead out of the
    // installation.
    bool insideInstallation(const QList<ReplaceEntry>& entries);
    bool beginJournal(const QList<ReplaceEntry>& entries);
    bool keepOldFiles(const QList<ReplaceEntry>& entries);
    bool commit();
    // Undoes on disk what the in-memory journal could not, and removes what
    // was staged and the journal.
    void undoOnDisk();

    const QList<ReplaceEntry>* const m_ReplaceList;
    Configuration* const m_Configuration;
    RollbackDataList m_Rollback;
    InstallJournal m_Journal;
    bool m_JournalBegun = false;
    const QList<DeleteEntry>* m_DeleteList = nullptr;
    QNetworkAccessManager* m_AccessManager = nullptr;
};

#endif // FILEREPLACELISTTASKSPECIFICATION_H
