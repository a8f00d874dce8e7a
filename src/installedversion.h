#ifndef INSTALLEDVERSION_H
#define INSTALLEDVERSION_H

#include <QString>

// The version number of the client last installed by a successful run, kept
// in a small file of its own in the installation (update.ini goes with each
// session). The version server's answer is not signed, so this is what keeps
// it from pointing the updater at an older release.
class InstalledVersion
{
public:
    InstalledVersion() = delete;

    // The record's path inside installDir.
    static QString pathIn(const QString& installDir);

    // The recorded number, or 0 when there is no record or it is not a
    // positive decimal number: such a record restricts nothing.
    static int read(const QString& installDir);

    // Replaces the record; false when it could not be written.
    static bool write(const QString& installDir, int versionNr);

    // The refusal text when the version server offers offeredNr while
    // installedNr is recorded, or an empty text when offeredNr may go ahead.
    static QString refusal(int offeredNr, int installedNr);
};

#endif // INSTALLEDVERSION_H
