#ifndef KEPTBYTESHASHFUNC_H
#define KEPTBYTESHASHFUNC_H

#include "asyncfunc.h"
#include "filedigest.h"

#include <QString>

#include <memory>

// Hashes the first bytes of a file on a pool thread: the part of a download
// kept from an earlier run, which its digest must cover before the rest
// arrives. The stream is shared with the task, which takes it once run()
// has reported; the worker touches nothing else.
class KeptBytesHashFunc : public ASyncFunc
{
    Q_OBJECT

public:
    KeptBytesHashFunc(const QString& fileName, qint64 length,
                      std::shared_ptr<Sha512Stream> digest);

    // True when exactly `length` bytes were read and hashed.
    bool run() override;

private:
    const QString m_FileName;
    const qint64 m_Length;
    std::shared_ptr<Sha512Stream> m_Digest;
};

#endif // KEPTBYTESHASHFUNC_H
