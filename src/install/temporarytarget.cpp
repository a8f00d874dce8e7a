#include "temporarytarget.h"

#include <string>

TemporaryTarget::TemporaryTarget(const QString& target, qcpatch::Sync sync)
    : m_target(target), m_sync(sync)
{
    // UTF-8 names, as the engine gets them. A target that is a symbolic link
    // is replaced by the new file, as a rename over its name does.
    std::string reason;
    if (!m_file.Create(target.toUtf8().toStdString(), &reason,
                       qcpatch::TemporaryFile::Links::kReplace) ||
        !m_file.Close(&reason)) {
        m_error = QString::fromStdString(reason);
        return;
    }
    m_path = QString::fromUtf8(m_file.path().c_str());
}

bool TemporaryTarget::writeWith(const Writer& write, QString* reason)
{
    QString failure;
    if (m_path.isEmpty()) {
        failure = failureText();
    } else if (write(m_path, &failure)) {
        if (commit())
            return true;
        failure = failureText();
    }
    if (reason)
        *reason = failure;
    return false;
}

QString TemporaryTarget::failureText() const
{
    return QStringLiteral("cannot write beside %1: %2").arg(m_target, m_error);
}

bool TemporaryTarget::commit()
{
    std::string reason;
    if (m_path.isEmpty() || !m_file.Commit(&reason, m_sync)) {
        if (!reason.empty())
            m_error = QString::fromStdString(reason);
        return false;
    }
    return true;
}
