#ifndef UPDATELISTS_H
#define UPDATELISTS_H

#include "digestrecord.h"

#include <QList>
#include <QString>
#include <QtGlobal>

// The plan of one update run: what to download, what to replace, what to delete.

// One file to fetch from the file server.
struct DownloadEntry
{
    QString section;
    QString name;
    QString digest;
    quint64 size = 0;
};

// One installed file to write, from a whole download or through a patch.
struct ReplaceEntry
{
    QString section;
    QString name;
    QString targetDigest;
    quint64 targetSize = 0;
    QString targetPath;
    QString patchName;
    // The line's own download (the whole file, packed or plain), also when a
    // patch is used: a patch that fails falls back to it.
    QString wholeDigest;
    quint64 wholeSize = 0;
    // Why the patch's download cannot be used (it failed its digest); the
    // whole file is taken instead. Empty while the patch is usable.
    QString patchRefusal;

    // The download of the whole file, under the line's key.
    DownloadEntry wholeFile() const { return {section, name, wholeDigest, wholeSize}; }

    // Whether a patch of this entry may give way to the whole file: its
    // result can be checked, and the whole file is a download of its own.
    bool patchCanFallBack() const
    {
        return !targetPath.isEmpty() && !patchName.isEmpty() && !targetDigest.isEmpty() &&
               !wholeDigest.isEmpty() && name != patchName;
    }

    // Path relative to the installation directory; plain files are installed
    // under their download name.
    QString installedPath() const { return targetPath.isEmpty() ? name : targetPath; }
};

// One installed path to delete.
struct DeleteEntry
{
    QString path;
    bool recursive = false;
};

struct UpdateLists
{
    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replacements;
    QList<DeleteEntry> deletions;
    // The version the verified product ini names; 0 until a plan is made.
    int releaseVersion = 0;
    // What the plan knows of the installed files' digests, from the record or
    // its own reads; a client run's end adds what it installed and keeps it.
    DigestRecord installedDigests;
    // Whether installedDigests is exactly the record on disk: every entry of
    // that record was still trusted and no file had to be read, so a run
    // that changes nothing need not write it again.
    bool recordUnchanged = false;
    // The release the record may vouch for once the run has installed it:
    // its version, its product ini's digest and the paths it deletes; no
    // version when the plan cannot vouch for it (another kind of run, or
    // two lines of one installed file). releaseFiles is the number of files
    // it installs, which the record must then hold, each once.
    DigestRecord::Release release;
    int releaseFiles = 0;
};

#endif // UPDATELISTS_H
