// The updater's self-update: the new updater is assembled in the download
// directory from patches, containers and plain downloads, with its session
// record and translations, and the installed updater is left alone.
#include "installfixture.h"
#include "qtprinters.h"
#include "updateinidata.h"
#include "updateselfunziptaskspecification.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

using namespace install_test;

// Each test starts from an installed updater with mode 0755, a library, the running updater's
// session record with version 1234 and type update_linux_amd64, and three translations: two for
// the updater, one for Qt.
class UpdateSelfUnzipTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(f.isValid());
        f.writeInstalled("update", oldUpdater, 0755);
        f.writeInstalled("lib/libQt5Core.so.5", sampleContent(200, 2));
        // The running updater's session record and translations.
        UpdateIniData::modifyIn(f.programDir() + "/update.ini", 1234, f.tempDir(), f.installDir(),
                                "update_linux_amd64");
        InstallFixture::writeFile(f.programDir() + "/translations/update_de.qm", "de installed");
        InstallFixture::writeFile(f.programDir() + "/translations/update_fr.qm", "fr installed");
        InstallFixture::writeFile(f.programDir() + "/translations/qt_de.qm", "qt de");
    }

    TaskRun selfUpdate()
    {
        // Runs the self-update task over the fixture's entries; the TaskRun holds the final state
        // and the messages the task emitted.
        UpdateSelfUnzipTaskSpecification task(&f.entries, f.config(), nullptr, 0.4);
        return runTask(task);
    }
    QByteArray inTemp(const QString& path) const
    {
        return InstallFixture::readFile(f.tempDir() + "/" + path);
    }

    InstallFixture f{0};
    QByteArray oldUpdater = executableContent();
    // The new updater extends the old one, so the patch from old to new carries real changes.
    QByteArray newUpdater = oldUpdater + sampleContent(40, 3);
};

TEST_F(UpdateSelfUnzipTest, NewUpdaterIsAssembledInTheDownloadDirectory)
{
    const QByteArray library = sampleContent(300, 4);
    const QByteArray resource = sampleContent(50, 5);
    const QByteArray readme = sampleContent(5, 6);
    f.addPatch("update", oldUpdater, newUpdater);
    f.addLzma("lib/libQt5Core.so.5", library);
    f.addGzip("res/strings.dat", resource);
    // Plain files arrive in the download directory under their installed name.
    f.addPlain("readme.txt", readme);
    f.writeProductIni();
    // A newer translation came with the download.
    f.writeTemp("translations/update_fr.qm", "fr downloaded");
    // Snapshot of the installed tree, compared at the end to show the self-update wrote nothing
    // there.
    const InstallTree installed = installTreeOf(f.installDir());

    const TaskRun run = selfUpdate();

    ASSERT_EQ(run.state, TASK_FINISHED) << run.messages.join('\n').toStdString();
    EXPECT_TRUE(run.messages.contains("Patching update"));
    EXPECT_EQ(inTemp("update"), newUpdater);
    EXPECT_EQ(InstallFixture::modeOf(f.tempDir() + "/update"), 0755);
    EXPECT_EQ(inTemp("lib/libQt5Core.so.5"), library);
    EXPECT_EQ(inTemp("res/strings.dat"), resource);
    EXPECT_EQ(inTemp("readme.txt"), readme);

    EXPECT_EQ(inTemp("translations/update_de.qm"), "de installed");
    // Installed translations are copied next to the new updater unless the download already holds
    // one, which then wins.
    EXPECT_EQ(inTemp("translations/update_fr.qm"), "fr downloaded");
    // Only the updater's own translations are carried over; the Qt translation stays behind.
    EXPECT_FALSE(QFile::exists(f.tempDir() + "/translations/qt_de.qm"));

    // The new copy continues the session as a client run.
    int version = 0;
    QString type, dir, qc3dir;
    ASSERT_TRUE(UpdateIniData::getFrom(f.tempDir() + "/update.ini", &version, &type, &dir,
                                       &qc3dir));
    EXPECT_EQ(version, 1234);
    // The copy's record keeps version and directories but its type changes from update_linux_amd64
    // to client_linux_amd64.
    EXPECT_EQ(type, "client_linux_amd64");
    EXPECT_EQ(dir, f.tempDir());
    EXPECT_EQ(qc3dir, f.installDir());

    EXPECT_EQ(installTreeOf(f.installDir()), installed);
}

TEST_F(UpdateSelfUnzipTest, OnlyPlainEntriesStillPreparesTheNewCopy)
{
    f.addPlain("update", newUpdater);
    f.writeProductIni();
    ::chmod(QString(f.tempDir() + "/update").toUtf8().constData(), 0600);

    const TaskRun run = selfUpdate();

    EXPECT_EQ(run.state, TASK_FINISHED);
    EXPECT_EQ(InstallFixture::modeOf(f.tempDir() + "/update"), 0755);
    EXPECT_TRUE(QFile::exists(f.tempDir() + "/update.ini"));
    EXPECT_EQ(inTemp("translations/update_de.qm"), "de installed");
}

// A failure ends the task as failed, after the finishing steps have run.
TEST_F(UpdateSelfUnzipTest, FailuresAreReportedAfterTheFinishingSteps)
{
    struct Case
    {
        const char* name;
        std::function<void(InstallFixture&, const QByteArray&, const QByteArray&)> fault;
        const char* expectedText;
    };
    const Case cases[] = {
        {"patch of a missing installed file",
         [](InstallFixture& f, const QByteArray& oldUpdater, const QByteArray& newUpdater) {
             // bin/helper is never installed, so the patch has no base file to apply to.
             f.addPatch("bin/helper", oldUpdater, newUpdater);
         },
         "Could not patch"},
        {"container that does not unpack to the listed file",
         [](InstallFixture& f, const QByteArray&, const QByteArray&) {
             f.addLzma("lib/libQt5Core.so.5", sampleContent(30, 7));
             // The digest now belongs to different content, so the unpacked library cannot match
             // it.
             f.entries.last().targetDigest = QString::fromLatin1(sha512Hex("other"));
         },
         "Signature check failed for"},
        {"plain download with the wrong content",
         [](InstallFixture& f, const QByteArray&, const QByteArray& newUpdater) {
             f.addPlain("update", newUpdater);
             // The downloaded file is overwritten after the entry was added, so it no longer
             // matches the content given to addPlain.
             f.writeTemp("update", "tampered");
         },
         "Signature check failed for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case keeps one fault from leaking into the next; its session record
        // uses version 7.
        InstallFixture fixture(0);
        UpdateIniData::modifyIn(fixture.programDir() + "/update.ini", 7, fixture.tempDir(),
                                fixture.installDir(), "update_linux_amd64");
        c.fault(fixture, oldUpdater, newUpdater);
        fixture.writeProductIni();

        UpdateSelfUnzipTaskSpecification task(&fixture.entries, fixture.config(), nullptr, 0.4);
        const TaskRun run = runTask(task);

        EXPECT_EQ(run.state, TASK_FAILED);
        // Exactly one message names the failure, so it is reported once and not repeated.
        EXPECT_TRUE(run.messages.filter(c.expectedText).size() == 1)
            << run.messages.join('\n').toStdString();
        // The session record is written although the task failed, showing the finishing steps ran
        // before the failure ended it.
        EXPECT_TRUE(QFile::exists(fixture.tempDir() + "/update.ini"));
    }
}

} // namespace
