#include "temporarytarget.h"

#include "filesync.h"

#include <QRandomGenerator>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

TemporaryTarget::TemporaryTarget(const QString& target)
    : m_target(target),
      m_path(target + QStringLiteral(".%1.part")
                          .arg(QRandomGenerator::global()->generate64(), 16, 16,
                               QLatin1Char('0')))
{
}

TemporaryTarget::~TemporaryTarget()
{
    if (!m_committed)
        ::unlink(m_path.toUtf8().constData());
}

bool TemporaryTarget::commit()
{
    // UTF-8 names, as the engine gets them.
    const QByteArray from = m_path.toUtf8();
    const QByteArray to = m_target.toUtf8();
    struct stat old;
    if (::stat(to.constData(), &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(from.constData(), old.st_mode & 07777);
    // Synced first: the name must never point at content still in memory.
    if (!FileSync::file(m_path))
        return false;
    // rename() replaces an existing target atomically, QFile::rename would refuse.
    if (::rename(from.constData(), to.constData()) != 0)
        return false;
    m_committed = true;
    return true;
}
