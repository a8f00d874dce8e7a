/*
 * Copies one file from its source to its target as a slow file operation. The specification
 * carries the paths, the rollback list and the failure text. createFunc() hands the paths to a
 * FileCopyFunc, whose run() performs the copy and reports success or failure.
 */
#include "filecopytaskspecification.h"

#include <QDebug>
#include <QFile>

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollbackList,
                                                     const QString& sourcePath,
                                                     const QString& targetPath,
                                                     QObject* parent, qreal weight)
    : SlowFileOpSpecification(
          QStringLiteral("Could not copy '%1' to '%2'").arg(sourcePath).arg(targetPath),
          rollbackList, sourcePath, targetPath, parent, weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunc()
{
    // The func receives only the two paths; the rollback list stays with the specification.
    return new FileCopyFunc(sourcePath, targetPath);
}

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& targetPath)
    : SlowFileOpFunc(sourcePath, targetPath)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << sourcePath << targetPath;
    // QFile::copy refuses an existing target, which is what keeps installed
    // files from being overwritten by a plain copy.
    return QFile::copy(sourcePath, targetPath);
}
