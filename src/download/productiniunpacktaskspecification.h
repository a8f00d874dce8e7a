#ifndef PRODUCTINIUNPACKTASKSPECIFICATION_H
#define PRODUCTINIUNPACKTASKSPECIFICATION_H

#include "slowfileopfunc.h"
#include "slowfileoptaskspecification.h"

#include <QtGlobal>

// Unpacks the downloaded product ini container on a pool thread, before its
// signature could be checked: so nothing about it is trusted, and the
// container and the text it unpacks to both have fixed caps.
class ProductIniUnpackTaskSpecification : public SlowFileOpTaskSpecification
{
    Q_OBJECT

public:
    ProductIniUnpackTaskSpecification(const QString& containerPath, const QString& iniPath,
                                      QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

class ProductIniUnpackFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    ProductIniUnpackFunc(const QString& containerPath, const QString& iniPath);

    bool run() override;

    // Writes the text held in the container at containerPath to iniPath when
    // the container is at most maxContainer bytes and holds a file of at most
    // maxText bytes whose checksum passes. On failure iniPath is left as
    // it was and *reason (when not null) says why; when the engine refused
    // the container, *engineReason (when not null) has the engine's words.
    static bool unpack(const QString& containerPath, const QString& iniPath,
                       qint64 maxContainer, qint64 maxText, QString* reason,
                       QString* engineReason = nullptr);
};

#endif // PRODUCTINIUNPACKTASKSPECIFICATION_H
