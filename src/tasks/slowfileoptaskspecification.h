#ifndef SLOWFILEOPTASKSPECIFICATION_H
#define SLOWFILEOPTASKSPECIFICATION_H

#include "asynctaskspecification.h"

#include <QString>

#include <limits>

class RollbackDataList;

// A file operation on a pool thread that writes one target file; on success the
// target is journalled as created, so that an undo deletes it.
class SlowFileOpTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    SlowFileOpTaskSpecification(const QString& failureMessage, RollbackDataList* rollbackList,
                                const QString& sourcePath, const QString& targetPath,
                                QObject* parent, qreal weight);
    SlowFileOpTaskSpecification(const QString& failureMessage, RollbackDataList* rollbackList,
                                const QString& sourcePath, const QString& secondPath,
                                const QString& targetPath, QObject* parent, qreal weight);

    // Written files larger than this are refused while they are written, so a
    // hostile download cannot fill memory or disk: the replacement passes the
    // size the signed product ini lists.
    static constexpr quint64 NoOutputLimit = std::numeric_limits<quint64>::max();
    void limitOutputTo(quint64 bytes) { outputLimit = bytes; }
    // The written file is not synced on its own: the caller syncs it, or its
    // whole file system with a batch of others, before its name counts.
    void leaveSyncToCaller() { syncLeftToCaller = true; }

protected:
    ASyncFunc* createFunc() override = 0;
    void connectFunc(ASyncFunc* func) override;
    void onRunResult(bool res) override;

    RollbackDataList* rollbackList;
    QString sourcePath;
    QString secondPath;
    QString targetPath;
    QString failureMessage;
    quint64 outputLimit = NoOutputLimit;
    bool syncLeftToCaller = false;

private slots:
    void onFailedBecause(const QString& reason);

private:
    // The worker's reason for the failure under way; appended to failureMessage.
    QString failureReason;
};

#endif // SLOWFILEOPTASKSPECIFICATION_H
