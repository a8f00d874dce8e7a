#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "rollback.h"
#include "updatelists.h"
// The updater's own install step lives in its own file; included here so that
// either header brings both install steps of the main task.
#include "updateselfunziptaskspecification.h"

#include <QList>

class Configuration;

// Installs the downloads of a client run: creates the directories the new
// files need, then replaces the files, two at a time. If any replacement fails
// or the run is cancelled, everything done so far is undone, so the
// installation is left byte for byte as it was; after success the old files
// kept for that are removed.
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

    // The entries with the digest of every plain file filled in from the
    // product ini in the download directory (the plan leaves it empty for
    // them); empty where the product ini does not list the file.
    static QList<ReplaceEntry> withPlainFileDigests(const QList<ReplaceEntry>& entries,
                                                    const Configuration* configuration);

protected:
    void subtasksDone() override;

private:

    const QList<ReplaceEntry>* const m_ReplaceList;
    Configuration* const m_Configuration;
    RollbackDataList m_Rollback;
};

#endif // FILEREPLACELISTTASKSPECIFICATION_H
