/*
 * Runs the plan's deletions as one FileDeleteTaskSpecification subtask per entry, each resolved
 * against the install directory and told to accept failure. Subtasks are built in execute() and
 * dropped in reset(), and once they have finished the committed installation's journal is ended
 * before the base reports done.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"
#include "installrecovery.h"
#include "updatelists.h"

#include <QDir>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(
    const QList<DeleteEntry>* deleteList, Configuration* configuration, QObject* parent,
    qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      deleteList(deleteList),
      configuration(configuration)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    const QDir installDir(configuration->installDir());
    // The weights are equal, so four entries get 0.25 each; an empty list avoids dividing by zero
    // and starts no subtasks.
    const qreal share = deleteList->isEmpty() ? 0.0 : 1.0 / deleteList->size();
    for (const DeleteEntry& entry : *deleteList) {
        addSubtask(new FileDeleteTaskSpecification(false, installDir.absoluteFilePath(entry.path),
                                                   entry.recursive, this, share));
    }
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset()
{
    // execute() builds the subtasks anew, so the old ones go.
    deleteSubtasks();
    ComposedTaskSpecification::reset();
}

void FileDeleteListTaskSpecification::subtasksDone()
{
    InstallRecovery::finishCommitted(configuration->tempDir(), configuration->installDir());
    ComposedTaskSpecification::subtasksDone();
}
