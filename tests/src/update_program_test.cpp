// The real `update` program, started twice for the same installation: the
// second start clears leftovers, hands over to the first and exits with 0; the
// first keeps running and brings its window to the front.
#include "UpdateMessage.pb.h"
#include "singleinstancechecker.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class UpdateProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_installDir = m_dir.filePath("installation");
        m_tmpDir = m_dir.filePath("tmp");
        for (const QString &dir : {m_installDir, m_tmpDir, m_dir.filePath("home"), m_dir.filePath("config")})
            ASSERT_TRUE(QDir().mkpath(dir));
        ASSERT_TRUE(QFile::copy(QStringLiteral(QC3_BIN_DIR) + "/update", m_installDir + "/update"));
        // Logging is on when this marker exists in the temporary directory.
        touch(m_tmpDir + "/qc3_update_log");

        // The product ini never arrives, so a started run keeps going.
        ASSERT_TRUE(m_server.start());
        TestHttpServer::Response stalled;
        stalled.body = QByteArray(1000, 'x');
        stalled.stallAfterBytes = 10;
        m_server.setResponse("/5/update_linux_amd64.ini._lzma2_", stalled);
        m_server.setResponse("/5/update_linux_amd64.ini.sig", stalled);

        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("TMPDIR", m_tmpDir);
        m_environment.insert("HOME", m_dir.filePath("home"));
        m_environment.insert("QC3_CONFIG_DIR", m_dir.filePath("config"));
        m_environment.insert("QC3_BANNER_HOST", "");
        m_environment.insert("QC3_DOWNLOAD_BASE_URL", m_server.baseUrl() + "/files/");
        m_environment.insert("QC3_VERSION_URL", m_server.baseUrl() + "/versions");
        m_environment.insert("QT_QPA_PLATFORM", "offscreen");
    }

    void TearDown() override
    {
        for (QProcess *process : {&m_first, &m_second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
    }

    static void touch(const QString &path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    void start(QProcess &process, const QStringList &arguments)
    {
        process.setProcessEnvironment(m_environment);
        process.setWorkingDirectory(m_installDir);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(m_installDir + "/update", arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Every log file written in the temporary directory, one after the other.
    QString logs() const
    {
        QString text;
        const QDir logDir(m_tmpDir + "/quillcast_update_log");
        for (const QString &name : logDir.entryList({"update__*.log"}, QDir::Files, QDir::Name)) {
            QFile file(logDir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromLocal8Bit(file.readAll());
        }
        return text;
    }

    QTemporaryDir m_dir;
    QString m_installDir;
    QString m_tmpDir;
    TestHttpServer m_server;
    QProcessEnvironment m_environment;
    QProcess m_first;
    QProcess m_second;
};

TEST_F(UpdateProgramTest, SecondStartHandsOverToTheRunningInstanceAndExitsWithZero)
{
    // Client type and version given: the start timer begins the run, no version query.
    start(m_first, {"update_linux_amd64", "5"});
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return !m_server.requestsFor("/files/5/update_linux_amd64.ini._lzma2_").isEmpty();
    }, 60000)) << qPrintable(logs());
    EXPECT_TRUE(m_server.requestsFor("/versions").isEmpty());

    // Leftovers of earlier updater versions, made while the first instance runs.
    ASSERT_TRUE(QDir().mkpath(m_installDir + "/old"));
    touch(m_installDir + "/_old_update");
    touch(m_installDir + "/libQtCore.so.4");
    touch(m_installDir + "/old/_old_libQt5Core.so.5");
    touch(m_installDir + "/old/notes.txt");

    start(m_second, {"update_linux_amd64", "5"});
    ASSERT_TRUE(m_second.waitForFinished(60000));
    EXPECT_EQ(m_second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_second.exitCode(), 0);

    // The second start still cleared the leftovers; "old" keeps what is not its own.
    EXPECT_FALSE(QFileInfo::exists(m_installDir + "/_old_update"));
    EXPECT_FALSE(QFileInfo::exists(m_installDir + "/libQtCore.so.4"));
    EXPECT_FALSE(QFileInfo::exists(m_installDir + "/old/_old_libQt5Core.so.5"));
    EXPECT_TRUE(QFileInfo::exists(m_installDir + "/old/notes.txt"));

    EXPECT_TRUE(QTest::qWaitFor([&] {
        return logs().contains("Another start of the updater, bringing the window to the front");
    }, 20000)) << qPrintable(logs());
    EXPECT_TRUE(logs().contains("Detected other instance running, aborting"));
    // The second start built no window, so it parsed no command line.
    EXPECT_EQ(logs().count("parseCommandLineOptions"), 1);
    EXPECT_EQ(m_first.state(), QProcess::Running);
}

// What a person tries first: the answer comes on stdout with exit code 0,
// without a window, a log or any request to the servers.
TEST_F(UpdateProgramTest, HelpAndVersionAnswerOnStdoutWithoutARun)
{
    const struct {
        QStringList arguments;
        QStringList texts;
        int lines;
    } cases[] = {
        {{"--help"},
         {"update (Quillcast 3 updater) ", "Usage:", "\n  update\n", "update CLIENT_TYPE VERSION",
          "update --clientupdate [CLIENT_TYPE VERSION [VERSION_TEXT | #]]",
          "update --nouser [CLIENT_TYPE VERSION [VERSION_TEXT | #]]", "update --version"},
         -1},
        {{"-h"}, {"Usage:"}, -1},
        {{"--version"}, {"update (Quillcast 3 updater) "}, 1},
        {{"--version", "client_linux_amd64", "5"}, {"update (Quillcast 3 updater) "}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.setWorkingDirectory(m_installDir);
        process.start(m_installDir + "/update", c.arguments);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
        for (const QString &text : c.texts)
            EXPECT_TRUE(out.contains(text)) << text.toStdString() << " in\n" << out.toStdString();
        if (c.lines > 0) {
            EXPECT_EQ(out.count('\n'), c.lines) << out.toStdString();
        }
        EXPECT_TRUE(process.readAllStandardError().isEmpty());
    }
    EXPECT_TRUE(m_server.requests().isEmpty());
    EXPECT_TRUE(logs().isEmpty()) << qPrintable(logs());
    EXPECT_TRUE(QDir(m_tmpDir).entryList({"quillcast_temp_*"}, QDir::Dirs).isEmpty());
}

// A version answer the library cannot parse: its complaint goes to the update
// log, and stderr holds one line that names the URL and the reason.
TEST_F(UpdateProgramTest, UnparsableVersionAnswerIsExplainedInOneLine)
{
    com::quillcast::update::Versions partial;
    auto *channel = partial.add_channels();
    channel->set_name("stable");
    const std::string bytes = partial.SerializePartialAsString();
    m_server.setResponse("/versions", 200, QByteArray(bytes.data(), int(bytes.size())));

    QProcess process;
    process.setProcessEnvironment(m_environment);
    process.setWorkingDirectory(m_installDir);
    process.start(m_installDir + "/update", QStringList());
    ASSERT_TRUE(process.waitForStarted(10000));
    // The error box waits for a click that never comes: the log tells when
    // the program is there (the answer reaches the configuration after the
    // failure has been reported).
    const QString failure = "Version query to " + m_server.baseUrl() + "/versions failed: ";
    EXPECT_TRUE(QTest::qWaitFor([&] { return logs().contains("on_updateAvailable"); }, 60000))
        << qPrintable(logs());
    EXPECT_TRUE(logs().contains(failure)) << qPrintable(logs());
    process.kill();
    ASSERT_TRUE(process.waitForFinished(10000));

    EXPECT_TRUE(logs().contains("missing required fields")) << qPrintable(logs());
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_FALSE(errors.contains("libprotobuf")) << errors.toStdString();
    EXPECT_FALSE(errors.contains("missing required fields")) << errors.toStdString();
    EXPECT_EQ(errors.count(failure), 1) << errors.toStdString();
    EXPECT_EQ(m_server.requestsFor("/versions").size(), 1);
}

} // namespace
