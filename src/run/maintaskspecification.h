#ifndef MAINTASKSPECIFICATION_H
#define MAINTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "updatelists.h"

#include <QElapsedTimer>

class Configuration;
class QNetworkAccessManager;

// The root of the task tree of one update run: product ini, plan, downloads,
// installation and (client run) deletion of obsolete files, one after another.
// In an updater run the installation step assembles the new updater in the
// download directory instead and nothing is deleted.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // Weights of the steps; a client run adds up to 1.0, an updater run to 0.95.
    static constexpr qreal IniDownloadWeight = 0.1;
    static constexpr qreal PlanWeight = 0.05;
    static constexpr qreal DownloadWeight = 0.4;
    static constexpr qreal InstallWeight = 0.4;
    static constexpr qreal DeleteWeight = 0.05;

    // Neither the manager nor the configuration is owned; both must outlive
    // the task.
    MainTaskSpecification(QNetworkAccessManager* accessManager, Configuration* configuration,
                          QObject* parent, qreal weight);

    void execute() override;
    void reset() override;

    // The plan; empty until the planning step has succeeded.
    const UpdateLists& getLists() const { return lists; }
    // The plan's record of the installed files, handed over once at the end
    // of a run: a large one is not copied to be amended.
    DigestRecord takeInstalledDigests() { return std::move(lists.installedDigests); }

private:
    void makeSubtasksAndStart();
    // Logs how long each step took, so that a slow run shows where its time went.
    void timeSteps();

    QNetworkAccessManager* p_AccessManager;
    Configuration* configuration;
    // The later steps hold pointers into it, filled by the planning step.
    UpdateLists lists;
    QElapsedTimer stepClock;
};

#endif // MAINTASKSPECIFICATION_H
