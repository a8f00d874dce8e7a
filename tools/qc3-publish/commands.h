// The qc3-publish commands. Each takes the arguments after its name, throws
// publish::UsageError or publish::Failure, and returns normally on success.
#ifndef QC3PUBLISH_COMMANDS_H
#define QC3PUBLISH_COMMANDS_H

#include <QStringList>

namespace publish {

void runRelease(const QStringList& arguments);
void runVersions(const QStringList& arguments);
void runKeygen(const QStringList& arguments);

} // namespace publish

#endif // QC3PUBLISH_COMMANDS_H
