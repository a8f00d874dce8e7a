#ifndef MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
#define MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "productinilines.h"
#include "updatelists.h"

#include <QHash>
#include <QString>
#include <QStringList>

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
// download, replace and delete lists.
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
    bool processFileLine(const QString& section, const ProductFileLine& line,
                         const QMultiHash<QString, ProductPatchLine>& patches);
    // Whether the file's digest equals the expected one, ignoring letter case.
    bool digestMatches(const QString& path, const QString& expected);
    // The files the compilation will hash, known before it starts.
    QStringList filesToHash(const ProductIni& ini) const;
    // Hashes the files on a pool of one worker per core into the cache.
    void hashInParallel(const QStringList& paths);
    void copyUpdaterFile(const QString& installedPath);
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
    QString tempDir;
    QString installDir;
    // Installed and downloaded files hashed so far in this compilation.
    QHash<QString, QString> digests;
};

#endif // MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
