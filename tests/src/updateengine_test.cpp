// The engine on its own: what initialize() makes of a session record left by
// an earlier process, the run's state machine, the proxy check and the
// start-up clean-up of leftover files.
#include "configuration.h"
#include "enginedriver.h"
#include "installjournal.h"
#include "maintaskspecification.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "workerpool.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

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

// A directory as DownloadDirectory::create makes it: private to this user.
QString privateDir(const QString& dir, mode_t mode = 0700)
{
    QDir().mkpath(QFileInfo(dir).absolutePath());
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    filled(dir);
    ::chmod(QFile::encodeName(dir).constData(), mode);
    return dir;
}

const StaleRecordCase staleRecordCases[] = {
    {"OwnDownloadDirectory", [](UpdateEngineTest& t) { return privateDir(t.temp("quillcast_temp_4")); },
     true},
    {"OwnDownloadDirectoryWithRandomName",
     [](UpdateEngineTest& t) { return privateDir(t.temp("quillcast_temp_Xy9k2Q")); }, true},
    {"OwnDownloadDirectoryWrittenRoundabout",
     [](UpdateEngineTest& t) {
         privateDir(t.temp("quillcast_temp_4"));
         QDir().mkpath(t.temp("quillcast_temp_9"));
         return t.temp("quillcast_temp_9/../quillcast_temp_4");
     },
     true},
    {"UserDirectory", [](UpdateEngineTest& t) { return privateDir(t.work("userdata")); }, false},
    {"DownloadNameOutsideTheTemporaryDirectory",
     [](UpdateEngineTest& t) { return privateDir(t.work("quillcast_temp_4")); }, false},
    {"DownloadNameOneLevelTooDeep",
     [](UpdateEngineTest& t) { return privateDir(t.temp("x/quillcast_temp_4")); }, false},
    {"NameWithOtherCharacters",
     [](UpdateEngineTest& t) { return privateDir(t.temp("quillcast_temp_x.y")); }, false},
    {"OpenToOthers",
     [](UpdateEngineTest& t) { return privateDir(t.temp("quillcast_temp_4"), 0777); }, false},
    {"ReadableByOthers",
     [](UpdateEngineTest& t) { return privateDir(t.temp("quillcast_temp_4"), 0755); }, false},
    {"LinkWithADownloadName",
     [](UpdateEngineTest& t) {
         privateDir(t.work("userdata"));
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

    // The old record is replaced by the new session; the user's settings in
    // the same file stay.
    EXPECT_EQ(UpdateIniData::readGroup(sessionIni(), "update").value("streams").toInt(), 3);
    int version = 0;
    QString dir;
    ASSERT_TRUE(UpdateIniData::getFrom(sessionIni(), &version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, Version);
    EXPECT_EQ(dir, config->tempDir());
    EXPECT_TRUE(UpdateEngine::isOwnDownloadDirectory(config->tempDir()));
    EXPECT_TRUE(QDir(config->tempDir()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Records, StaleRecordTest, ::testing::ValuesIn(staleRecordCases),
                         [](const ::testing::TestParamInfo<StaleRecordCase>& info) {
                             return std::string(info.param.name);
                         });

// A run of another version was killed while it installed, and its journal
// cannot be undone now: a directory stands where the old file must go back.
// The journal is all that says how to make the installation whole, so the
// new run stops and keeps the directory; once the cause is gone, the next
// start undoes the installation and goes on.
TEST_F(UpdateEngineTest, UnrecoverableJournalOfAnotherVersionIsKept)
{
    const QString recordedDir = privateDir(temp("quillcast_temp_4"));
    const QString installed = sandbox.installDir() + "/changed.txt";
    ASSERT_TRUE(writeTestFile(installed, "old content"));
    {
        InstallJournal journal;
        ASSERT_TRUE(journal.begin(recordedDir, sandbox.installDir(), {}, {"changed.txt"}))
                << journal.error().toStdString();
        const QString backup = journal.backupPathOf("changed.txt");
        ASSERT_EQ(::link(QFile::encodeName(installed).constData(),
                         QFile::encodeName(backup).constData()), 0);
        journal.close();
    }
    ASSERT_TRUE(QFile::remove(installed));
    ASSERT_TRUE(QDir().mkpath(installed + "/blocker"));
    UpdateIniData::modifyIn(sessionIni(), Version - 1, recordedDir, sandbox.installDir(),
                            "client_linux_amd64");

    {
        auto config = configuration();
        EngineDriver driver(config.get());
        EXPECT_FALSE(driver.engine()->initialize());
        ASSERT_EQ(driver.fatalErrors.size(), 1) << driver.log().toStdString();
        const QString text = driver.fatalErrors.value(0);
        EXPECT_TRUE(text.startsWith(
                QStringLiteral("An interrupted installation in %1 could not be completed or "
                               "undone").arg(recordedDir)))
                << text.toStdString();
        EXPECT_TRUE(text.contains("update --verify")) << text.toStdString();
        EXPECT_EQ(driver.engine()->state(), UpdateEngine::PRE_INIT);
    }
    EXPECT_TRUE(QFileInfo::exists(InstallJournal::pathIn(recordedDir)));
    EXPECT_EQ(readTestFile(recordedDir + "/precious.txt"), "keep me\n");
    EXPECT_EQ(sandbox.downloadDirs(), QStringList{recordedDir});
    int version = 0;
    QString dir;
    ASSERT_TRUE(UpdateIniData::getFrom(sessionIni(), &version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, Version - 1);
    EXPECT_EQ(dir, recordedDir);

    ASSERT_TRUE(QDir(installed).removeRecursively());
    auto config = configuration();
    EngineDriver driver(config.get());
    ASSERT_TRUE(driver.engine()->initialize()) << driver.log().toStdString();
    EXPECT_TRUE(driver.fatalErrors.isEmpty());
    EXPECT_EQ(readTestFile(installed), "old content");
    EXPECT_FALSE(QFileInfo::exists(recordedDir));
}

TEST_F(UpdateEngineTest, RecordOfTheSameVersionIsContinued)
{
    const QString downloadDir = privateDir(temp("quillcast_temp_3"));
    const QString otherInstall = work("elsewhere");
    UpdateIniData::modifyIn(sessionIni(), Version, downloadDir, otherInstall, "client_linux_amd64");

    auto config = configuration();
    EngineDriver driver(config.get());
    ASSERT_TRUE(driver.engine()->initialize());
    EXPECT_EQ(driver.messages, QStringList{QStringLiteral("Previous update session for v. 7 found")});
    EXPECT_EQ(config->tempDir(), downloadDir);
    EXPECT_EQ(config->installDir(), otherInstall);
    EXPECT_EQ(readTestFile(downloadDir + "/precious.txt"), "keep me\n");
    EXPECT_EQ(sandbox.downloadDirs(), QStringList{downloadDir});
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(driver.engine()->isSessionActive());
}

// The recorded directory vanished (a reboot, a tmp cleaner) and someone else
// made one of that name, waiting for the new updater to be written there. Its
// contents are neither used nor deleted, and the run goes on in a new private
// directory.
TEST_F(UpdateEngineTest, RecordOfTheSameVersionInAnUnsafeDirectoryStartsAFreshSession)
{
    struct Case
    {
        const char* name;
        std::function<QString()> prepare; // empty path: case not possible here
    };
    const Case cases[] = {
        {"OpenToEveryone", [this] { return privateDir(temp("quillcast_temp_3"), 0777); }},
        {"GroupWritable", [this] { return privateDir(temp("quillcast_temp_3"), 0770); }},
        {"LinkToAPrivateDirectory",
         [this] {
             privateDir(work("elsewhere"));
             QFile::link(work("elsewhere"), temp("quillcast_temp_3"));
             return temp("quillcast_temp_3");
         }},
        {"PlainFile",
         [this] {
             writeTestFile(temp("quillcast_temp_3"), "keep me\n");
             return temp("quillcast_temp_3");
         }},
        {"OwnedByAnotherUser",
         [this] {
             // Only root can give a directory away; "nobody" plays the other user.
             if (::geteuid() != 0)
                 return QString();
             const QString dir = privateDir(temp("quillcast_temp_3"));
             for (const QString& path : {dir, dir + "/precious.txt", dir + "/sub",
                                         dir + "/sub/.hidden"})
                 ::lchown(QFile::encodeName(path).constData(), 65534, 65534);
             return dir;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(sandbox.tempDir()).removeRecursively();
        QDir().mkpath(sandbox.tempDir());
        QFile::remove(sessionIni());
        const QString recorded = c.prepare();
        if (recorded.isEmpty())
            continue;
        const QByteArray before = QFileInfo(recorded).isDir()
                ? readTestFile(recorded + "/precious.txt")
                : readTestFile(recorded);
        UpdateIniData::modifyIn(sessionIni(), Version, recorded, sandbox.installDir(),
                                "client_linux_amd64");

        auto config = configuration();
        EngineDriver driver(config.get());
        ASSERT_TRUE(driver.engine()->initialize());

        ASSERT_EQ(driver.messages.size(), 1);
        EXPECT_TRUE(driver.messages.first().startsWith(
                QStringLiteral("Previous update session directory %1 is not safe").arg(recorded)))
                << driver.messages.first().toStdString();
        EXPECT_NE(config->tempDir(), recorded);
        EXPECT_TRUE(UpdateEngine::isOwnDownloadDirectory(config->tempDir()));
        EXPECT_TRUE(QDir(config->tempDir()).isEmpty());
        QString dir;
        ASSERT_TRUE(UpdateIniData::getFrom(sessionIni(), nullptr, nullptr, &dir, nullptr));
        EXPECT_EQ(dir, config->tempDir());
        const QByteArray after = QFileInfo(recorded).isDir()
                ? readTestFile(recorded + "/precious.txt")
                : readTestFile(recorded);
        EXPECT_EQ(after, before);
        EXPECT_EQ(before, "keep me\n");
    }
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
    EXPECT_EQ(config->installDir(), sandbox.installDir());
    ASSERT_EQ(sandbox.downloadDirs().size(), 1);
    EXPECT_EQ(sandbox.downloadDirs().first(), config->tempDir());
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
    const QString downloadDir = config->tempDir();
    EXPECT_TRUE(QFileInfo::exists(sessionIni()));

    driver.engine()->resetCanceled();
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::PRE_INIT);
    driver.messages.clear();
    ASSERT_TRUE(driver.engine()->initialize());
    EXPECT_EQ(driver.messages, QStringList{QStringLiteral("Previous update session for v. 7 found")});
    EXPECT_EQ(config->tempDir(), downloadDir);
}

// The run's workers go to a pool the engine owns, so that waiting for them
// never waits for other work of the process, and the engine outlives them.
TEST_F(UpdateEngineTest, RunWorksOnThePoolOfItsEngine)
{
    auto config = configuration();
    EngineDriver driver(config.get());
    QSignalSpy canceled(driver.engine(), &UpdateEngine::updateCanceled);
    ASSERT_TRUE(driver.engine()->initialize());
    driver.engine()->startUpdate();
    ASSERT_NE(driver.engine()->mainTask(), nullptr);

    QThreadPool* pool = WorkerPool::of(driver.engine()->mainTask());
    EXPECT_NE(pool, QThreadPool::globalInstance());
    EXPECT_EQ(pool->parent(), driver.engine());
    ASSERT_TRUE(canceled.wait(60000) || canceled.count() == 1);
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
        // The proxy the downloads then use; empty for none.
        const char* proxyHost;
    };
    const Case cases[] = {
        {"http://[::1", {"'http://[::1' is an invalid proxy specification"}, ""},
        {"http://proxy.example:8080", {}, "proxy.example"},
        {"", {}, ""},
    };
    // The window sets the network up once it is shown; a run started before
    // that (a window never painted) does it itself.
    const std::function<void(UpdateEngine&)> startNetwork[] = {
        [](UpdateEngine& engine) {
            engine.setUpNetwork();
            engine.setUpNetwork();
        },
        [](UpdateEngine& engine) { EXPECT_TRUE(engine.initialize()); },
    };
    for (const Case& c : cases) {
        for (const auto& start : startNetwork) {
            UpdateIniData::writeGroup(sessionIni(), "update", {{"proxy", QString(c.proxy)}});
            auto config = configuration();
            // Connected only after construction, as the window does.
            UpdateEngine engine(config.get());
            QStringList fatalErrors;
            QObject::connect(&engine, &UpdateEngine::fatalError,
                             [&](const QString& text) { fatalErrors << text; });
            EXPECT_EQ(engine.networkAccessManager(), nullptr);
            start(engine);
            QCoreApplication::processEvents();
            EXPECT_EQ(fatalErrors, c.fatalErrors) << c.proxy;
            ASSERT_NE(engine.networkAccessManager(), nullptr);
            EXPECT_EQ(engine.networkAccessManager()->proxy().hostName(), QString(c.proxyHost))
                    << c.proxy;
        }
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
