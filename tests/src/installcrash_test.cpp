// The updater killed with SIGKILL in the middle of installing a release, after
// each file operation of the installation in turn: the next start leaves the
// installation exactly old or exactly new (whole-tree picture), with no file
// of the installation left beside it, and a further run ends exactly new.
//
// The killed process is this test program again, running a client update
// through the engine (the real install tasks, the real file server protocol)
// with a checkpoint hook that kills it at the chosen step.
#include "configuration.h"
#include "enginedriver.h"
#include "fileinstalltaskspecification.h"
#include "installedversion.h"
#include "installjournal.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "treehash.h"
#include "updateengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char STOP_AT[] = "QC3_CRASH_TEST_STOP_AT";
const char INSTALL_DIR[] = "QC3_CRASH_TEST_INSTALL_DIR";
const int NewVersion = 2;
// Far more steps than the release below has; reaching it means the run no
// longer ends by itself.
const int MaxSteps = 400;

QStringList clientArguments()
{
    return {"--clientupdate", "client_linux_amd64", QString::number(NewVersion), "2.0"};
}

int g_stepsLeft = 0;
int g_stepsTaken = 0;

void stopAtStep(const char*)
{
    ++g_stepsTaken;
    if (--g_stepsLeft == 0)
        ::kill(::getpid(), SIGKILL);
}

// The killed process: a client run that kills itself at the step given in
// its environment; a run that ends first prints how many steps it took.
TEST(InstallCrashChild, DISABLED_RunUntilKilled)
{
    const QString installDir = qEnvironmentVariable(INSTALL_DIR);
    ASSERT_FALSE(installDir.isEmpty());
    g_stepsLeft = qEnvironmentVariableIntValue(STOP_AT);
    Configuration configuration;
    configuration.setProgramDir(installDir);
    ASSERT_TRUE(configuration.parseCommandLineOptions(QStringList{"update"} + clientArguments()));
    InstallJournal::setCheckpointHook(&stopAtStep);
    EngineDriver driver(&configuration);
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    std::printf("steps taken: %d\n", g_stepsTaken);
}

class InstallCrashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        if (!buildTrustsSigningKeys(defaultSigningKeys()))
            GTEST_SKIP() << "this build does not trust the development keys";

        // Version 1: files to patch, to replace whole, to keep, to delete.
        old = work("v1");
        put(old, "qc3client_linux_amd64", executable(), 0755);
        put(old, "a/1.txt", "one, version 1\n");
        put(old, "a/2.txt", "two, version 1\n", 0600);
        put(old, "data/unchanged.txt", "the same in both\n", 0640);
        put(old, "data/gz.txt", "gzip, version 1\n");
        put(old, "lib/libfoo.so.5", "library, version 1\n");
        put(old, "docs/readme.txt", "readme, version 1\n");
        put(old, "old/obsolete.txt", "obsolete\n");
        put(old, "olddir/x/y.txt", "obsolete directory\n");

        const QString v2 = work("v2");
        QByteArray client = executable();
        client.append("version 2 of the client\n");
        put(v2, "qc3client_linux_amd64", client, 0755);
        put(v2, "a/1.txt", "one, version 2\n");
        put(v2, "a/2.txt", "two, version 2\n");
        put(v2, "data/unchanged.txt", "the same in both\n");
        put(v2, "lib/libfoo.so.5", "library, version 2\n");
        put(v2, "newdir/sub/new.txt", "a new file in new directories\n");
        put(v2, "package_inst", "#!/bin/sh\nexit 0\n");

        ReleaseBuilder::Options options;
        options.version = NewVersion;
        options.input = v2;
        options.previous = QStringList{old};
        options.deletions = {{QStringLiteral("old/obsolete.txt"), 1},
                             {QStringLiteral("olddir"), 2}};
        ASSERT_TRUE(builder.publish(options)) << builder.lastOutput().toStdString();
        PublishedRelease release = builder.release(NewVersion, true);
        ASSERT_TRUE(release.addPlainFile("plain", "docs/readme.txt", "readme, version 2\n"));
        ASSERT_TRUE(release.addGzipFile("gz", "data/gz.txt.gz", "data/gz.txt", "gzip, version 2\n"));
        QString error;
        ASSERT_TRUE(release.save(&error)) << error.toStdString();

        // The new version as a finished run leaves it.
        const QString expected = work("expected");
        ASSERT_TRUE(copyTree(old, expected) && copyTree(v2, expected));
        QFile::remove(expected + "/old/obsolete.txt");
        QDir(expected + "/olddir").removeRecursively();
        put(expected, "docs/readme.txt", "readme, version 2\n");
        put(expected, "data/gz.txt", "gzip, version 2\n");
        oldTree = snapshotTree(old, {}, false);
        newTree = snapshotTree(expected, {}, false);
    }

    static QByteArray executable()
    {
        QFile file(QStringLiteral("/bin/true"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("#!/bin/sh\n");
    }

    QString work(const QString& name) const { return sandbox.workDir() + '/' + name; }

    void put(const QString& root, const QString& path, const QByteArray& content, int mode = 0644)
    {
        const QString full = root + '/' + path;
        ASSERT_TRUE(writeTestFile(full, content)) << full.toStdString();
        ::chmod(QFile::encodeName(full).constData(), mode_t(mode));
    }

    // Version 1 installed, no session, no download directory.
    void installOldVersion()
    {
        QDir(sandbox.installDir()).removeRecursively();
        for (const QString& dir : sandbox.downloadDirs())
            QDir(dir).removeRecursively();
        ASSERT_TRUE(copyTree(old, sandbox.installDir()));
    }

    // The installation without the session record beside it. Modes are left
    // out: the release builder does not carry them, the comparison of
    // contents and names is what tells old from new.
    // The record of the installed version, the signed ini it came from and
    // the digest record are written after the installation has ended,
    // outside its journal, so a kill may come before them: whether they are
    // there says nothing about the files.
    TreeSnapshot installation() const
    {
        return snapshotTree(sandbox.installDir(),
                            {QStringLiteral("update.ini"), QStringLiteral("qc3_installed_version"),
                             QStringLiteral("qc3_installed_release.ini"),
                             QStringLiteral("qc3_installed_release.ini.sig"),
                             QStringLiteral("qc3_installed_release.ini.ed25519"),
                             QStringLiteral("qc3_installed_digests")},
                            false);
    }

    QStringList journalsLeft() const
    {
        QStringList journals;
        for (const QString& dir : sandbox.downloadDirs()) {
            if (QFileInfo::exists(InstallJournal::pathIn(dir)))
                journals << dir;
        }
        return journals;
    }

    // Runs the child; true when it was killed at the step.
    bool runKilledAt(int step, QString* output)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(STOP_AT, QString::number(step));
        environment.insert(INSTALL_DIR, sandbox.installDir());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_also_run_disabled_tests",
                     "--gtest_filter=InstallCrashChild.DISABLED_RunUntilKilled"});
        const bool ended = child.waitForFinished(300000);
        *output = QString::fromLocal8Bit(child.readAll()).right(4000);
        if (!ended) {
            child.kill();
            child.waitForFinished();
            ADD_FAILURE() << "the run did not end: " << output->toStdString();
            return false;
        }
        return child.exitStatus() == QProcess::CrashExit;
    }

    UpdaterSandbox sandbox;
    ReleaseBuilder builder{sandbox.serverRoot(), defaultPublisherProgram(), defaultSigningKeys()};
    QString old;
    TreeSnapshot oldTree;
    TreeSnapshot newTree;
};

TEST_F(InstallCrashTest, KillAtEveryStepEndsOldOrNewAndAFurtherRunEndsNew)
{
    bool sawOld = false;
    bool sawNew = false;
    int restored = 0;
    int completed = 0;
    int step = 1;
    for (; step < MaxSteps; ++step) {
        SCOPED_TRACE(QStringLiteral("killed at step %1").arg(step).toStdString());
        installOldVersion();
        QString output;
        if (!runKilledAt(step, &output)) {
            // Every step has been tried: the run now ends before the kill.
            EXPECT_TRUE(output.contains("steps taken: " + QString::number(step - 1)))
                << output.toStdString();
            EXPECT_EQ(installation(), newTree) << output.toStdString();
            break;
        }

        // The next start: what it does before its run touches anything.
        QStringList startMessages;
        {
            auto configuration = sandbox.makeConfiguration(clientArguments());
            UpdateEngine engine(configuration.get());
            QObject::connect(&engine, &UpdateEngine::message,
                             [&](const QString& text) { startMessages << text; });
            ASSERT_TRUE(engine.initialize());
        }
        restored += startMessages.contains("Previous version restored");
        completed += startMessages.contains("Interrupted installation completed");
        const TreeSnapshot started = installation();
        EXPECT_TRUE(started == oldTree || started == newTree)
            << "differs from the old version in:\n"
            << started.differences(oldTree).join('\n').toStdString()
            << "\nfrom the new version in:\n"
            << started.differences(newTree).join('\n').toStdString();
        EXPECT_TRUE(journalsLeft().isEmpty()) << journalsLeft().join(' ').toStdString();
        sawOld = sawOld || started == oldTree;
        sawNew = sawNew || started == newTree;

        // A further run, with the download directory the killed run left.
        auto configuration = sandbox.makeConfiguration(clientArguments());
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
        const TreeSnapshot finished = installation();
        EXPECT_EQ(finished, newTree) << finished.differences(newTree).join('\n').toStdString()
                                     << "\n" << driver.log().toStdString();
        EXPECT_EQ(InstalledVersion::read(sandbox.installDir()), NewVersion);
        if (HasFailure())
            break;
    }
    std::printf("kills: %d, starts that restored the old version: %d, that completed the new: %d\n",
                step - 1, restored, completed);
    EXPECT_LT(step, MaxSteps);
    // The kills span the installation, from before its first change to after
    // its commit, and the starts after them had work to do both ways.
    EXPECT_TRUE(sawOld && sawNew);
    EXPECT_TRUE(restored > 0 && completed > 0);
}

} // namespace
