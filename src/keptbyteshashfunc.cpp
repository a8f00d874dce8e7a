/*
 * Resets the shared digest stream and adds the file's first m_Length bytes to it. A null stream, a
 * negative length or an unopenable file makes run() return false.
 */
#include "keptbyteshashfunc.h"

#include <QFile>

KeptBytesHashFunc::KeptBytesHashFunc(const QString& fileName, qint64 length,
                                     std::shared_ptr<Sha512Stream> digest)
    : m_FileName(fileName), m_Length(length), m_Digest(std::move(digest))
{
}

bool KeptBytesHashFunc::run()
{
    if (!m_Digest || m_Length < 0)
        return false;
    m_Digest->reset();
    QFile file(m_FileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    return m_Digest->addFile(&file, m_Length);
}
