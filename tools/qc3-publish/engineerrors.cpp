/*
 * Trims the engine's text and returns it as a ": text" suffix, empty when nothing remains.
 */
#include "engineerrors.h"

namespace publish {

QString engineReason(const std::string& reason)
{
    const QString text = QString::fromStdString(reason).trimmed();
    return text.isEmpty() ? QString() : QStringLiteral(": ") + text;
}

} // namespace publish
