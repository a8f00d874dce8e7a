// The engine's reason for a failed pack or patch, as the publisher's failure
// texts show it.
#ifndef QC3PUBLISH_ENGINEERRORS_H
#define QC3PUBLISH_ENGINEERRORS_H

#include <QString>

#include <string>

namespace publish {

// ": reason" for the reason an engine call handed back, or empty when it gave
// none.
QString engineReason(const std::string& reason);

} // namespace publish

#endif // QC3PUBLISH_ENGINEERRORS_H
