#ifndef SLOWFILEOPFUNC_H
#define SLOWFILEOPFUNC_H

#include "asyncfunc.h"

#include <QString>

// Worker of a SlowFileOpSpecification. Holds its own copies of the paths, the
// only data it touches on the pool thread.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT

public:
    SlowFileOpFunc(const QString& sourcePath, const QString& targetPath);
    SlowFileOpFunc(const QString& sourcePath, const QString& secondPath,
                   const QString& targetPath);

protected:
    const QString sourcePath;
    const QString secondPath;
    const QString targetPath;
};

#endif // SLOWFILEOPFUNC_H
