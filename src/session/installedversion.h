#ifndef INSTALLEDVERSION_H
#define INSTALLEDVERSION_H

#include <QString>

// The version number of the client last installed by a successful run, kept
// in a small file of its own in the installation (update.ini goes with each
// session), and beside it the signed client ini of that release. Neither the
// version server's answer nor a version given on the command line is signed,
// so this floor is what keeps them from pointing the updater at an older
// release; it is only ever written from the version a signed ini names.
class InstalledVersion
{
public:
    InstalledVersion() = delete;

    // The record's path inside installDir.
    static QString pathIn(const QString& installDir);
    // The kept signed client ini inside installDir; its signatures beside it
    // under the same name + ".sig" and + ".ed25519".
    static QString keptReleasePathIn(const QString& installDir);

    // The recorded number, or 0 when there is no record or it is not a
    // positive decimal number: such a record restricts nothing.
    static int read(const QString& installDir);

    // The lowest version installDir may take: the record, or where there is
    // none (an installer wrote only the files), the version named by the kept
    // client ini when both its signatures verify under the built-in keys. 0 when
    // the installation proves nothing. The signature library must be set up.
    static int floor(const QString& installDir);

    // Replaces the record; false when it could not be written.
    static bool write(const QString& installDir, int versionNr);

    // Keeps the verified client ini iniPath, its ".sig" and ".ed25519" in installDir,
    // each replaced whole or not at all; false when they could not be kept.
    static bool keepRelease(const QString& installDir, const QString& iniPath);

    // Whether both signatures beside iniPath (".sig", ".ed25519") are byte for
    // byte those beside otherIniPath; false when any is missing, empty or
    // longer than a signature. An Ed25519 signature is fixed by its key and
    // text, so equal ones sign the same text.
    static bool sameSignatures(const QString& iniPath, const QString& otherIniPath);

    // The refusal text when the version server offers offeredNr while
    // installedNr is recorded, or an empty text when offeredNr may go ahead.
    static QString refusal(int offeredNr, int installedNr);
};

#endif // INSTALLEDVERSION_H
