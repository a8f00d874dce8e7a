#ifndef INSTALLATIONBOUNDARY_H
#define INSTALLATIONBOUNDARY_H

#include <QString>
#include <QStringList>

// Whether the paths a run writes, renames or deletes stay inside the
// installation. The installation directory itself may be reached through
// links; below it each parent directory is walked without following links,
// and a linked directory is followed only when the link and the directory it
// points to belong to the user running the updater and nobody else can write
// the directory: a data folder moved to another disk keeps working, a link
// another user could point elsewhere does not. The last component of a path
// is not followed by the run (a listed link is replaced or deleted as a
// link), so only its parents are walked.
class InstallationBoundary
{
public:
    struct Result
    {
        bool inside = false;
        // Why a path was refused, a whole sentence for the Details log (the
        // check runs before any change); empty when inside.
        QString reason;
    };

    // installDir: the installation directory; paths: relative to it. A parent
    // that does not exist yet passes: the run creates it below a directory
    // that did.
    static Result check(const QString& installDir, const QStringList& paths);
};

#endif // INSTALLATIONBOUNDARY_H
