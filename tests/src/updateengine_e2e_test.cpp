// Whole update runs through the engine against a local file server serving
// releases made by qc3-publish: the installation is compared as a tree
// (paths, contents, modes) before and after.
#include "configuration.h"
#include "digestrecord.h"
#include "ed25519signer.h"
#include "enginedriver.h"
#include "filekeys.h"
#include "fileserver.h"
#include "installedversion.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "treehash.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>
#include <qcpatch/lzma_container.h>

#include "UpdateMessage.pb.h"

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int OldVersion = 1;
const int NewVersion = 2;

QStringList args(const QStringList& list)
{
    return list;
}

// Version 1 installed, version 2 published with a patch from version 1, plain
// and gzip lines added, two deletions.
class EngineEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        if (!buildTrustsSigningKeys(defaultSigningKeys()))
            GTEST_SKIP() << "this build does not trust the development keys";
        if (!QFileInfo(QStringLiteral("/bin/true")).isFile()
                || !QFileInfo(QStringLiteral("/bin/false")).isFile())
            GTEST_SKIP() << "needs /bin/true and /bin/false as executables";

        // Version 1, as installed.
        const QString v1 = work("v1");
        ASSERT_TRUE(QDir().mkpath(v1));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), v1 + "/qc3client_linux_amd64"));
        ::chmod(QFile::encodeName(v1 + "/qc3client_linux_amd64").constData(), 0755);
        put(v1, "a/1.txt", "one, version 1\n");
        put(v1, "a/2.txt", "two, version 1\n", 0600);
        put(v1, "a/3.txt", "three, version 1\n");
        put(v1, "data/unchanged.txt", "the same in both\n", 0640);
        put(v1, "data/gz.txt", "gzip, version 1\n");
        put(v1, "lib/libfoo.so.5", "library, version 1\n");
        put(v1, "docs/readme.txt", "readme, version 1\n");
        put(v1, "old/obsolete.txt", "obsolete\n");
        put(v1, "olddir/x/y.txt", "obsolete directory\n");

        // Version 2, what the publisher gets; the plain and gzip files are
        // added to the release afterwards.
        const QString v2 = work("v2");
        QDir().mkpath(v2);
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/false"), v2 + "/qc3client_linux_amd64"));
        put(v2, "a/1.txt", "one, version 2\n");
        put(v2, "a/2.txt", "two, version 2\n");
        put(v2, "a/3.txt", "three, version 2\n");
        put(v2, "data/unchanged.txt", "the same in both\n");
        put(v2, "lib/libfoo.so.5", "library, version 2\n");
        put(v2, "newdir/sub/new.txt", "a new file in new directories\n");
        put(v2, "package_inst", "#!/bin/sh\nexit 0\n");

        ASSERT_TRUE(copyTree(v1, sandbox.installDir()));
        before = snapshotTree(sandbox.installDir());

        ReleaseBuilder::Options options;
        options.version = NewVersion;
        options.input = v2;
        options.previous = QStringList{v1};
        options.deletions = {{QStringLiteral("old/obsolete.txt"), 1},
                             {QStringLiteral("olddir"), 2}};
        ASSERT_TRUE(builder.publish(options)) << builder.lastOutput().toStdString();

        release = builder.release(NewVersion, true);
        ASSERT_TRUE(release.addPlainFile("plain", "docs/readme.txt", "readme, version 2\n"));
        ASSERT_TRUE(release.addPlainFile("plain", "plainnew/p.txt", "a new plain file\n"));
        ASSERT_TRUE(release.addGzipFile("gz", "data/gz.txt.gz", "data/gz.txt", "gzip, version 2\n"));
        QString error;
        ASSERT_TRUE(release.save(&error)) << error.toStdString();

        // What the installation must look like after a successful run.
        expected = work("expected");
        ASSERT_TRUE(copyTree(v1, expected));
        ASSERT_TRUE(copyTree(v2, expected));
        QFile::remove(expected + "/old/obsolete.txt");
        QDir(expected + "/olddir").removeRecursively();
        put(expected, "docs/readme.txt", "readme, version 2\n");
        put(expected, "plainnew/p.txt", "a new plain file\n");
        put(expected, "data/gz.txt", "gzip, version 2\n");
        // A successful run records what it installed, and keeps the signed
        // ini that says so.
        put(expected, "qc3_installed_version", "2\n");
        ASSERT_TRUE(release.keepIn(expected));
    }

    QString work(const QString& name) const { return sandbox.workDir() + QLatin1Char('/') + name; }

    void put(const QString& root, const QString& path, const QByteArray& content, int mode = 0644)
    {
        const QString full = root + QLatin1Char('/') + path;
        ASSERT_TRUE(writeTestFile(full, content)) << full.toStdString();
        ::chmod(QFile::encodeName(full).constData(), mode_t(mode));
    }

    std::unique_ptr<Configuration> clientConfiguration(int version = NewVersion,
                                                      const QString& programDir = QString())
    {
        return sandbox.makeConfiguration(
                args({"--clientupdate", "client_linux_amd64", QString::number(version), "2.0"}),
                programDir);
    }

    QString sessionIni() const { return sandbox.installDir() + QStringLiteral("/update.ini"); }

    // The installation without the session record that a run which did not
    // succeed leaves beside it.
    TreeSnapshot installation(bool withModes = true) const
    {
        return snapshotTree(sandbox.installDir(), {QStringLiteral("update.ini")}, withModes);
    }
    // The installation after a successful run, to compare with `expected`:
    // without modes, and without the digest record, whose keys (inodes,
    // times) no copy of the tree shares.
    TreeSnapshot updated() const
    {
        return snapshotTree(sandbox.installDir(),
                            {QStringLiteral("update.ini"), QLatin1String(DigestRecord::FileName)},
                            false);
    }

    UpdaterSandbox sandbox;
    ReleaseBuilder builder{sandbox.serverRoot(), defaultPublisherProgram(), defaultSigningKeys()};
    PublishedRelease release{QString(), true, SigningKeys()};
    TreeSnapshot before;
    QString expected;
};

TEST_F(EngineEndToEndTest, ClientRunInstallsTheNewVersion)
{
    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();

    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    EXPECT_EQ(driver.canceledCount, 0);
    EXPECT_TRUE(driver.errors.isEmpty()) << driver.errors.join('\n').toStdString();
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::FINISHED);

    const TreeSnapshot after = updated();
    const TreeSnapshot wanted = snapshotTree(expected, {}, false);
    EXPECT_EQ(after, wanted) << after.differences(wanted).join('\n').toStdString()
                             << "\n" << driver.log().toStdString();

    // Unchanged files keep their mode, replaced ones take the old file's,
    // programs and libraries are executable, new data files are not.
    const QString install = sandbox.installDir();
    EXPECT_EQ(modeOf(install + "/data/unchanged.txt"), 0640);
    EXPECT_EQ(modeOf(install + "/a/2.txt"), 0600);
    for (const char* program : {"qc3client_linux_amd64", "package_inst", "lib/libfoo.so.5"})
        EXPECT_EQ(modeOf(install + '/' + program) & 0111, 0111) << program;
    EXPECT_EQ(modeOf(install + "/newdir/sub/new.txt") & 0111, 0) ;

    // The patch was used for the changed program, not its whole file.
    QString section;
    QString patchKey;
    ASSERT_TRUE(release.findLine("qc3client_linux_amd64", true, &section, &patchKey));
    EXPECT_TRUE(driver.hasMessage("Patching qc3client_linux_amd64")) << driver.log().toStdString();

    // The session is over: no record, no download directory.
    EXPECT_FALSE(QFileInfo::exists(sessionIni()));
    EXPECT_TRUE(sandbox.downloadDirs().isEmpty()) << sandbox.downloadDirs().join(' ').toStdString();

    ASSERT_FALSE(driver.progress.isEmpty());
    EXPECT_DOUBLE_EQ(driver.progress.last(), 1.0);
    // The window is told only of a new thousandth, which its bar can show:
    // however many files a run has, that is at most a thousand updates.
    for (int i = 1; i < driver.progress.size(); ++i)
        EXPECT_NE(int(driver.progress.at(i) * 1000), int(driver.progress.at(i - 1) * 1000))
            << "update " << i;
    ASSERT_FALSE(driver.downloadPolls.isEmpty());
    const EngineDriver::DownloadPoll last = driver.downloadPolls.last();
    EXPECT_EQ(last.done + last.total + last.speed, 0u);
    EXPECT_FALSE(last.downloading);
    EXPECT_EQ(driver.messages.first(), "Starting update process for client");
    EXPECT_EQ(driver.messages.last(), "Update successfully finished");
}

// Runs the client step once more with the given options; the plan's line
// that says how many installed files it took from the record and read.
QString installedFilesLine(UpdaterSandbox& sandbox, const QStringList& options)
{
    auto configuration = sandbox.makeConfiguration(
            args({"--clientupdate", "client_linux_amd64", QString::number(NewVersion), "2.0"})
            + options);
    EngineDriver driver(configuration.get());
    EXPECT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    return driver.messages.filter("Installed files:").value(0);
}

// An update costs what it downloads: after a run, the next reads only the
// files that run wrote (checked within a tick of being written, they cannot
// be trusted yet), the one after reads none, and nothing is downloaded when
// nothing changed. --verify reads everything and repairs what the record
// would hide.
TEST_F(EngineEndToEndTest, LaterRunsReadOnlyTheFilesThatChanged)
{
    // The installed version's files settle for longer than a tick of the
    // file system's clock, as they have when a person runs the update.
    QThread::msleep(1100);
    EXPECT_EQ(installedFilesLine(sandbox, {}),
              "Installed files: 0 taken from the digest record, 8 read");
    EXPECT_EQ(updated(), snapshotTree(expected, {}, false));

    // Every file of the release is recorded with its digest, those the run
    // wrote with the one the ini lists.
    DigestRecord record;
    ASSERT_EQ(DigestRecord::read(sandbox.installDir(), &record), DigestRecord::Read);
    QStringList releaseFiles;
    const TreeSnapshot tree = snapshotTree(expected, {}, false);
    for (auto it = tree.entries.cbegin(); it != tree.entries.cend(); ++it) {
        if (it.value().startsWith("file ") && !it.key().startsWith("qc3_installed_"))
            releaseFiles << it.key();
    }
    ASSERT_EQ(releaseFiles.size(), 11);
    EXPECT_EQ(record.paths(), releaseFiles);
    for (const QString& path : releaseFiles) {
        DigestRecord::Entry entry;
        ASSERT_TRUE(record.entry(path, &entry));
        EXPECT_EQ(entry.digest,
                  QCryptographicHash::hash(readTestFile(sandbox.installDir() + '/' + path),
                                           QCryptographicHash::Sha512))
                << path.toStdString();
    }

    QThread::msleep(1100);
    EXPECT_EQ(installedFilesLine(sandbox, {}),
              "Installed files: 1 taken from the digest record, 10 read");
    sandbox.server().clearRequests();
    FileKeys recordBefore;
    ASSERT_TRUE(FileKeys::of(DigestRecord::pathIn(sandbox.installDir()), &recordBefore));
    EXPECT_EQ(installedFilesLine(sandbox, {}),
              "Installed files: 11 taken from the digest record, 0 read");
    // Only the signatures: they are those of the kept release, whose ini is
    // taken instead of the container's.
    for (const TestHttpServer::Request& request : sandbox.server().requests()) {
        EXPECT_TRUE(request.path.contains("qc3_client_linux_amd64.ini")) << request.path.toStdString();
        EXPECT_FALSE(request.path.endsWith("._lzma2_")) << request.path.toStdString();
    }
    // Nothing was learnt, so the record was left as it was, not written again.
    FileKeys recordAfter;
    ASSERT_TRUE(FileKeys::of(DigestRecord::pathIn(sandbox.installDir()), &recordAfter));
    EXPECT_TRUE(recordAfter == recordBefore);

    // A kept ini that no longer matches its signatures fails the check, and
    // the next attempt fetches the container; the run ends as before and
    // keeps the release anew.
    const QString keptIni = InstalledVersion::keptReleasePathIn(sandbox.installDir());
    const QByteArray keptText = readTestFile(keptIni);
    {
        QFile kept(keptIni);
        ASSERT_TRUE(kept.open(QIODevice::Append));
        ASSERT_EQ(kept.write("# changed\n"), 10);
    }
    sandbox.server().clearRequests();
    EXPECT_EQ(installedFilesLine(sandbox, {}),
              "Installed files: 11 taken from the digest record, 0 read");
    bool containerFetched = false;
    for (const TestHttpServer::Request& request : sandbox.server().requests())
        containerFetched = containerFetched || request.path.endsWith("._lzma2_");
    EXPECT_TRUE(containerFetched);
    EXPECT_EQ(readTestFile(keptIni), keptText);

    // Changed behind the record's back: new bytes, and a record that knows
    // the new keys but the old digest.
    const QString changed = sandbox.installDir() + "/a/1.txt";
    put(sandbox.installDir(), "a/1.txt", "one, changed by hand\n");
    DigestRecord::Entry entry;
    ASSERT_EQ(DigestRecord::read(sandbox.installDir(), &record), DigestRecord::Read);
    ASSERT_TRUE(record.entry("a/1.txt", &entry));
    FileKeys keys;
    ASSERT_TRUE(FileKeys::of(changed, &keys));
    ASSERT_TRUE(record.set("a/1.txt", keys, QString::fromLatin1(entry.digest.toHex()), true));
    ASSERT_TRUE(record.write(sandbox.installDir()));
    EXPECT_EQ(installedFilesLine(sandbox, {}),
              "Installed files: 11 taken from the digest record, 0 read");
    EXPECT_EQ(readTestFile(changed), "one, changed by hand\n");

    EXPECT_EQ(installedFilesLine(sandbox, {"--verify"}),
              "Installed files: 0 taken from the digest record, 11 read");
    EXPECT_EQ(readTestFile(changed), "one, version 2\n");
    EXPECT_EQ(updated(), snapshotTree(expected, {}, false));
    // The record was made anew: only the repaired file waits for a read.
    EXPECT_EQ(installedFilesLine(sandbox, {}),
              "Installed files: 10 taken from the digest record, 1 read");
}

// The updater builds its new copy in the download directory and hands the
// session to it; that copy then updates the client from there.
TEST_F(EngineEndToEndTest, UpdaterRunThenClientRunFromTheDownloadDirectory)
{
    // The installed updater and its translations, and a new updater release
    // of the same version number beside the client's.
    const QString u1 = work("u1");
    const QString u2 = work("u2");
    ASSERT_TRUE(QDir().mkpath(u1) && QDir().mkpath(u2));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), u1 + "/update"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/false"), u2 + "/update"));
    put(u1, "libupdater.so", "updater library, same\n");
    put(u2, "libupdater.so", "updater library, same\n");
    put(u2, "updater.txt", "new updater data\n");
    ASSERT_TRUE(copyTree(u1, sandbox.installDir()));
    put(sandbox.installDir(), "translations/update_de.qm", "German texts\n");
    put(sandbox.installDir(), "translations/qt_de.qm", "Qt texts\n");
    // Settings the user put beside the installation: both steps use them and
    // neither removes them.
    UpdateIniData::writeGroup(sessionIni(), "update", {{"streams", 2}});
    const TreeSnapshot installed = snapshotTree(sandbox.installDir());

    ReleaseBuilder::Options options;
    options.client = false;
    options.version = NewVersion;
    options.input = u2;
    options.previous = QStringList{u1};
    ASSERT_TRUE(builder.publishInto(options, work("scratch"))) << builder.lastOutput().toStdString();

    auto updaterConfiguration = sandbox.makeConfiguration(
            args({"--nouser", "client_linux_amd64", QString::number(NewVersion), "2.0"}));
    ASSERT_EQ(updaterConfiguration->clientUpdate(), 0);
    EngineDriver step1(updaterConfiguration.get());
    ASSERT_TRUE(step1.run()) << step1.log().toStdString();
    ASSERT_EQ(step1.finishedCount, 1) << step1.log().toStdString();

    // The installation is untouched; the record went with the session.
    EXPECT_EQ(snapshotTree(sandbox.installDir()), installed);
    ASSERT_EQ(sandbox.downloadDirs().size(), 1);
    const QString downloadDir = sandbox.downloadDirs().first();
    EXPECT_EQ(readTestFile(downloadDir + "/update"), readTestFile("/bin/false"));
    EXPECT_EQ(modeOf(downloadDir + "/update") & 0111, 0111);
    EXPECT_EQ(readTestFile(downloadDir + "/libupdater.so"), "updater library, same\n");
    EXPECT_EQ(readTestFile(downloadDir + "/updater.txt"), "new updater data\n");
    EXPECT_EQ(readTestFile(downloadDir + "/translations/update_de.qm"), "German texts\n");
    EXPECT_FALSE(QFileInfo::exists(downloadDir + "/translations/qt_de.qm"));
    int version = 0;
    QString type;
    QString dir;
    QString qc3dir;
    ASSERT_TRUE(UpdateIniData::getFrom(downloadDir + "/update.ini", &version, &type, &dir, &qc3dir));
    EXPECT_EQ(version, NewVersion);
    EXPECT_EQ(type, "client_linux_amd64");
    EXPECT_EQ(dir, downloadDir);
    EXPECT_EQ(qc3dir, sandbox.installDir());
    EXPECT_EQ(UpdateIniData::readGroup(downloadDir + "/update.ini", "update").value("streams"), 2);

    // Step two fails first (the client's product ini is missing on the
    // server): the installation's record names the session, so the next start
    // finds it instead of leaving the directory in the temporary directory.
    const QString iniContainer = builder.versionDir(NewVersion) + "/"
            + FileServer::productIniContainerName(true);
    ASSERT_TRUE(QFile::rename(iniContainer, iniContainer + ".away"));
    {
        auto failingConfig = clientConfiguration(NewVersion, downloadDir);
        EngineDriver failing(failingConfig.get());
        failing.run();
        EXPECT_EQ(failing.finishedCount, 0);
        EXPECT_EQ(failingConfig->streams(), 2);
    }
    ASSERT_TRUE(UpdateIniData::getFrom(sessionIni(), &version, nullptr, &dir, &qc3dir));
    EXPECT_EQ(version, NewVersion);
    EXPECT_EQ(dir, downloadDir);
    EXPECT_EQ(qc3dir, sandbox.installDir());
    ASSERT_TRUE(QFile::rename(iniContainer + ".away", iniContainer));

    // Step two, as the new updater started from the download directory.
    auto clientConfig = clientConfiguration(NewVersion, downloadDir);
    EngineDriver step2(clientConfig.get());
    ASSERT_TRUE(step2.run()) << step2.log().toStdString();
    ASSERT_EQ(step2.finishedCount, 1) << step2.log().toStdString();
    EXPECT_TRUE(step2.hasMessage(QStringLiteral("Previous update session for v. %1 found")
                                         .arg(NewVersion)));
    EXPECT_EQ(clientConfig->installDir(), sandbox.installDir());

    ASSERT_TRUE(copyTree(u1, expected));
    put(expected, "translations/update_de.qm", "German texts\n");
    put(expected, "translations/qt_de.qm", "Qt texts\n");
    // The record is gone, the settings stay.
    EXPECT_TRUE(UpdateIniData::readGroup(sessionIni(), "current").isEmpty());
    EXPECT_EQ(UpdateIniData::readGroup(sessionIni(), "update").value("streams"), 2);
    ASSERT_TRUE(QFile::copy(sessionIni(), expected + "/update.ini"));
    const TreeSnapshot after =
            snapshotTree(sandbox.installDir(), {QLatin1String(DigestRecord::FileName)}, false);
    const TreeSnapshot wanted = snapshotTree(expected, {}, false);
    EXPECT_EQ(after, wanted) << after.differences(wanted).join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(downloadDir));
}

// A run stopped during its downloads leaves the session; the next start of the
// same version continues it without fetching again what is complete, and a
// start of another version clears it instead.
TEST_F(EngineEndToEndTest, CancelledSessionIsContinuedOrClearedByVersion)
{
    QString slowSection;
    QString slowKey;
    ASSERT_TRUE(release.findLine("a/1.txt", false, &slowSection, &slowKey));
    QString doneSection;
    QString doneKey;
    ASSERT_TRUE(release.findLine("data/gz.txt", false, &doneSection, &doneKey));
    const QString slowPath = QStringLiteral("/%1/%2/%3").arg(NewVersion).arg(slowSection, slowKey);
    const QString donePath = QStringLiteral("/%1/%2/%3").arg(NewVersion).arg(doneSection, doneKey);
    TestHttpServer::Response slow;
    slow.body = readTestFile(release.servedPath(slowSection, slowKey));
    slow.chunkSize = 1;
    slow.chunkIntervalMs = 200;
    sandbox.server().setResponse(slowPath, slow);

    {
        auto configuration = clientConfiguration();
        EngineDriver driver(configuration.get());
        driver.cancelOnMessage(QStringLiteral("Downloading %1 finished").arg(doneSection + '/' + doneKey));
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        EXPECT_EQ(driver.canceledCount, 1) << driver.log().toStdString();
        EXPECT_TRUE(driver.hasMessage("User aborted update"));
    }
    EXPECT_EQ(installation(), before);
    ASSERT_EQ(sandbox.downloadDirs().size(), 1);
    const QString firstDir = sandbox.downloadDirs().first();
    int recorded = 0;
    QString recordedDir;
    ASSERT_TRUE(UpdateIniData::getFrom(sessionIni(), &recorded, nullptr, &recordedDir, nullptr));
    EXPECT_EQ(recorded, NewVersion);
    EXPECT_EQ(recordedDir, firstDir);

    sandbox.server().clearResponses();
    sandbox.server().clearRequests();
    {
        auto configuration = clientConfiguration();
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
        EXPECT_TRUE(driver.hasMessage(
                QStringLiteral("Previous update session for v. %1 found").arg(NewVersion)));
        EXPECT_EQ(configuration->tempDir(), firstDir);
    }
    EXPECT_TRUE(sandbox.server().requestsFor(donePath).isEmpty());
    EXPECT_EQ(sandbox.server().requestsFor(slowPath).size(), 1);
    EXPECT_EQ(updated(), snapshotTree(expected, {}, false));
    EXPECT_TRUE(sandbox.downloadDirs().isEmpty());
}

TEST_F(EngineEndToEndTest, SessionOfAnotherVersionIsClearedFirst)
{
    // An interrupted session of the new version ...
    sandbox.server().setResponse(QStringLiteral("/%1/qc3_client_linux_amd64.ini.sig").arg(NewVersion),
                                 404, QByteArray());
    {
        auto configuration = clientConfiguration();
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        ASSERT_EQ(driver.canceledCount, 1);
        EXPECT_FALSE(driver.hasMessage("User aborted update"));
    }
    ASSERT_EQ(sandbox.downloadDirs().size(), 1);
    const QString staleDir = sandbox.downloadDirs().first();
    ASSERT_FALSE(QDir(staleDir).isEmpty());

    // ... then a start for another version: the old directory goes, the run
    // works in a new one.
    sandbox.server().clearResponses();
    ASSERT_TRUE(QFile::rename(builder.versionDir(NewVersion), builder.versionDir(NewVersion + 1)));
    // The signed ini names its version: signed again as the next one's.
    PublishedRelease moved = builder.release(NewVersion + 1, true);
    ASSERT_TRUE(moved.load());
    moved.setIdentity(QStringLiteral("client_linux_amd64"), NewVersion + 1);
    QString error;
    ASSERT_TRUE(moved.save(&error)) << error.toStdString();
    auto configuration = clientConfiguration(NewVersion + 1);
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    const int cleanup = driver.messages.indexOf(
            QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(NewVersion).arg(staleDir));
    ASSERT_GE(cleanup, 0) << driver.log().toStdString();
    EXPECT_EQ(driver.messages.value(cleanup + 1), "Ok");
    // The old session's product ini (same name) was not taken for this version's.
    EXPECT_EQ(sandbox.server()
                      .requestsFor(QStringLiteral("/%1/qc3_client_linux_amd64.ini._lzma2_")
                                           .arg(NewVersion + 1))
                      .size(),
              1);
    put(expected, "qc3_installed_version", QByteArray::number(NewVersion + 1) + "\n");
    ASSERT_TRUE(moved.keepIn(expected));
    EXPECT_EQ(updated(), snapshotTree(expected, {}, false));
    EXPECT_TRUE(sandbox.downloadDirs().isEmpty());
}

// A record naming a directory of the user's own (same version, so the run
// continues in it): the run works, and the clean-up at its end leaves that
// directory's files alone.
TEST_F(EngineEndToEndTest, RecordNamingAForeignDirectoryNeverEmptiesIt)
{
    const QString userData = work("userdata");
    put(userData, "precious.txt", "the user's own\n");
    put(userData, "sub/more.txt", "more of it\n");
    UpdateIniData::modifyIn(sessionIni(), NewVersion, userData, sandbox.installDir(),
                            "client_linux_amd64");

    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    EXPECT_EQ(readTestFile(userData + "/precious.txt"), "the user's own\n");
    EXPECT_EQ(readTestFile(userData + "/sub/more.txt"), "more of it\n");
    EXPECT_EQ(updated(), snapshotTree(expected, {}, false));
    EXPECT_FALSE(QFileInfo::exists(sessionIni()));
}

// Moves an installed directory out of the installation, gives it to another
// user and leaves a link in its place.
void moveOutToAnotherUser(const QString& installDir, const QString& dir, const QString& outside)
{
    ASSERT_TRUE(QDir().rename(installDir + '/' + dir, outside));
    ASSERT_EQ(::chown(QFile::encodeName(outside).constData(), 65534, 65534), 0);
    ASSERT_TRUE(QFile::link(outside, installDir + '/' + dir));
}

// A listed deletion below a link another user could point anywhere: the run
// refuses before anything changes, and the directory outside keeps its files.
TEST_F(EngineEndToEndTest, DeletionBeyondAnotherUsersLinkIsRefusedBeforeAnyChange)
{
    const QString outside = work("elsewhere");
    moveOutToAnotherUser(sandbox.installDir(), "old", outside);
    const TreeSnapshot installed = installation();
    const TreeSnapshot outsideBefore = snapshotTree(outside);

    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();

    EXPECT_EQ(driver.finishedCount, 0) << driver.log().toStdString();
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::CANCELED);
    EXPECT_TRUE(driver.hasMessage(
        QStringLiteral("The installation's directory 'old' is a link to '%1', which another "
                       "user could change; nothing was changed")
            .arg(outside)))
        << driver.log().toStdString();
    EXPECT_EQ(installation(), installed) << driver.log().toStdString();
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
}

// The recursive deletion of a listed name that is a link removes the link,
// not the directory it points to.
TEST_F(EngineEndToEndTest, RecursiveDeletionOfALinkLeavesItsDirectory)
{
    const QString outside = work("elsewhere");
    moveOutToAnotherUser(sandbox.installDir(), "olddir", outside);
    const TreeSnapshot outsideBefore = snapshotTree(outside);

    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();

    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    EXPECT_EQ(updated(), snapshotTree(expected, {}, false)) << driver.log().toStdString();
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
}

// Faults during the run: each ends the run without success and leaves the
// installation exactly as it was, with the session kept for the next start.
struct FaultCase
{
    const char* name;
    // Breaks the release (and saves it) or arranges the cancellation.
    std::function<void(PublishedRelease&, TestHttpServer&, EngineDriver&)> arrange;
    bool userAbort;
    // What the details log must say of the fault, besides that nothing was
    // changed; null when the fault's own lines are not checked here.
    const char* said;
};

void PrintTo(const FaultCase& fault, std::ostream* out)
{
    *out << fault.name;
}

class EngineFaultTest : public EngineEndToEndTest, public ::testing::WithParamInterface<FaultCase>
{
};

QByteArray containerOf(const QByteArray& content)
{
    qcpatch::ByteSink sink;
    qcpatch::PackLzmaBuffer(reinterpret_cast<const uint8_t*>(content.constData()),
                            size_t(content.size()), false, &sink);
    return QByteArray(reinterpret_cast<const char*>(sink.Data()), int(sink.Length()));
}

// Serves other bytes as the product ini's Ed25519 signature; the ini and its
// RSA signature stay sound.
void replaceEd25519Signature(PublishedRelease& release, const QByteArray& bytes)
{
    ASSERT_TRUE(writeTestFile(release.iniPath() + ".ed25519", bytes));
}

void breakDownload(PublishedRelease& release, const QString& targetPath, bool patch,
                   const QByteArray& bytes)
{
    QString section;
    QString key;
    ASSERT_TRUE(release.findLine(targetPath, patch, &section, &key)) << targetPath.toStdString();
    ASSERT_TRUE(release.replaceDownload(section, key, bytes));
    QString error;
    ASSERT_TRUE(release.save(&error)) << error.toStdString();
}

const FaultCase faultCases[] = {
    {"WrongDigestAfterUnpackingANewFileInNewDirectories",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         breakDownload(release, "newdir/sub/new.txt", false, containerOf("not what the ini lists\n"));
     },
     false, nullptr},
    // A failed patch alone falls back to the whole file (PatchFallbackTest).
    {"PatchAndItsWholeFileFail",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         breakDownload(release, "qc3client_linux_amd64", true, QByteArray(4000, 'x'));
         breakDownload(release, "qc3client_linux_amd64", false, containerOf("not the program\n"));
     },
     false, nullptr},
    {"SecondOfParallelReplacementsFails",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         breakDownload(release, "a/2.txt", false, containerOf("two, but wrong\n"));
     },
     false, nullptr},
    // Signed inis of other releases served at this one's address (signed again
    // here, as the real key signed them there).
    {"SignedIniOfAnOlderVersion",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         release.setIdentity(QStringLiteral("client_linux_amd64"), OldVersion);
         QString error;
         ASSERT_TRUE(release.save(&error)) << error.toStdString();
     },
     false, nullptr},
    {"SignedIniOfTheUpdater",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         release.setIdentity(QStringLiteral("update_linux_amd64"), NewVersion);
         QString error;
         ASSERT_TRUE(release.save(&error)) << error.toStdString();
     },
     false, nullptr},
    {"CancelDuringDownloads",
     [](PublishedRelease& release, TestHttpServer& server, EngineDriver& driver) {
         QString section;
         QString key;
         ASSERT_TRUE(release.findLine("lib/libfoo.so.5", false, &section, &key));
         TestHttpServer::Response slow;
         slow.body = readTestFile(release.servedPath(section, key));
         slow.chunkSize = 1;
         slow.chunkIntervalMs = 200;
         server.setResponse(QStringLiteral("/%1/%2/%3").arg(NewVersion).arg(section, key), slow);
         driver.cancelOnMessage(QStringLiteral("Downloading %1/%2").arg(section, key));
     },
     true, nullptr},
    {"CancelDuringInstallation",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver& driver) {
         QString section;
         QString key;
         ASSERT_TRUE(release.findLine("a/3.txt", false, &section, &key));
         driver.cancelOnMessage(QStringLiteral("add/replace %1").arg(key));
     },
     true, nullptr},
    // The Ed25519 signature must hold whatever the RSA one says.
    {"Ed25519SignatureMissing",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         ASSERT_TRUE(QFile::remove(release.iniPath() + ".ed25519"));
     },
     false,
     "The product ini's Ed25519 signature qc3_client_linux_amd64.ini.ed25519 could not be "
     "downloaded"},
    {"Ed25519SignatureByAnotherKey",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         QByteArray seed;
         QByteArray signature;
         ASSERT_TRUE(Ed25519Signer::makeSeed(&seed));
         ASSERT_TRUE(Ed25519Signer::sign(readTestFile(release.iniPath()), seed, &signature));
         replaceEd25519Signature(release, signature);
     },
     false, "was made by none of the trusted keys, or over other bytes"},
    {"Ed25519SignatureOf63Bytes",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         replaceEd25519Signature(release, readTestFile(release.iniPath() + ".ed25519").left(63));
     },
     false, "is not exactly 64 bytes long"},
    {"Ed25519SignatureOverOtherBytes",
     [](PublishedRelease& release, TestHttpServer&, EngineDriver&) {
         // The ini of another version, signed with the right key.
         const QByteArray ini = readTestFile(release.iniPath());
         QByteArray other = ini;
         other.replace("version=2", "version=3");
         ASSERT_NE(other, ini);
         replaceEd25519Signature(
             release, ed25519SignatureOf(other, release.signingKeys().ed25519Seed));
     },
     false, "was made by none of the trusted keys, or over other bytes"},
};

TEST_P(EngineFaultTest, LeavesTheInstallationAsItWas)
{
    const FaultCase& fault = GetParam();
    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    fault.arrange(release, sandbox.server(), driver);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();

    EXPECT_EQ(driver.canceledCount, 1) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 0);
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::CANCELED);
    EXPECT_EQ(driver.hasMessage("User aborted update"), fault.userAbort) << driver.log().toStdString();
    if (fault.said) {
        EXPECT_FALSE(driver.messages.filter(QString::fromUtf8(fault.said)).isEmpty())
            << driver.log().toStdString();
        EXPECT_FALSE(driver.messages.filter("nothing was changed").isEmpty())
            << driver.log().toStdString();
    }
    const TreeSnapshot after = installation();
    EXPECT_EQ(after, before) << before.differences(after).join('\n').toStdString() << "\n"
                             << driver.log().toStdString();

    // The session stays for the next start.
    int recorded = 0;
    EXPECT_TRUE(UpdateIniData::getFrom(sessionIni(), &recorded, nullptr, nullptr, nullptr));
    EXPECT_EQ(recorded, NewVersion);
    EXPECT_EQ(sandbox.downloadDirs().size(), 1);
    ASSERT_FALSE(driver.downloadPolls.isEmpty());
    EXPECT_FALSE(driver.downloadPolls.last().downloading);
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineFaultTest, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// A patch that cannot be used gives way to the whole file the product ini
// lists beside it: the run ends with exactly the new version and says so in
// one line of the details log.
struct PatchFallbackCase
{
    const char* name;
    // Breaks the patch of the client program in the release (and saves it).
    std::function<void(ReleaseBuilder&, PublishedRelease&, const QString& workDir)> breakPatch;
    // What the one line gives as the patch's failure.
    const char* reason;
};

void PrintTo(const PatchFallbackCase& fallback, std::ostream* out)
{
    *out << fallback.name;
}

class PatchFallbackTest : public EngineEndToEndTest,
                          public ::testing::WithParamInterface<PatchFallbackCase>
{
};

const PatchFallbackCase patchFallbackCases[] = {
    {"CorruptPatch",
     [](ReleaseBuilder&, PublishedRelease& release, const QString&) {
         breakDownload(release, "qc3client_linux_amd64", true, QByteArray(4000, 'x'));
     },
     "Could not patch"},
    // A sound patch from the installed program, but to another program: it
    // applies, and its result is not the listed file.
    {"PatchWithAnotherResult",
     [](ReleaseBuilder& builder, PublishedRelease& release, const QString& workDir) {
         const QString v1 = workDir + "/v1";
         const QString other = workDir + "/other";
         // Of the listed size, so that only the digest tells it apart.
         QByteArray program = readTestFile(QStringLiteral("/bin/false"));
         ASSERT_GT(program.size(), 64);
         program.replace(program.size() - 48, 48, QByteArray(48, 'z'));
         ASSERT_TRUE(writeTestFile(other + "/qc3client_linux_amd64", program));
         ReleaseBuilder::Options options;
         options.version = NewVersion + 5;
         options.input = other;
         options.previous = QStringList{v1};
         ASSERT_TRUE(builder.publish(options)) << builder.lastOutput().toStdString();
         const PublishedRelease otherRelease = builder.release(NewVersion + 5, true);
         QString section;
         QString key;
         ASSERT_TRUE(otherRelease.findLine("qc3client_linux_amd64", true, &section, &key));
         breakDownload(release, "qc3client_linux_amd64", true,
                       readTestFile(otherRelease.servedPath(section, key)));
     },
     "Signature check failed"},
    // The server has other bytes than the signed ini lists, of the listed
    // size: the download itself fails its digest, before any installing.
    {"PatchThatFailsItsDigest",
     [](ReleaseBuilder&, PublishedRelease& release, const QString&) {
         QString section;
         QString key;
         ASSERT_TRUE(release.findLine("qc3client_linux_amd64", true, &section, &key));
         const QString served = release.servedPath(section, key);
         QByteArray bytes = readTestFile(served);
         ASSERT_FALSE(bytes.isEmpty());
         bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 0x5a);
         ASSERT_TRUE(writeTestFile(served, bytes));
     },
     "Signature check failed"},
};

int fallbackNotices(const QStringList& messages)
{
    return int(std::count_if(messages.cbegin(), messages.cend(), [](const QString& text) {
        return text.contains("downloading the whole file");
    }));
}

// Lines of their own that the failed attempt's tasks would have written.
int attemptFailures(const QStringList& messages)
{
    return int(std::count_if(messages.cbegin(), messages.cend(), [](const QString& text) {
        return text.startsWith("Could not patch") || text.startsWith("Signature check failed");
    }));
}

TEST_P(PatchFallbackTest, EndsWithTheWholeFile)
{
    GetParam().breakPatch(builder, release, sandbox.workDir());
    if (HasFatalFailure())
        return;
    // Signed again: the run keeps the ini it verified.
    ASSERT_TRUE(release.keepIn(expected));
    QString wholeSection;
    QString wholeKey;
    ASSERT_TRUE(release.findLine("qc3client_linux_amd64", false, &wholeSection, &wholeKey));
    const QString wholePath =
            QStringLiteral("/%1/%2/%3").arg(NewVersion).arg(wholeSection, wholeKey);

    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();

    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    const TreeSnapshot after = updated();
    const TreeSnapshot wanted = snapshotTree(expected, {}, false);
    EXPECT_EQ(after, wanted) << after.differences(wanted).join('\n').toStdString() << "\n"
                             << driver.log().toStdString();
    EXPECT_EQ(modeOf(sandbox.installDir() + "/qc3client_linux_amd64") & 0111, 0111);

    // One line says what happened; the failed attempt's own texts are not
    // shown as if the run had failed.
    EXPECT_EQ(fallbackNotices(driver.messages), 1) << driver.log().toStdString();
    const QString notice = driver.messages.filter("downloading the whole file").value(0);
    EXPECT_TRUE(notice.contains("qc3client_linux_amd64")) << notice.toStdString();
    EXPECT_TRUE(notice.contains(GetParam().reason)) << notice.toStdString();
    EXPECT_EQ(attemptFailures(driver.messages), 0) << driver.log().toStdString();
    EXPECT_EQ(sandbox.server().requestsFor(wholePath).size(), 1);
    EXPECT_TRUE(sandbox.downloadDirs().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Patches, PatchFallbackTest, ::testing::ValuesIn(patchFallbackCases),
                         [](const ::testing::TestParamInfo<PatchFallbackCase>& info) {
                             return std::string(info.param.name);
                         });

// The updater's own update falls back the same way: its new copy in the
// download directory is the listed program.
TEST_F(EngineEndToEndTest, UpdaterRunFallsBackToTheWholeFileOfAFailedPatch)
{
    const QString u1 = work("u1");
    const QString u2 = work("u2");
    ASSERT_TRUE(QDir().mkpath(u1) && QDir().mkpath(u2));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), u1 + "/update"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/false"), u2 + "/update"));
    ASSERT_TRUE(copyTree(u1, sandbox.installDir()));
    const TreeSnapshot installed = snapshotTree(sandbox.installDir());

    ReleaseBuilder::Options options;
    options.client = false;
    options.version = NewVersion;
    options.input = u2;
    options.previous = QStringList{u1};
    ASSERT_TRUE(builder.publishInto(options, work("scratch"))) << builder.lastOutput().toStdString();
    PublishedRelease updaterRelease = builder.release(NewVersion, false);
    QString section;
    QString key;
    ASSERT_TRUE(updaterRelease.findLine("update", true, &section, &key))
            << "the updater release has no patch for update";
    breakDownload(updaterRelease, "update", true, QByteArray(3000, 'y'));
    if (HasFatalFailure())
        return;

    auto configuration = sandbox.makeConfiguration(
            args({"--nouser", "client_linux_amd64", QString::number(NewVersion), "2.0"}));
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    ASSERT_EQ(driver.finishedCount, 1) << driver.log().toStdString();

    EXPECT_EQ(snapshotTree(sandbox.installDir()), installed);
    ASSERT_EQ(sandbox.downloadDirs().size(), 1);
    const QString downloadDir = sandbox.downloadDirs().first();
    EXPECT_EQ(readTestFile(downloadDir + "/update"), readTestFile("/bin/false"));
    EXPECT_EQ(modeOf(downloadDir + "/update") & 0111, 0111);
    EXPECT_EQ(fallbackNotices(driver.messages), 1) << driver.log().toStdString();
    EXPECT_EQ(attemptFailures(driver.messages), 0) << driver.log().toStdString();
}

// The updater run's patch and whole file both broken: the run fails.
TEST_F(EngineEndToEndTest, UpdaterRunFailsWhenTheWholeFileFailsToo)
{
    const QString u1 = work("u1");
    const QString u2 = work("u2");
    ASSERT_TRUE(QDir().mkpath(u1) && QDir().mkpath(u2));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), u1 + "/update"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/false"), u2 + "/update"));
    ASSERT_TRUE(copyTree(u1, sandbox.installDir()));
    const TreeSnapshot installed = snapshotTree(sandbox.installDir());

    ReleaseBuilder::Options options;
    options.client = false;
    options.version = NewVersion;
    options.input = u2;
    options.previous = QStringList{u1};
    ASSERT_TRUE(builder.publishInto(options, work("scratch"))) << builder.lastOutput().toStdString();
    PublishedRelease updaterRelease = builder.release(NewVersion, false);
    breakDownload(updaterRelease, "update", true, QByteArray(3000, 'y'));
    breakDownload(updaterRelease, "update", false, containerOf("not the updater\n"));
    if (HasFatalFailure())
        return;

    auto configuration = sandbox.makeConfiguration(
            args({"--nouser", "client_linux_amd64", QString::number(NewVersion), "2.0"}));
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 0) << driver.log().toStdString();
    EXPECT_EQ(driver.canceledCount, 1);
    EXPECT_EQ(fallbackNotices(driver.messages), 1) << driver.log().toStdString();
    // The whole file's own failure is reported as such.
    EXPECT_EQ(attemptFailures(driver.messages), 1) << driver.log().toStdString();
    EXPECT_EQ(snapshotTree(sandbox.installDir(), {QStringLiteral("update.ini")}), installed);
}

QByteArray versionsAnswer(int stableVersion)
{
    com::quillcast::update::Versions versions;
    versions.set_licenseagreementid(1);
    auto* channel = versions.add_channels();
    channel->set_name("stable");
    channel->set_version_number(stableVersion);
    channel->set_version_string(std::to_string(stableVersion) + ".0");
    const std::string bytes = versions.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// Neither the version server's answer nor a version on the command line (the
// client passes what it learnt from the same answer) is signed: neither can
// take an installation back to an older signed release. Only a person's
// explicit --allow-downgrade can.
TEST_F(EngineEndToEndTest, NoVersionSourceGoesBelowTheFloorUnlessAPersonAllowsIt)
{
    ASSERT_TRUE(InstalledVersion::write(sandbox.installDir(), NewVersion + 1));
    const TreeSnapshot recorded = installation();
    sandbox.server().setResponse("/versions", 200, versionsAnswer(NewVersion));
    const QByteArray savedUrl = qgetenv("QC3_VERSION_URL");
    const bool urlWasSet = qEnvironmentVariableIsSet("QC3_VERSION_URL");
    qputenv("QC3_VERSION_URL", (sandbox.server().baseUrl() + "/versions").toUtf8());

    for (const QString& kind : {QStringLiteral("--clientupdate"), QStringLiteral("--nouser")}) {
        SCOPED_TRACE(kind.toStdString());
        auto configuration = sandbox.makeConfiguration(args({kind}));
        QSignalSpy fatal(configuration.get(), &Configuration::fatalError);
        QSignalSpy ready(configuration.get(), &Configuration::ready);
        EXPECT_TRUE(fatal.wait(20000));
        ASSERT_EQ(fatal.size(), 1);
        EXPECT_EQ(fatal.first().first().toString(),
                  InstalledVersion::refusal(NewVersion, NewVersion + 1));
        EXPECT_TRUE(ready.isEmpty());
        EXPECT_FALSE(configuration->isReady());
    }
    if (urlWasSet)
        qputenv("QC3_VERSION_URL", savedUrl);
    else
        qunsetenv("QC3_VERSION_URL");

    EXPECT_EQ(installation(), recorded);
    EXPECT_TRUE(sandbox.downloadDirs().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(sessionIni()));
    for (const TestHttpServer::Request& request : sandbox.server().requests())
        EXPECT_EQ(request.path, "/versions");

    {
        auto configuration = clientConfiguration(NewVersion);
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        EXPECT_EQ(driver.canceledCount, 1) << driver.log().toStdString();
        EXPECT_TRUE(driver.hasMessage("Version 2 is older than the installed version 3 and was "
                                      "refused; nothing was changed"))
            << driver.log().toStdString();
        EXPECT_EQ(installation(), recorded);
    }

    auto configuration = sandbox.makeConfiguration(
            args({"--clientupdate", "client_linux_amd64", QString::number(NewVersion), "2.0",
                  "--allow-downgrade"}));
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    EXPECT_TRUE(driver.hasMessage("Installing version 2 below the installed version 3, as "
                                  "--allow-downgrade asks"));
    EXPECT_EQ(updated(), snapshotTree(expected, {}, false));
    EXPECT_EQ(InstalledVersion::read(sandbox.installDir()), NewVersion);
}

// A release signed before releases named themselves can be served under any
// version number. Replayed under a huge one it must neither install nor move
// the floor, which would freeze the installation out of every later release.
TEST_F(EngineEndToEndTest, SignedIniWithoutIdentityReplayedAsAnyVersionIsRefused)
{
    const int replayed = 2147483647;
    ASSERT_TRUE(InstalledVersion::write(sandbox.installDir(), OldVersion));
    ASSERT_TRUE(copyTree(release.versionDir(), builder.versionDir(replayed)));
    PublishedRelease old = builder.release(replayed, true);
    ASSERT_TRUE(old.load());
    old.setIdentity(QString(), 0);
    QString error;
    ASSERT_TRUE(old.save(&error)) << error.toStdString();
    const TreeSnapshot recorded = installation();

    auto configuration = clientConfiguration(replayed);
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.canceledCount, 1) << driver.log().toStdString();
    EXPECT_TRUE(driver.hasMessage("The product ini does not name its product and version, so "
                                  "it could be another release; nothing was changed"))
        << driver.log().toStdString();
    EXPECT_EQ(installation(), recorded);
    EXPECT_EQ(InstalledVersion::read(sandbox.installDir()), OldVersion);

    // The genuine release still installs.
    auto genuine = clientConfiguration(NewVersion);
    EngineDriver again(genuine.get());
    ASSERT_TRUE(again.run()) << again.log().toStdString();
    EXPECT_EQ(again.finishedCount, 1) << again.log().toStdString();
}

// Without the record (an installer wrote only the files, or it was lost) the
// installation still proves its version by the signed ini the last run kept;
// a kept ini that does not verify proves nothing.
TEST_F(EngineEndToEndTest, InstallationWithoutRecordIsHeldToItsKeptRelease)
{
    {
        auto configuration = clientConfiguration(NewVersion);
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        ASSERT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    }
    ASSERT_TRUE(QFile::remove(InstalledVersion::pathIn(sandbox.installDir())));
    ReleaseBuilder::Options options;
    options.version = OldVersion;
    options.input = work("v1");
    ASSERT_TRUE(builder.publish(options)) << builder.lastOutput().toStdString();
    const TreeSnapshot installed = installation();

    {
        auto configuration = clientConfiguration(OldVersion);
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        EXPECT_EQ(driver.canceledCount, 1) << driver.log().toStdString();
        EXPECT_TRUE(driver.hasMessage("Version 1 is older than the installed version 2 and was "
                                      "refused; nothing was changed"))
            << driver.log().toStdString();
        EXPECT_EQ(installation(), installed);
    }

    // A kept ini whose signature is not its own proves nothing: the run goes
    // ahead, and its success writes the floor from the release it verified.
    const QString kept = InstalledVersion::keptReleasePathIn(sandbox.installDir());
    QByteArray ini = readTestFile(kept);
    ini.replace("version=2", "version=9");
    ASSERT_TRUE(writeTestFile(kept, ini));
    auto configuration = clientConfiguration(OldVersion);
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    EXPECT_EQ(InstalledVersion::read(sandbox.installDir()), OldVersion);
    EXPECT_EQ(InstalledVersion::floor(sandbox.installDir()), OldVersion);
}

} // namespace
