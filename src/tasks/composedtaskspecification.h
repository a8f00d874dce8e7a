#ifndef COMPOSEDTASKSPECIFICATION_H
#define COMPOSEDTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QHash>
#include <QList>

// A task made of subtasks, started one after another or up to maxParallel at a
// time. Subclasses build the subtasks in execute(), add them with addSubtask()
// and call startSubtasks().
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ComposedTaskSpecification(int maxParallel, QObject* parent = nullptr, qreal weight = 1.0);
    ~ComposedTaskSpecification() override;

    void execute() override = 0;
    void reset() override;
    void getDownloadProgress(quint64* downloadDone, quint64* downloadTotal,
                             quint64* speed, bool* downloading) const override;
    void endPoll() override;
    void cancel() override;
    void abortForOtherTask(TaskSpecification* other) override;

    int subtasksResult() const;
    const QList<TaskSpecification*>& getSubtasks() const { return subtasks; }

signals:
    void startNextTask();

private slots:
    void onStartNextTask();
    void onSubTaskFinished(TaskSpecification* task);
    void onSubTaskCanceled(TaskSpecification* task);

protected:
    virtual void subtasksDone();
    virtual void connectSubtask(TaskSpecification* task);

    void addSubtask(TaskSpecification* task);
    void startSubtasks();
    void deleteSubtasks();

    // Non-owning: the subtasks are QObject children, see deleteSubtasks().
    QList<TaskSpecification*> subtasks;
    QList<TaskSpecification*> pendingSubtasks;
    QList<TaskSpecification*> runningSubtasks;
    QList<TaskSpecification*> doneSubtasks;
    const int maxParallel;
    bool subtaskCanceled = false;
    bool endReported = false;

private:
    void recomputeProgress();
    void onSubtaskProgress(const TaskSpecification* task);

    // The sum of the subtasks' shares, kept as each one reports, so that a
    // report costs the same however many subtasks there are.
    QHash<const TaskSpecification*, qreal> countedProgress;
    qreal progressSum = 0.0;
};

#endif // COMPOSEDTASKSPECIFICATION_H
