#ifndef FILERENAMETASKSPECIFICATION_H
#define FILERENAMETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Renames a file, journalled so that an undo renames it back. The base's path
// is the new name.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileRenameTaskSpecification(const QString& oldName, const QString& newName,
                                RollbackDataList* rollbackList, QObject* parent, qreal weight);

protected:
    bool doOp() override;

private:
    const QString oldName;
};

#endif // FILERENAMETASKSPECIFICATION_H
