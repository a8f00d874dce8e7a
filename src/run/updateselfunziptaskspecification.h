#ifndef UPDATESELFUNZIPTASKSPECIFICATION_H
#define UPDATESELFUNZIPTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "updatelists.h"

#include <QList>
#include <QString>

class Configuration;
class QNetworkAccessManager;

// Assembles a complete, runnable copy of the new updater in the download
// directory: unpacks or patches every packed entry there, checks each result
// against its digest, then makes "update" executable, writes the session
// record for the new copy and adds the running updater's translations. The
// installed updater is not touched, so nothing needs undoing. A patch that
// fails gives way to the whole file, as in the client's installation.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // replaceList is the main task's and must outlive this task.
    UpdateSelfUnzipTaskSpecification(const QList<ReplaceEntry>* replaceList,
                                     Configuration* configuration, QObject* parent = nullptr,
                                     qreal weight = 1.0);

    void execute() override;
    void reset() override;

    // Where the whole file of a failed patch comes from (not owned); without
    // a manager a failed patch fails the task.
    void setWholeFileSource(QNetworkAccessManager* accessManager)
    {
        m_AccessManager = accessManager;
    }

protected:
    void makeSubtasksAndStart();
    void subtasksDone() override;

private:
    const QList<ReplaceEntry>* const m_ReplaceList;
    Configuration* const m_Configuration;
    QNetworkAccessManager* m_AccessManager = nullptr;
};

#endif // UPDATESELFUNZIPTASKSPECIFICATION_H
