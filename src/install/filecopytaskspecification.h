#ifndef FILECOPYTASKSPECIFICATION_H
#define FILECOPYTASKSPECIFICATION_H

#include "slowfileopfunc.h"
#include "slowfileoptaskspecification.h"

// Copies a file on a pool thread. Never overwrites: an existing target fails.
class FileCopyTaskSpecification : public SlowFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileCopyTaskSpecification(RollbackDataList* rollbackList, const QString& sourcePath,
                              const QString& targetPath, QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCopyFunc(const QString& sourcePath, const QString& targetPath);

    bool run() override;

    // Copies content and permission bits to a target that must not exist yet,
    // and syncs the copy: once this returns true the copy survives a power
    // loss as soon as its name does. A failed copy leaves no target.
    static bool copyFile(const QString& sourcePath, const QString& targetPath);
};

#endif // FILECOPYTASKSPECIFICATION_H
