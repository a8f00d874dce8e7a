#ifndef FILEDELETION_H
#define FILEDELETION_H

#include "reporter.h"

#include <QString>

// Deleting one installed path, the one way both the run's deletions and the
// recovery of an interrupted installation do it. Deletions are never
// journalled.
namespace FileDeletion {

// Removes path: a directory with everything in it when recursive, otherwise
// an empty directory (and the parents its removal leaves empty) or a file. A
// link to a directory is removed as a link: following it would empty a
// directory outside the installation. What was deleted goes to the reporter.
// True when the deletion succeeded; a missing path fails like any other.
bool remove(const QString& path, bool recursive, const Reporter& reporter);

} // namespace FileDeletion

#endif // FILEDELETION_H
