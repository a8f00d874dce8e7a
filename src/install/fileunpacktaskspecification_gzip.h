#ifndef FILEUNPACKTASKSPECIFICATION_GZIP_H
#define FILEUNPACKTASKSPECIFICATION_GZIP_H

#include "slowfileopfunc.h"
#include "slowfileoptaskspecification.h"

#include <qcpatch/file_replacement.h>

// Inflates a gzip-compressed download on a pool thread. A source that is not
// gzip-compressed is copied unchanged.
class FileUnpackTaskSpecification_gzip : public SlowFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_gzip(RollbackDataList* rollbackList, const QString& sourcePath,
                                     const QString& targetPath, QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

class FileUnpackFunc_gzip : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_gzip(const QString& sourcePath, const QString& targetPath,
                       quint64 maxOutput = SlowFileOpTaskSpecification::NoOutputLimit,
                       qcpatch::Sync sync = qcpatch::Sync::kNow);

    // The target appears only once the whole source was inflated and its
    // gzip check passed; an existing target is left alone on failure.
    bool run() override;

    // Inflates source into target (truncated first); removes target on an
    // error, and when the inflated bytes pass maxOutput, and then *reason
    // (when not null) says why. Source first, as in every file operation here.
    static bool gunzipFile(const QString& sourcePath, const QString& targetPath,
                           quint64 maxOutput = SlowFileOpTaskSpecification::NoOutputLimit,
                           QString* reason = nullptr);

private:
    quint64 m_MaxOutput;
    qcpatch::Sync m_Sync;
};

#endif // FILEUNPACKTASKSPECIFICATION_GZIP_H
