#ifndef FILESYNC_H
#define FILESYNC_H

#include <QSet>
#include <QString>

// Forces written data and directory entries to the disk. A rename or a new
// name is durable only once its directory is synced, and a renamed file holds
// its new content after a power loss only if that content was synced first.
class FileSync
{
public:
    // The file's content and size.
    static bool file(const QString& path);
    // The entries of a directory: names created, renamed or removed in it.
    static bool directory(const QString& path);
    // The directory that holds path.
    static bool parentOf(const QString& path);
    // Everything written on the file system that holds path: contents and
    // names of any number of files in one call, where a sync per file would
    // wait for the disk once per file.
    static bool fileSystemOf(const QString& path);
    // The same for every file system that holds one of these directories
    // (an installation may have a folder linked to another disk), once each.
    static bool fileSystemsOf(const QSet<QString>& directories);
};

#endif // FILESYNC_H
