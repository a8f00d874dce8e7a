#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"

#include <QList>
#include <QString>
#include <QStringList>

class Configuration;
class InstallJournal;
class QNetworkAccessManager;
class SlowFileOpSpecification;

// Installs one file of the replace list: writes the new content beside the
// installed file (copy, LZMA2 or gzip unpack, or patch of the installed file),
// checks it against the entry's digest and only then renames it into place.
// On success its journal moves to the list's journal; on failure it is undone,
// which leaves the installed file as it was. A patch that does not apply, or
// whose result does not match, is replaced by the whole file, fetched then;
// only when that fails too does the replacement fail.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // entry.targetDigest must be set, for plain files too (the list task fills
    // it in from the product ini); an entry without one is refused.
    FileReplaceTaskSpecification(const ReplaceEntry& entry, RollbackDataList* parentRollback,
                                 Configuration* configuration, QObject* parent = nullptr,
                                 qreal weight = 1.0);

    void execute() override;
    void reset() override;

    // Stages under the journal's names and records the install step there
    // (the list task's journal on disk); without one, names of its own.
    void setJournal(InstallJournal* journal) { m_Journal = journal; }
    // Where the whole file comes from when the patch fails; without a manager
    // a failed patch fails the replacement.
    void setWholeFileSource(QNetworkAccessManager* accessManager)
    {
        m_AccessManager = accessManager;
    }

    // Installed files that must be runnable: by file name, and by complete
    // suffix (everything after the first dot of the name).
    static const QStringList EXECUTABLE_NAMES;
    static const QStringList LIBRARY_SUFFIXES;
    static bool isExecutable(const QString& installedPath);

    const ReplaceEntry& entry() const { return m_Entry; }

protected:
    void makeSubtasksAndStart();
    void subtasksDone() override;
    void connectSubtask(TaskSpecification* task) override;
    void abortForOtherTask(TaskSpecification* other) override;

private slots:
    void onAttemptMessage(QString text);

private:
    // The writer of the new content; patch attempts hold their messages.
    void addWriter(SlowFileOpSpecification* writer, bool attempt);
    void addCheckAndInstall(bool attempt);
    // After a failed patch: the whole file instead; false when that cannot be.
    bool fallBackToWholeFile();
    bool attemptFailed() const;
    void releaseHeldMessages();
    // When the disk is what ran out, says so: the write tasks only know that
    // they failed.
    void reportFullDisk();

    const ReplaceEntry m_Entry;
    RollbackDataList* const m_ParentRollback;
    RollbackDataList m_Rollback;
    Configuration* const m_Configuration;
    InstallJournal* m_Journal = nullptr;
    // Where this execution writes the new content; empty before execute().
    QString m_StagedPath;
    QNetworkAccessManager* m_AccessManager = nullptr;
    // The patch and the check of its result, whose failure is not final.
    QList<TaskSpecification*> m_Attempt;
    QStringList m_HeldMessages;
    bool m_HoldMessages = false;
    bool m_FellBack = false;
    // A sibling failed: this replacement is being stopped, not retried.
    bool m_AbortedForOther = false;
};

#endif // FILEREPLACETASKSPECIFICATION_H
