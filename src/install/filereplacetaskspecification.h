#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"

#include <QString>
#include <QStringList>

class Configuration;
class InstallJournal;
class QNetworkAccessManager;

// Installs one file of the replace list: has the new content written beside
// the installed file and checked against the entry's digest
// (ReplacementContentTaskSpecification, which also gives a failed patch's
// place to the whole file) and only then renames it into place. On success
// its journal moves to the list's journal; on failure it is undone, which
// leaves the installed file as it was.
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

private:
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
};

#endif // FILEREPLACETASKSPECIFICATION_H
