#ifndef DIRCREATETASKSPECIFICATION_H
#define DIRCREATETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Creates a directory with its missing parents, journalling each directory it
// creates from the outside in, so that an undo removes them inside out.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    DirCreateTaskSpecification(const QString& path, RollbackDataList* rollbackList,
                               QObject* parent, qreal weight);

protected:
    bool doOp() override;

private:
    bool createDir(const QString& dirPath);
};

#endif // DIRCREATETASKSPECIFICATION_H
