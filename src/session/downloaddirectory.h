#ifndef DOWNLOADDIRECTORY_H
#define DOWNLOADDIRECTORY_H

#include <QString>

// The session's download directory in the system's temporary directory.
//
// The temporary directory is shared with every other user of the machine, who
// can create any name there before us, or after a reboot cleared ours. The new
// updater is assembled and started from this directory, so a directory is
// trusted only when nobody else can change what is in it: a real directory (not
// a link), owned by this user, with no permission for anyone else, directly in
// a temporary directory whose sticky bit keeps others from renaming it.
class DownloadDirectory
{
public:
    DownloadDirectory() = delete;

    // "quillcast_temp_": every download directory's name starts with it.
    static QString namePrefix();

    // Makes a new download directory in tempPath under a name nobody could
    // reserve in advance (random suffix, created with mode 0700). Returns its
    // path, or an empty string with the system's reason in *error.
    static QString create(const QString& tempPath, QString* error = nullptr);

    // True when dir may be used, continued or deleted as a download directory
    // of this user: the rules above, and a name made by `create`. Otherwise
    // *reason (when not null) says why not, for the log.
    static bool isSafe(const QString& dir, const QString& tempPath, QString* reason = nullptr);
};

#endif // DOWNLOADDIRECTORY_H
