#ifndef FILETASKSPECIFICATION_PATCH_H
#define FILETASKSPECIFICATION_PATCH_H

#include "slowfileopfunc.h"
#include "slowfileoptaskspecification.h"

#include <qcpatch/file_replacement.h>

// The platform's path character: UTF-8 bytes on Linux.
typedef char oschar;

// Applies an ensemble patch to the old file and writes the result to the
// target. True only for the engine's success status; otherwise *reason (when
// not null) says why, and the debug log has the status too.
bool ApplyEnsemblePatch(const oschar* oldPath, const oschar* patchPath, const oschar* targetPath,
                        quint64 maxOutput = SlowFileOpTaskSpecification::NoOutputLimit,
                        QString* reason = nullptr);

// Patches a copy of an installed file on a pool thread.
class FileTaskSpecification_patch : public SlowFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileTaskSpecification_patch(RollbackDataList* rollbackList, const QString& oldPath,
                                const QString& patchPath, const QString& targetPath,
                                QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileFuncPatch(const QString& oldPath, const QString& patchPath, const QString& targetPath,
                  quint64 maxOutput = SlowFileOpTaskSpecification::NoOutputLimit,
                  qcpatch::Sync sync = qcpatch::Sync::kNow);

    bool run() override;

    // The target appears only when the engine verified the result; on failure
    // an existing target is left as it was and *reason (when not null) says why.
    static bool patchFile(const QString& oldPath, const QString& patchPath,
                          const QString& targetPath,
                          quint64 maxOutput = SlowFileOpTaskSpecification::NoOutputLimit,
                          QString* reason = nullptr,
                          qcpatch::Sync sync = qcpatch::Sync::kNow);

private:
    quint64 m_MaxOutput;
    qcpatch::Sync m_Sync;
};

#endif // FILETASKSPECIFICATION_PATCH_H
