#ifndef FILEDELETETASKSPECIFICATION_H
#define FILEDELETETASKSPECIFICATION_H

#include "fastfileoptaskspecification.h"

// Deletes a file or a directory (FileDeletion::remove) as a task. Deletions
// are never journalled. With failOnError false a failed deletion still counts
// as success.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteTaskSpecification(bool failOnError, const QString& path, bool recursive,
                                QObject* parent, qreal weight);

protected:
    bool doOp() override;

private:
    const bool failOnError;
    const bool recursive;
};

#endif // FILEDELETETASKSPECIFICATION_H
