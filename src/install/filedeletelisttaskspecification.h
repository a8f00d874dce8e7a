#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"

#include <QList>

class Configuration;
struct DeleteEntry;

// Deletes the plan's obsolete paths inside the installation, one at a time. A
// deletion that fails is accepted: an obsolete file left behind does no harm.
// They complete the installation that the file replacement committed to the
// journal on disk, which goes once they are done.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // The list is owned by the main task and must outlive this task.
    FileDeleteListTaskSpecification(const QList<DeleteEntry>* deleteList,
                                    Configuration* configuration, QObject* parent,
                                    qreal weight);

    void execute() override;
    void reset() override;

protected:
    // Ends the installation's journal, whose commit listed these deletions.
    void subtasksDone() override;

private:
    const QList<DeleteEntry>* deleteList;
    Configuration* configuration;
};

#endif // FILEDELETELISTTASKSPECIFICATION_H
