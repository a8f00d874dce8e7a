#ifndef KEPTRELEASETASKSPECIFICATION_H
#define KEPTRELEASETASKSPECIFICATION_H

#include "slowfileopfunc.h"
#include "slowfileoptaskspecification.h"

#include <QtGlobal>

// Takes the product ini from the release the installation keeps, instead of
// downloading and unpacking its container, when the server's signatures of
// the requested release are byte for byte those kept with it
// (InstalledVersion::sameSignatures); the check after this step verifies the
// copy all the same, and a copy that fails it is fetched afresh. Anything
// else (no kept release, other signatures, a read or write that fails)
// leaves the ini to the container: this step never fails the run.
class KeptReleaseTaskSpecification : public SlowFileOpTaskSpecification
{
    Q_OBJECT

public:
    // keptIniPath: the installation's kept ini, with its two signatures
    // beside it under the same suffixes as iniPath's.
    KeptReleaseTaskSpecification(const QString& keptIniPath, const QString& iniPath,
                                 QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

class KeptReleaseFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    KeptReleaseFunc(const QString& keptIniPath, const QString& iniPath);

    bool run() override;

    // Copies the kept ini to iniPath when both signatures beside iniPath
    // equal those beside keptIniPath; true when it did. iniPath is written
    // whole or not at all.
    static bool reuse(const QString& keptIniPath, const QString& iniPath);
};

#endif // KEPTRELEASETASKSPECIFICATION_H
