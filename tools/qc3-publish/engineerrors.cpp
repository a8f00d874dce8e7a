#include "engineerrors.h"

namespace publish {

namespace {
// Each worker's engine calls log on that worker's thread.
thread_local QString firstError;
} // namespace

void EngineErrors::Output(const std::string& message, int level, const std::string&, uint64_t,
                          const std::string&, const std::string&)
{
    if (level <= qclog::LOG_ERROR && firstError.isEmpty())
        firstError = QString::fromStdString(message).trimmed();
}

void EngineErrors::clear()
{
    firstError.clear();
}

QString EngineErrors::reason()
{
    const QString text = firstError.isEmpty() ? QString() : QStringLiteral(": ") + firstError;
    firstError.clear();
    return text;
}

} // namespace publish
