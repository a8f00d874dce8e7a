// The root task on its own, against releases from qc3-publish: which steps a
// run has, an installation that is already current, and where a failure or a
// cancellation stops the run.
#include "configuration.h"
#include "enginedriver.h"
#include "maintaskspecification.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "signaturecheck.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// The client release and the updater release are both published under this version.
const int Version = 3;

// ended is set by either the finished or the canceled signal. lastProgress stays at -1 if no
// progress was reported.
struct Outcome
{
    bool ended = false;
    QStringList messages;
    qreal lastProgress = -1.0;
};

// The cancel is queued through a zero-delay timer, so it runs from the event loop and not inside
// the message signal. The loop is entered only if execute has not already ended the task.
Outcome runTask(MainTaskSpecification& task, const QString& cancelOn = QString())
{
    Outcome outcome;
    QEventLoop loop;
    QObject::connect(&task, &TaskSpecification::message, [&](const QString& text) {
        outcome.messages << text;
        if (!cancelOn.isEmpty() && text == cancelOn)
            QTimer::singleShot(0, &task, [&task] { task.cancel(); });
    });
    QObject::connect(&task, &TaskSpecification::updateProgress,
                     [&](qreal fraction) { outcome.lastProgress = fraction; });
    const auto end = [&] {
        outcome.ended = true;
        loop.quit();
    };
    QObject::connect(&task, &TaskSpecification::finished, end);
    QObject::connect(&task, &TaskSpecification::canceled, end);
    task.execute();
    if (!outcome.ended) {
        // A safety limit for a hung run, not a timing condition.
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return outcome;
}

// Lists the class names of the task's subtasks in order, read from their meta-objects.
QStringList stepClasses(const MainTaskSpecification& task)
{
    QStringList names;
    for (const TaskSpecification* step : task.getSubtasks())
        names << QString::fromLatin1(step->metaObject()->className());
    return names;
}

class MainTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        if (!buildTrustsSigningKeys(defaultSigningKeys()))
            GTEST_SKIP() << "this build does not trust the development keys";
        // The data file and the update script match in the install directory and the published
        // inputs, so nothing needs downloading. obsolete.txt exists only in the installation and
        // is listed for deletion in both releases.
        cryptoInit();
        // Installed and published alike: nothing to update. The client's and
        // the updater's releases of one version share the version directory.
        const QString clientInput = sandbox.workDir() + "/client";
        const QString updaterInput = sandbox.workDir() + "/updater";
        for (const QString& root : {clientInput, sandbox.installDir()})
            ASSERT_TRUE(writeTestFile(root + "/data/a.txt", "current\n"));
        for (const QString& root : {updaterInput, sandbox.installDir()})
            ASSERT_TRUE(writeTestFile(root + "/update", "#!/bin/sh\n"));
        ASSERT_TRUE(writeTestFile(sandbox.installDir() + "/obsolete.txt", "listed for deletion\n"));
        for (bool client : {true, false}) {
            ReleaseBuilder::Options options;
            options.client = client;
            options.version = Version;
            options.input = client ? clientInput : updaterInput;
            options.deletions = {{QStringLiteral("obsolete.txt"), 1}};
            // Each release is published into its own work directory, one for the client and one
            // for the updater.
            ASSERT_TRUE(builder.publishInto(options, sandbox.workDir() + (client ? "/c" : "/u")))
                    << builder.lastOutput().toStdString();
        }
    }

    std::unique_ptr<Configuration> configuration(bool client)
    {
        // A client run uses --clientupdate and an updater run uses --nouser. A failed start is
        // recorded as a test failure, but the configuration is still returned.
        auto config = sandbox.makeConfiguration(
                {client ? "--clientupdate" : "--nouser", "client_linux_amd64",
                 QString::number(Version)});
        EXPECT_TRUE(config->initalizeStart(QString(), QString()));
        return config;
    }

    UpdaterSandbox sandbox;
    ReleaseBuilder builder{sandbox.serverRoot(), defaultPublisherProgram(), defaultSigningKeys()};
    QNetworkAccessManager manager;
};

// Both kinds of run over a current installation: nothing is downloaded, the
// run ends at full progress, and only a client run deletes what the product
// ini lists for deletion.
TEST_F(MainTaskTest, CurrentInstallationFinishesWithoutDownloads)
{
    struct Case
    {
        bool client;
        QStringList steps;
        bool obsoleteDeleted;
    };
    // A client run ends with the replace and delete steps. An updater run has four steps and ends
    // with the self-unzip step.
    const Case cases[] = {
        {true,
         {"IniDownloadTaskSpecification", "MakeDownloadReplaceListTaskSpecification",
          "DownloadFileListTaskSpecification", "FileReplaceListTaskSpecification",
          "FileDeleteListTaskSpecification"},
         true},
        {false,
         {"IniDownloadTaskSpecification", "MakeDownloadReplaceListTaskSpecification",
          "DownloadFileListTaskSpecification", "UpdateSelfUnzipTaskSpecification"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client ? "client run" : "updater run");
        // Written again on each pass, because the client case deletes it.
        ASSERT_TRUE(writeTestFile(sandbox.installDir() + "/obsolete.txt", "listed for deletion\n"));
        auto config = configuration(c.client);
        MainTaskSpecification task(&manager, config.get(), nullptr, 1.0);
        const Outcome outcome = runTask(task);
        ASSERT_TRUE(outcome.ended);
        EXPECT_EQ(task.getState(), TASK_FINISHED) << outcome.messages.join('\n').toStdString();
        EXPECT_EQ(stepClasses(task), c.steps);
        EXPECT_EQ(outcome.messages.first(),
                  QString("Starting update process for ") + (c.client ? "client" : "updater"));
        EXPECT_TRUE(outcome.messages.contains("No downloads needed"));
        EXPECT_TRUE(task.getLists().downloads.isEmpty());
        EXPECT_TRUE(task.getLists().replacements.isEmpty());
        EXPECT_DOUBLE_EQ(outcome.lastProgress, 1.0);
        EXPECT_EQ(QFileInfo::exists(sandbox.installDir() + "/obsolete.txt"), !c.obsoleteDeleted);
    }
}

TEST_F(MainTaskTest, FailedProductIniStopsTheRunAtTheFirstStep)
{
    // With the product ini answered by 404, the first step fails.
    sandbox.server().setResponse(QStringLiteral("/%1/qc3_client_linux_amd64.ini._lzma2_").arg(Version),
                                 404, QByteArray());
    auto config = configuration(true);
    MainTaskSpecification task(&manager, config.get(), nullptr, 1.0);
    const Outcome outcome = runTask(task);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(task.getState(), TASK_FAILED);
    const QList<TaskSpecification*> steps = task.getSubtasks();
    // The client run still lists all five steps, so the steps exist before any of them runs. Every
    // step after the failed one stays idle, and nothing is deleted.
    ASSERT_EQ(steps.size(), 5);
    EXPECT_EQ(steps.at(0)->getState(), TASK_FAILED);
    for (int i = 1; i < steps.size(); ++i)
        EXPECT_EQ(steps.at(i)->getState(), TASK_IDLE) << i;
    EXPECT_TRUE(QFileInfo::exists(sandbox.installDir() + "/obsolete.txt"));
}

TEST_F(MainTaskTest, CancelDuringDownloadsStopsBeforeInstalling)
{
    // Something to download, delivered slowly.
    ASSERT_TRUE(writeTestFile(sandbox.installDir() + "/data/a.txt", "outdated\n"));
    PublishedRelease release = builder.release(Version, true);
    QString section;
    QString key;
    ASSERT_TRUE(release.findLine("data/a.txt", false, &section, &key));
    TestHttpServer::Response slow;
    slow.body = readTestFile(release.servedPath(section, key));
    // Serving one byte every 200 ms keeps the download running when the cancel arrives.
    slow.chunkSize = 1;
    slow.chunkIntervalMs = 200;
    sandbox.server().setResponse(QStringLiteral("/%1/%2/%3").arg(Version).arg(section, key), slow);

    auto config = configuration(true);
    MainTaskSpecification task(&manager, config.get(), nullptr, 1.0);
    // Cancels when the message announcing this file's download is emitted.
    const Outcome outcome = runTask(task, QStringLiteral("Downloading %1/%2").arg(section, key));
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(task.getState(), TASK_CANCELED) << outcome.messages.join('\n').toStdString();
    const QList<TaskSpecification*> steps = task.getSubtasks();
    ASSERT_EQ(steps.size(), 5);
    // The download step is canceled and the replace and delete steps never start, so the installed
    // file and obsolete.txt remain as they were.
    EXPECT_EQ(steps.at(2)->getState(), TASK_CANCELED);
    EXPECT_EQ(steps.at(3)->getState(), TASK_IDLE);
    EXPECT_EQ(steps.at(4)->getState(), TASK_IDLE);
    EXPECT_EQ(readTestFile(sandbox.installDir() + "/data/a.txt"), "outdated\n");
    EXPECT_TRUE(QFileInfo::exists(sandbox.installDir() + "/obsolete.txt"));
}

} // namespace
