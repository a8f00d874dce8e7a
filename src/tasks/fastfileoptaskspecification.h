#ifndef FASTFILEOPTASKSPECIFICATION_H
#define FASTFILEOPTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QString>

class RollbackData;
class RollbackDataList;

// A quick file operation done synchronously on the main thread: the end signal
// is emitted before execute() returns.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    FastFileOpTaskSpecification(const QString& path, RollbackDataList* rollbackList,
                                QObject* parent, qreal weight);

    void execute() override;

protected:
    // Emits a message for every failure before returning false.
    virtual bool doOp() = 0;

    void addRollback(const RollbackData& entry);

    RollbackDataList* rollbackList;
    QString path;
};

#endif // FASTFILEOPTASKSPECIFICATION_H
