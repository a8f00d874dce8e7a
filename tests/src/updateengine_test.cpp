// The engine on its own: what initialize() makes of a session record left by
// an earlier process, the run's state machine, the proxy check and the
// start-up clean-up of leftover files.
#include "configuration.h"
#include "enginedriver.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>

namespace {

const int Version = 7;

class UpdateEngineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(sandbox.isValid()); }

public:
    std::unique_ptr<Configuration> configuration(int version = Version)
    {
        return sandbox.makeConfiguration(
                {"--clientupdate", "client_linux_amd64", QString::number(version)});
    }
    QString sessionIni() const { return sandbox.installDir() + QStringLiteral("/update.ini"); }
    QString work(const QString& name) const { return sandbox.workDir() + '/' + name; }
    QString temp(const QString& name) const { return sandbox.tempDir() + '/' + name; }

protected:

    UpdaterSandbox sandbox;
};

// A record of another version names the directory to clear. Only a download
// directory of this updater may be emptied; anything else the record names is
// left as it is, and the run goes on in a new directory either way.
struct StaleRecordCase
{
    const char* name;
    // Prepares the directory the record names and returns its path.
    std::function<QString(UpdateEngineTest&)> prepare;
    bool removed;
};

void PrintTo(const StaleRecordCase& c, std::ostream* out)
{
    *out << c.name;
}

class StaleRecordTest : public UpdateEngineTest, public ::testing::WithParamInterface<StaleRecordCase>
{
};

QString filled(const QString& dir)
{
    writeTestFile(dir + "/precious.txt", "keep me\n");
    writeTestFile(dir + "/sub/.hidden", "and me\n");
    return dir;
}

const StaleRecordCase staleRecordCases[] = {
    {"OwnDownloadDirectory", [](UpdateEngineTest& t) { return filled(t.temp("quillcast_temp_4")); },
     true},
    {"OwnDownloadDirectoryWrittenRoundabout",
     [](UpdateEngineTest& t) {
         filled(t.temp("quillcast_temp_4"));
         QDir().mkpath(t.temp("quillcast_temp_9"));
         return t.temp("quillcast_temp_9/../quillcast_temp_4");
     },
     true},
    {"UserDirectory", [](UpdateEngineTest& t) { return filled(t.work("userdata")); }, false},
    {"DownloadNameOutsideTheTemporaryDirectory",
     [](UpdateEngineTest& t) { return filled(t.work("quillcast_temp_4")); }, false},
    {"DownloadNameOneLevelTooDeep",
     [](UpdateEngineTest& t) { return filled(t.temp("x/quillcast_temp_4")); }, false},
    {"NameWithoutNumber", [](UpdateEngineTest& t) { return filled(t.temp("quillcast_temp_x")); },
     false},
    {"LinkWithADownloadName",
     [](UpdateEngineTest& t) {
         filled(t.work("userdata"));
         QFile::link(t.work("userdata"), t.temp("quillcast_temp_4"));
         return t.temp("quillcast_temp_4");
     },
     false},
    {"TheTemporaryDirectoryItself", [](UpdateEngineTest& t) { return filled(t.temp("")); }, false},
};

TEST_P(StaleRecordTest, ClearsOnlyOwnDownloadDirectories)
{
    const QString recordedDir = GetParam().prepare(*this);
    UpdateIniData::modifyIn(sessionIni(), Version - 1, recordedDir, sandbox.installDir(),
                            "client_linux_amd64");
    UpdateIniData::writeGroup(sessionIni(), "update", {{"streams", 3}});
    const QString resolvedDir = QFileInfo(recordedDir).canonicalFilePath();
    const bool wasLink = QFileInfo(recordedDir).isSymLink();

    auto config = configuration();
    EngineDriver driver(config.get());
    ASSERT_TRUE(driver.engine()->initialize());

    EXPECT_EQ(driver.messages,
              QStringList({QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                                   .arg(Version - 1)
                                   .arg(recordedDir),
                           GetParam().removed ? "Ok" : "Failed to remove directory"}));
    if (GetParam().removed) {
        EXPECT_FALSE(QFileInfo::exists(resolvedDir + "/precious.txt"));
        EXPECT_FALSE(QFileInfo::exists(resolvedDir + "/sub"));
    } else {
        EXPECT_EQ(readTestFile(resolvedDir + "/precious.txt"), "keep me\n");
        EXPECT_EQ(readTestFile(resolvedDir + "/sub/.hidden"), "and me\n");
        EXPECT_EQ(QFileInfo(recordedDir).isSymLink(), wasLink);
    }

    // The old file is gone as a whole (its other groups too) and holds the new
    // session only.
    EXPECT_TRUE(UpdateIniData::readGroup(sessionIni(), "update").isEmpty());
    int version = 0;
    QString dir;
    ASSERT_TRUE(UpdateIniData::getFrom(sessionIni(), &version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, Version);
    EXPECT_EQ(dir, config->m_tempDir);
    EXPECT_TRUE(UpdateEngine::isOwnDownloadDirectory(config->m_tempDir));
    EXPECT_TRUE(QDir(config->m_tempDir).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Records, StaleRecordTest, ::testing::ValuesIn(staleRecordCases),
                         [](const ::testing::TestParamInfo<StaleRecordCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UpdateEngineTest, RecordOfTheSameVersionIsContinued)
{
    const QString downloadDir = filled(temp("quillcast_temp_3"));
    const QString otherInstall = work("elsewhere");
    UpdateIniData::modifyIn(sessionIni(), Version, downloadDir, otherInstall, "client_linux_amd64");

    auto config = configuration();
    EngineDriver driver(config.get());
    ASSERT_TRUE(driver.engine()->initialize());
    EXPECT_EQ(driver.messages, QStringList{QStringLiteral("Previous update session for v. 7 found")});
    EXPECT_EQ(config->m_tempDir, downloadDir);
    EXPECT_EQ(config->m_installDir, otherInstall);
    EXPECT_EQ(readTestFile(downloadDir + "/precious.txt"), "keep me\n");
    EXPECT_EQ(sandbox.downloadDirs(), QStringList{downloadDir});
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(driver.engine()->isSessionActive());
}

TEST_F(UpdateEngineTest, RecordWhoseDirectoryIsGoneStartsAFreshSession)
{
    UpdateIniData::modifyIn(sessionIni(), Version - 1, temp("quillcast_temp_8"),
                            sandbox.installDir(), "client_linux_amd64");
    UpdateIniData::writeGroup(sessionIni(), "update", {{"streams", 3}});

    auto config = configuration();
    EngineDriver driver(config.get());
    ASSERT_TRUE(driver.engine()->initialize());
    EXPECT_TRUE(driver.messages.isEmpty()) << driver.log().toStdString();
    EXPECT_EQ(config->m_installDir, sandbox.installDir());
    EXPECT_EQ(sandbox.downloadDirs(), QStringList{temp("quillcast_temp_0")});
    // Not a session to clear: the file was only updated.
    EXPECT_EQ(UpdateIniData::readGroup(sessionIni(), "update").value("streams").toInt(), 3);
}

TEST_F(UpdateEngineTest, NoDownloadDirectoryLeavesTheEngineUninitialised)
{
    ASSERT_TRUE(writeTestFile(work("a-file"), "x"));
    qputenv("TMPDIR", QFile::encodeName(work("a-file")));
    auto config = configuration();
    EngineDriver driver(config.get());
    EXPECT_FALSE(driver.engine()->initialize());
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::PRE_INIT);
    EXPECT_FALSE(driver.engine()->isSessionActive());
    EXPECT_FALSE(QFileInfo::exists(sessionIni()));
}

// Without a release on the server the run fails in its first step; the engine
// then accepts a new run after resetCanceled, which continues the session.
TEST_F(UpdateEngineTest, FailedRunCanBeResetAndStartedAgain)
{
    auto config = configuration();
    EngineDriver driver(config.get());
    QSignalSpy canceled(driver.engine(), &UpdateEngine::updateCanceled);

    // Cancelling before the run has started changes nothing.
    ASSERT_TRUE(driver.engine()->initialize());
    driver.engine()->cancelUpdate();
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::POST_INIT);

    driver.engine()->startUpdate();
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::RUNNING);
    EXPECT_TRUE(driver.engine()->isSessionActive());
    ASSERT_TRUE(canceled.wait(60000) || canceled.count() == 1);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::CANCELED);
    EXPECT_EQ(driver.engine()->mainTask(), nullptr);
    EXPECT_FALSE(driver.hasMessage("User aborted update"));
    driver.engine()->cancelUpdate();
    EXPECT_EQ(canceled.count(), 1);
    const QString downloadDir = config->m_tempDir;
    EXPECT_TRUE(QFileInfo::exists(sessionIni()));

    driver.engine()->resetCanceled();
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::PRE_INIT);
    driver.messages.clear();
    ASSERT_TRUE(driver.engine()->initialize());
    EXPECT_EQ(driver.messages, QStringList{QStringLiteral("Previous update session for v. 7 found")});
    EXPECT_EQ(config->m_tempDir, downloadDir);
}

// The window may go while a download runs (a fatal error ends the program).
TEST_F(UpdateEngineTest, EngineGoesWhileADownloadRuns)
{
    TestHttpServer::Response stalled;
    stalled.body = QByteArray(1000, 'x');
    stalled.stallAfterBytes = 10;
    sandbox.server().setResponse(
            QStringLiteral("/%1/qc3_client_linux_amd64.ini._lzma2_").arg(Version), stalled);
    auto config = configuration();
    auto driver = std::make_unique<EngineDriver>(config.get());
    QEventLoop loop;
    QObject::connect(&sandbox.server(), &TestHttpServer::requestReceived, &loop, &QEventLoop::quit);
    ASSERT_TRUE(driver->engine()->initialize());
    driver->engine()->startUpdate();
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_NE(driver->engine()->mainTask(), nullptr);
    driver.reset();
    QCoreApplication::processEvents();
    sandbox.server().closeAllConnections();
    QCoreApplication::processEvents();
}

TEST_F(UpdateEngineTest, InvalidProxyIsReportedOnceTheOwnerListens)
{
    struct Case
    {
        const char* proxy;
        QStringList fatalErrors;
    };
    const Case cases[] = {
        {"http://[::1", {"'http://[::1' is an invalid proxy specification"}},
        {"http://proxy.example:8080", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        UpdateIniData::writeGroup(sessionIni(), "update", {{"proxy", QString(c.proxy)}});
        auto config = configuration();
        // Connected only after construction, as the window does.
        UpdateEngine engine(config.get());
        QStringList fatalErrors;
        QObject::connect(&engine, &UpdateEngine::fatalError,
                         [&](const QString& text) { fatalErrors << text; });
        QCoreApplication::processEvents();
        EXPECT_EQ(fatalErrors, c.fatalErrors) << c.proxy;
    }
}

TEST_F(UpdateEngineTest, LeftoverCleanupRemovesOnlyTheListedFiles)
{
    const QString dir = work("app");
    const QStringList leftovers = {"libQtCore.so.4", "libQtSql.so.4", "_old_update",
                                   "_old_libQt5Gui.so.5", "_old_libsqlite.so"};
    const QStringList kept = {"update", "libQt5Core.so.5", "_old_other", "libQtCore.so.4.8",
                              "old/_old_update"};
    for (const QString& name : leftovers + kept)
        ASSERT_TRUE(writeTestFile(dir + '/' + name, "x"));

    UpdateEngine::removeQt4Files(dir);
    UpdateEngine::removeOldFiles(dir);

    for (const QString& name : leftovers)
        EXPECT_FALSE(QFileInfo::exists(dir + '/' + name)) << name.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(QFileInfo::exists(dir + '/' + name)) << name.toStdString();
}

} // namespace
