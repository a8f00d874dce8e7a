#ifndef INSTALLRECOVERY_H
#define INSTALLRECOVERY_H

#include "installjournal.h"
#include "reporter.h"

#include <QString>

// Brings an installation that a process left in the middle of an installation
// (killed, crashed, power lost) back to one whole version, from the journal in
// its download directory: back to the old version, or forward to the new one
// once the journal says every new file is in place and verified. Every file
// the installation created beside the installed ones goes, and so does the
// journal. Safe to repeat: a recovery that is itself interrupted is simply
// done again at the next start.
class InstallRecovery
{
public:
    enum Outcome {
        NothingFound,
        RolledBack,
        RolledForward,
        // Something could not be undone or completed; the journal stays so
        // that the next start tries again.
        Incomplete,
        // The journal belongs to another installation directory; left alone.
        Foreign
    };

    // Texts for the details log go to the reporter.
    static Outcome recover(const QString& downloadDir, const QString& installDir,
                           const Reporter& reporter);

    // After a successful installation: removes the journal once it is
    // committed and nothing of it remains to be done. An uncommitted journal
    // is left for recover().
    static bool finishCommitted(const QString& downloadDir, const QString& installDir);

private:
    static bool rollBack(const InstallJournal::Contents& journal, const Reporter& reporter);
    static bool rollForward(const InstallJournal::Contents& journal, const Reporter& reporter);
    static bool removeLeftovers(const InstallJournal::Contents& journal, bool withBackups);
    static void removeCreatedDirs(const InstallJournal::Contents& journal);
};

#endif // INSTALLRECOVERY_H
