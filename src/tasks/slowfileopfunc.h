#ifndef SLOWFILEOPFUNC_H
#define SLOWFILEOPFUNC_H

#include "asyncfunc.h"

#include <QString>

// Worker of a SlowFileOpTaskSpecification. Holds its own copies of the paths, the
// only data it touches on the pool thread.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT

public:
    SlowFileOpFunc(const QString& sourcePath, const QString& targetPath);
    SlowFileOpFunc(const QString& sourcePath, const QString& secondPath,
                   const QString& targetPath);

signals:
    // Why run() is about to return false, for the task's failure message.
    void failedBecause(QString reason);

protected:
    const QString sourcePath;
    const QString secondPath;
    const QString targetPath;
};

#endif // SLOWFILEOPFUNC_H
