#ifndef INSTALLJOURNAL_H
#define INSTALLJOURNAL_H

#include "updatelists.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// The installation journal on disk, in the download directory: what an
// installation is about to change in the installation directory, written and
// synced before each change, so that a start after a crash can put the
// installation back to the old version or complete it (InstallRecovery). The
// in-memory RollbackDataList undoes a failure within one process; this is its
// persistent form for a process that did not live to undo anything.
//
// One record a line: a keyword, then its fields percent-encoded (a field never
// holds a space or a line break), then the CRC-32 of everything before it.
// A line without its line break, or with a wrong CRC, is the torn end of an
// interrupted write: it and anything after it are ignored.
//
//   qc3-install-journal 1 <installation dir> <token>   always the first line
//   dir <path>               a directory about to be created
//   stage <path> old|none    a file about to be written beside its target, as
//                            <path>.qc3-new-<token> (and temporary names
//                            starting with that name and a dot), then renamed
//                            over <path>; an old file there (old) is first
//                            given a second name, <path>.qc3-old-<token>
//   delete <path> file|tree  a deletion that completes the installation
//   commit                   every new file is in place and verified: from
//                            here on the installation is completed, not undone
//
// Everything but the commit and its deletions is written in one go before the
// first change, so an installation syncs the journal twice, not per file.
//
// Paths are relative to the installation directory.
class InstallJournal
{
public:
    enum Kind { Dir, Stage, Delete, Commit };

    struct Record
    {
        Kind kind;
        QString path;
        // Stage: an old file is there. Delete: a whole tree.
        bool flag = false;
    };

    // What a journal file holds, up to its first torn line.
    struct Contents
    {
        // A journal file of this user was there to read.
        bool present = false;
        // False when there is no journal or its first line is torn or garbled.
        bool valid = false;
        QString installDir;
        QString token;
        QList<Record> records;
        bool committed() const;
    };

    static const char* const FILE_NAME;
    static QString pathIn(const QString& downloadDir);
    static Contents read(const QString& journalPath);

    // Name of the new content of path while it is written and checked, and of
    // its old file while the installation can still be undone.
    static QString stagedPathFor(const QString& path, const QString& token);
    static QString backupPathFor(const QString& path, const QString& token);
    // A random token, for an installation without a journal.
    static QString newToken();
    // Relative, with no empty, "." or ".." component: cannot leave the directory.
    static bool isSafeRelativePath(const QString& path);

    InstallJournal() = default;
    ~InstallJournal();
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;

    // Creates the journal with the directories to create and the files to
    // stage (each with whether an old file is there now, as the journal then
    // records), then syncs it and the download directory. Refuses to replace
    // an existing journal: that one belongs to an installation not yet
    // recovered.
    bool begin(const QString& downloadDir, const QString& installDir,
               const QStringList& createdDirs, const QStringList& stagedFiles);
    // Whether the journal recorded an old file at this path; false for a path
    // it does not stage.
    bool replacesOldFile(const QString& relativePath) const;
    bool stages(const QString& relativePath) const;
    // The old file of relativePath was given its second name (backupPathOf)
    // before the installation began, and that name is on the disk.
    void setOldFileKept(const QString& relativePath);
    // Whether it was, once: the first caller installs over it.
    bool takeKeptOldFile(const QString& relativePath);
    bool isOpen() const { return m_Fd >= 0; }
    QString installDir() const { return m_InstallDir; }
    QString token() const { return m_Token; }
    QString path() const { return m_Path; }
    // Why the last call failed.
    QString error() const { return m_Error; }

    QString absolutePath(const QString& relativePath) const;
    QString stagedPathOf(const QString& relativePath) const;
    QString backupPathOf(const QString& relativePath) const;

    bool recordCommit(const QList<DeleteEntry>& deletions);

    // Stops writing; the file stays for whoever completes or undoes it.
    void close();
    // Closes and deletes the journal: the installation is complete or as it was.
    bool remove();

    // Deletes the journal file at path and syncs its directory.
    static bool removeFile(const QString& journalPath);

    // Called after every step that changes the installation or the journal.
    // A test installs a hook to stop the process at a chosen step; none is
    // installed otherwise.
    typedef void (*CheckpointHook)(const char* step);
    static void setCheckpointHook(CheckpointHook hook);
    static void checkpoint(const char* step);

private:
    bool append(const QList<QByteArray>& lines);
    bool fail(const QString& text);

    int m_Fd = -1;
    QString m_Path;
    QString m_InstallDir;
    QString m_Token;
    QString m_Error;
    // Staged path -> an old file was there.
    QHash<QString, bool> m_Staged;
    QSet<QString> m_KeptOld;
};

#endif // INSTALLJOURNAL_H
