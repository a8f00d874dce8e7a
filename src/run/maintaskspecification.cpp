/*
 * Builds and starts the steps of one update run as subtasks of a composed task. The steps run in
 * order: product ini download, plan, file downloads, then either installation and deletion in a
 * client run or assembly of the new updater otherwise. All steps share the lists member, which the
 * planning step fills and the later steps read through pointers. Each step's duration is logged
 * when it finishes or is canceled.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "updateselfunziptaskspecification.h"

#include <QDebug>

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* accessManager,
                                             Configuration* configuration, QObject* parent,
                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , p_AccessManager(accessManager)
    , configuration(configuration)
{
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ")
                 + (configuration->clientUpdate() != 0 ? QStringLiteral("client")
                                                       : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // Only clientUpdate() == 1 takes the client path; every other value builds the updater steps.
    const bool clientRun = configuration->clientUpdate() == 1;
    qDebug() << "MainTaskSpecification: steps for" << (clientRun ? "client" : "updater");

    addSubtask(new IniDownloadTaskSpecification(p_AccessManager, configuration, this,
                                                IniDownloadWeight));
    addSubtask(new MakeDownloadReplaceListTaskSpecification(configuration, &lists, this,
                                                            PlanWeight));
    addSubtask(new DownloadFileListTaskSpecification(&lists, p_AccessManager, configuration,
                                                     this, DownloadWeight));
    if (clientRun) {
        auto* replacement = new FileReplaceListTaskSpecification(&lists.replacements,
                                                                 configuration, this,
                                                                 InstallWeight);
        // Committed with the files, so that a crash before they run still ends with them done.
        replacement->setDeleteList(&lists.deletions);
        replacement->setWholeFileSource(p_AccessManager);
        addSubtask(replacement);
        addSubtask(new FileDeleteListTaskSpecification(&lists.deletions, configuration, this,
                                                       DeleteWeight));
    } else {
        auto* selfUpdate = new UpdateSelfUnzipTaskSpecification(&lists.replacements,
                                                                 configuration, this,
                                                                 InstallWeight);
        selfUpdate->setWholeFileSource(p_AccessManager);
        addSubtask(selfUpdate);
    }
    // The clock starts just before the subtasks, so the first logged time covers the first step
    // alone.
    timeSteps();
    state = TASK_RUNNING;
    startSubtasks();
}

void MainTaskSpecification::timeSteps()
{
    // restart() returns the milliseconds since the last start or restart, so each log line gives
    // the time since the previous step ended.
    stepClock.start();
    for (TaskSpecification* step : qAsConst(subtasks)) {
        const auto logStep = [this](TaskSpecification* task) {
            qDebug().noquote() << "Step" << task->metaObject()->className() << "took"
                               << stepClock.restart() << "ms";
        };
        connect(step, &TaskSpecification::finished, this, logStep);
        connect(step, &TaskSpecification::canceled, this, logStep);
    }
}

void MainTaskSpecification::reset()
{
    // The subtasks are deleted first, because they hold pointers into lists, which is then
    // replaced by an empty plan.
    deleteSubtasks();
    lists = UpdateLists();
    // With no subtasks left this only clears the flags and the task's own state.
    ComposedTaskSpecification::reset();
}
