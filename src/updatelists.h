#ifndef UPDATELISTS_H
#define UPDATELISTS_H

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
};

#endif // UPDATELISTS_H
