#ifndef FILEUNPACKTASKSPECIFICATION_LZMA2_H
#define FILEUNPACKTASKSPECIFICATION_LZMA2_H

#include "slowfileopfunc.h"
#include "slowfileoptaskspecification.h"

#include <qcpatch/file_replacement.h>

// Unpacks a downloaded LZMA2 container on a pool thread.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpTaskSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList* rollbackList, const QString& sourcePath,
                                      const QString& targetPath, QObject* parent, qreal weight);

protected:
    ASyncFunc* createFunc() override;
};

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_lzma2(const QString& sourcePath, const QString& targetPath,
                         quint64 maxOutput = SlowFileOpTaskSpecification::NoOutputLimit,
                         qcpatch::Sync sync = qcpatch::Sync::kNow);

    bool run() override;

    // True when the target holds the container's file and its checksum passed;
    // on failure an existing target is left as it was and *reason (when not
    // null) says why. A file larger than maxOutput is refused before it is
    // decoded.
    static bool unpackFile(const QString& sourcePath, const QString& targetPath,
                           quint64 maxOutput = SlowFileOpTaskSpecification::NoOutputLimit,
                           QString* reason = nullptr, qcpatch::Sync sync = qcpatch::Sync::kNow);

private:
    quint64 m_MaxOutput;
    qcpatch::Sync m_Sync;
};

#endif // FILEUNPACKTASKSPECIFICATION_LZMA2_H
