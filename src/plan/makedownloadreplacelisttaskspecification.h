#ifndef MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
#define MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "digestrecord.h"
#include "filekeys.h"
#include "filesystemclock.h"
#include "productinilines.h"
#include "updatelists.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

class Configuration;

// Compiles the plan of a run from the verified product ini on a pool thread.
// The destination is written only when the compilation succeeds.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    // The destination is the main task's plan and must outlive this task.
    MakeDownloadReplaceListTaskSpecification(Configuration* configuration,
                                             UpdateLists* destination, QObject* parent,
                                             qreal weight);

protected:
    ASyncFunc* createFunc() override;

protected slots:
    void onRunResult(bool res) override;

private:
    Configuration* configuration;
    UpdateLists* destination;
    // Written by the worker only; read here after its result has arrived.
    UpdateLists lists;
};

// Compares every file of the product ini with the installed one and fills the
// download, replace and delete lists. An installed file whose trustworthy
// entry in the digest record still matches its keys is taken from the record
// instead of being read; --verify reads every file.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT

public:
    // Takes the directories and the kind of run from the configuration now, on
    // the creating thread, so that run() reads nothing shared.
    MakeDownloadReplaceListFunc(Configuration* configuration, UpdateLists* lists);

    bool run() override;

protected:
    // Lower-case hexadecimal SHA-512 of a file's content; empty when the file
    // cannot be read. run() asks at most once per file, from several threads
    // at once.
    virtual QString fileDigest(const QString& path);

private:
    // A file line as the first pass over the ini parsed it, for the second:
    // each line is parsed once. No line, but the reason, when it was refused.
    struct ParsedFile
    {
        std::optional<ProductFileLine> line;
        QString rejection;
        // Where the file is installed, absolute.
        QString installedPath;
    };
    bool processFileLine(const QString& section, const ParsedFile& parsed,
                         const QMultiHash<QString, ProductPatchLine>& patches);
    // Whether the file's digest equals the expected one, ignoring letter case.
    bool digestMatches(const QString& path, const QString& expected);
    // What one hash found: the digest, and the file's keys when they were
    // the same before and after its bytes were read.
    struct Hashed
    {
        QString digest;
        FileKeys keys;
        bool steady = false;
        // Whether its entry may be trusted, on the clock read before it.
        bool trustworthy = false;
    };
    // The files the compilation will hash, known before it starts: downloads
    // already in the download directory at their listed size, and installed
    // files (relative paths). Parses every file line into parsedFiles and
    // drops its value from the ini.
    struct InstalledFile
    {
        QString relative;
        QString path;
    };
    bool listFiles(ProductIni& ini, QStringList* downloads, QVector<InstalledFile>* installed);
    // Takes the installed files' digests from the record where it may be
    // trusted, hashes the rest and the downloads, and fills the plan's record.
    bool learnDigests(const QStringList& downloads, const QVector<InstalledFile>& installed);
    // Whether the installation's record vouches for this very release and
    // still holds (*entries: how many files it lists), so that nothing has
    // to be compared: then the plan is empty and the record stays as it is.
    // Files it lists that are not trustworthy yet or whose keys changed go
    // to *unsettled, the record to *record.
    bool recordHoldsRelease(int* entries, QStringList* unsettled, DigestRecord* record);
    // The file system's clock before files are read, in a client run; a run
    // without a reading (or an updater run, which keeps no record) trusts
    // nothing it reads.
    FileSystemClock::Reading readClock();
    // The Details line of how many installed files the record spared.
    void reportInstalledFiles();
    bool takeAllFromRecord(int entries);
    // Reads the unsettled files of a record that vouches for this release:
    // when each still has its recorded digest the plan is empty and the
    // record, with what the reads found, is kept anew; false otherwise.
    bool settleFromRecord(DigestRecord record, const QStringList& unsettled);
    // The keys of every installed file, and whether it is there as a
    // regular file, looked at on every core.
    static void statInParallel(const QVector<InstalledFile>& files, QVector<FileKeys>* keys,
                               QVector<bool>* present);
    // The installation's record, or an empty one when it may not or cannot be used.
    bool readPreviousRecord(DigestRecord* record);
    // Hashes the files on a pool of one worker per core.
    bool hashInParallel(const QStringList& paths, QVector<Hashed>* results);
    void copyUpdaterFile(const QString& installedPath);
    // Emits progress when it has moved by a thousandth since the last report.
    void reportProgress(int done, int total);
    // Ends the compilation for a line the parse refused; reason goes to the log.
    bool refuseLine(const QString& section, const QString& reason);
    // Whether the ini names this run's product and version: a signed ini of
    // another release must not be installed, and one that names none (made
    // before releases named themselves) could be replayed as any version.
    bool belongsToThisRun(const ProductIni& ini);
    // Whether the signed version may be installed over what the installation
    // proves it holds; only an explicit --allow-downgrade goes below.
    bool respectsFloor(int signedVersion);

    Configuration* configuration;
    UpdateLists* lists;
    int clientUpdate;
    int versionNr;
    bool allowDowngrade;
    // --verify: the record is not used, every installed file is read.
    bool verifyAll;
    QString tempDir;
    QString installDir;
    // Installed files (absolute paths) the look at a vouching record read
    // before it found a difference, for the comparison that follows.
    QHash<QString, Hashed> readEarlier;
    // The raw SHA-512 of the product ini, in a client run.
    QByteArray iniDigest;
    // Whether two file lines name one installed file.
    bool sharedInstalledPath = false;
    // Installed and downloaded files hashed so far in this compilation, with
    // their raw SHA-512 (empty when unreadable).
    QHash<QString, QByteArray> digests;
    // The file lines of the ini in their order, outside the delete section.
    QVector<ParsedFile> parsedFiles;
    // Installed files whose digest came from the record, and those read.
    int takenFromRecord = 0;
    int readInstalled = 0;
    int reportedPermille = -1;
};

#endif // MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
