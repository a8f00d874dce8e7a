/*
 * Stores a worker's paths; the two-path form delegates with an empty second path.
 */
#include "slowfileopfunc.h"

SlowFileOpFunc::SlowFileOpFunc(const QString& sourcePath, const QString& targetPath)
    : SlowFileOpFunc(sourcePath, QString(), targetPath)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString& sourcePath, const QString& secondPath,
                               const QString& targetPath)
    : sourcePath(sourcePath), secondPath(secondPath), targetPath(targetPath)
{
}
