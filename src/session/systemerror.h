#ifndef SYSTEMERROR_H
#define SYSTEMERROR_H

#include <QString>

#include <cerrno>

// The system's words for a failed call's error number (errno by default), as
// the updater shows them in its reasons.
QString systemErrorText(int error = errno);

#endif // SYSTEMERROR_H
