// An update into an installation on a small file system that fills up while
// the new files are unpacked: a clear message, the installation exactly as
// before, nothing left beside it; with room, the next run installs the new
// version. The file system is a tmpfs that the test mounts, so it needs root.
#include "configuration.h"
#include "digestrecord.h"
#include "enginedriver.h"
#include "installjournal.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "treehash.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int NewVersion = 2;

// Runs mount or umount; the output when it fails.
bool runMount(const QString& program, const QStringList& arguments, QString* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return ok;
}

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, '\0');
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

class DiskFullTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a small tmpfs for the installation";
        if (!buildTrustsSigningKeys(defaultSigningKeys()))
            GTEST_SKIP() << "this build does not trust the development keys";
        QString output;
        // 1 MiB: room for version 1 (400 KiB), not for the new 900 KiB file
        // beside it while it is unpacked.
        if (!runMount("mount", {"-t", "tmpfs", "-o", "size=1m,mode=0755", "qc3-diskfull",
                                sandbox.installDir()},
                      &output))
            GTEST_SKIP() << "cannot mount a tmpfs here: " << output.toStdString();
        mounted = true;

        const QString v1 = work("v1");
        put(v1, "data/big.bin", randomBytes(400 * 1024, 1));
        put(v1, "a.txt", "a, version 1\n");
        put(v1, "b.txt", "b, version 1\n");
        const QString v2 = work("v2");
        put(v2, "data/big.bin", randomBytes(900 * 1024, 2));
        put(v2, "a.txt", "a, version 2\n");
        put(v2, "b.txt", "b, version 2\n");
        put(v2, "new/c.txt", "c, new\n");
        ASSERT_TRUE(copyTree(v1, sandbox.installDir()));
        before = installation();

        // Whole files only, so the new big file is unpacked from its container.
        ReleaseBuilder::Options options;
        options.version = NewVersion;
        options.input = v2;
        ASSERT_TRUE(builder.publish(options)) << builder.lastOutput().toStdString();
        // A successful run records what it installed, and keeps the signed
        // ini that says so.
        put(v2, "qc3_installed_version", QByteArray::number(NewVersion) + "\n");
        ASSERT_TRUE(builder.release(NewVersion, true).keepIn(v2));
        expected = snapshotTree(v2, {}, false);
    }

    void TearDown() override
    {
        QString output;
        if (mounted && !runMount("umount", {sandbox.installDir()}, &output))
            runMount("umount", {"-l", sandbox.installDir()}, &output);
    }

    QString work(const QString& name) const { return sandbox.workDir() + '/' + name; }
    void put(const QString& root, const QString& path, const QByteArray& content)
    {
        ASSERT_TRUE(writeTestFile(root + '/' + path, content));
    }
    TreeSnapshot installation() const
    {
        return snapshotTree(sandbox.installDir(), {QStringLiteral("update.ini")}, false);
    }
    std::unique_ptr<Configuration> clientConfiguration()
    {
        return sandbox.makeConfiguration(
            {"--clientupdate", "client_linux_amd64", QString::number(NewVersion), "2.0"});
    }

    UpdaterSandbox sandbox;
    ReleaseBuilder builder{sandbox.serverRoot(), defaultPublisherProgram(), defaultSigningKeys()};
    bool mounted = false;
    TreeSnapshot before;
    TreeSnapshot expected;
};

TEST_F(DiskFullTest, FullDiskLeavesTheInstallationAsItWasAndARunWithRoomSucceeds)
{
    {
        auto configuration = clientConfiguration();
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        EXPECT_EQ(driver.canceledCount, 1) << driver.log().toStdString();
        EXPECT_FALSE(driver.messages.filter(QRegExp("^Not enough disk space for 'data/big.bin' in "
                                                    "'.*': 921600 bytes needed, \\d+ bytes free$"))
                         .isEmpty())
            << driver.log().toStdString();
        const TreeSnapshot after = installation();
        EXPECT_EQ(after, before) << after.differences(before).join('\n').toStdString();
        for (const QString& dir : sandbox.downloadDirs())
            EXPECT_FALSE(QFileInfo::exists(InstallJournal::pathIn(dir))) << dir.toStdString();
    }

    QString output;
    ASSERT_TRUE(runMount("mount", {"-o", "remount,size=8m", sandbox.installDir()}, &output))
        << output.toStdString();
    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();
    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
    // The digest record's keys belong to this tree alone; that it is whole is what counts.
    const TreeSnapshot after = snapshotTree(
        sandbox.installDir(), {QStringLiteral("update.ini"), QLatin1String(DigestRecord::FileName)},
        false);
    EXPECT_EQ(after, expected) << after.differences(expected).join('\n').toStdString();
    DigestRecord record;
    EXPECT_EQ(DigestRecord::read(sandbox.installDir(), &record), DigestRecord::Read);
}

} // namespace
