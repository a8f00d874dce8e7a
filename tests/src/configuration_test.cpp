// Command line, channel selection, version answer and directories of a run.
#include "configuration.h"
#include "installedversion.h"
#include "releaseformat.h"
#include "UpdateMessage.pb.h"
#include "testhttpserver.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv
{
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the fixtures pass
    // string literals. The earlier value, and whether the variable existed at all, are read before
    // it is overwritten. This lets the destructor tell an empty value from an absent variable.
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name), m_saved(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        // Restores the exact earlier state: a variable that was unset before is removed again
        // rather than left with an empty value.
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    QByteArray m_saved;
    bool m_wasSet;
};

// Builds the body the fixture server returns for the version query: a serialized Versions message
// with one channel per map entry, each carrying its number and display string. Because std::map
// iterates in key order, the channels come out sorted by name (alpha, beta, stable), whatever
// order the caller lists them in.
QByteArray versionsAnswer(const std::map<std::string, std::pair<int, std::string>> &channels)
{
    com::quillcast::update::Versions versions;
    versions.set_licenseagreementid(1);
    for (const auto &entry : channels) {
        auto *channel = versions.add_channels();
        channel->set_name(entry.first);
        channel->set_version_number(entry.second.first);
        channel->set_version_string(entry.second.second);
    }
    // The serialized message is binary and may hold zero bytes, so the QByteArray is built from
    // data and size rather than from a C string.
    const std::string bytes = versions.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// Each test gets a fresh temporary root with separate program and configuration directories, and a
// local HTTP server that answers the version query with stable 40, beta 41 and alpha 42. Members
// are constructed in declaration order, so the three ScopedEnv members set the environment before
// m_config exists. They are destroyed in reverse, so m_config goes first and the environment is
// restored afterwards.
class ConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_programDir = m_root.filePath("program");
        m_configDir = m_root.filePath("config");
        ASSERT_TRUE(QDir().mkpath(m_programDir));
        ASSERT_TRUE(QDir().mkpath(m_configDir));
        ASSERT_TRUE(m_server.start());
        // Default answer for every test; a test that needs another answer calls setResponse again
        // before parsing.
        m_server.setResponse("/qc3-client", 200,
                             versionsAnswer({{"stable", {40, "3.40"}}, {"beta", {41, "3.41 beta"}},
                                             {"alpha", {42, "3.42 alpha"}}}));
        m_config.setProgramDir(m_programDir);
    }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    void writeConfigIni(const QByteArray &content) { writeFile(m_configDir + "/update.ini", content); }
    void writeProgramIni(const QByteArray &content) { writeFile(m_programDir + "/update.ini", content); }

    // Parses and, when a query was started, waits for the configuration to
    // accept the server's answer.
    bool parse(const QStringList &arguments)
    {
        QSignalSpy ready(&m_config, &Configuration::ready);
        const bool parsed = m_config.parseCommandLineOptions(arguments);
        if (parsed && !m_config.isReady()) {
            EXPECT_TRUE(ready.wait(20000));
        }
        return parsed;
    }

    // Counts the requests the server recorded for the version path; the server belongs to the
    // fixture, so the count starts at zero in each test.
    int queries() const { return m_server.requestsFor("/qc3-client").size(); }

    QTemporaryDir m_root;
    QString m_programDir;
    QString m_configDir;
    TestHttpServer m_server;
    // Both start empty; ConfiguredTest fills them with real paths, while tests on
    // ConfigurationTest alone keep them empty.
    ScopedEnv m_configEnv{"QC3_CONFIG_DIR", QByteArray()};
    ScopedEnv m_versionEnv{"QC3_VERSION_URL", QByteArray()};
    // The base has no trailing slash; the channel tests expect the configuration to hand it back
    // with one added.
    ScopedEnv m_baseEnv{"QC3_DOWNLOAD_BASE_URL", "http://files.test/base"};
    Configuration m_config;
};

// Points the configuration directory and the version URL at the fixture.
class ConfiguredTest : public ConfigurationTest
{
protected:
    // Runs after the base SetUp, so the server is already started and its base URL is known. These
    // values are undone at teardown by the base's ScopedEnv members, which saved the state from
    // before the fixture.
    void SetUp() override
    {
        ConfigurationTest::SetUp();
        qputenv("QC3_CONFIG_DIR", m_configDir.toUtf8());
        qputenv("QC3_VERSION_URL", (m_server.baseUrl() + "/qc3-client").toUtf8());
    }
};

// Every form here names a version, so the configuration is ready right after parsing, stays on the
// stable channel, and the server is never asked. A "#" as version string gives an empty string,
// and anything after the version string is ignored. The --allow-downgrade and --verify flags are
// picked up wherever they stand.
TEST_F(ConfiguredTest, CommandLineFormsWithVersion)
{
    // Cases that leave verifyAll out get false from the member initializer.
    const struct {
        QStringList arguments;
        int clientUpdate;
        QString clientType;
        int version;
        QString versionString;
        bool allowDowngrade;
        bool verifyAll = false;
    } cases[] = {
        {{"update", "--nouser", "client_linux_amd64", "5", "3.0.5"}, 0, "client_linux_amd64", 5, "3.0.5", false},
        {{"update", "--clientupdate", "client_linux_amd64", "5", "#"}, 1, "client_linux_amd64", 5, "", false},
        {{"update", "--clientupdate", "client_linux_amd64", "6", "3.0.6", "ignored"}, 1, "client_linux_amd64", 6, "3.0.6", false},
        {{"update", "--clientupdate", "other_type", "7"}, 1, "other_type", 7, "", false},
        {{"update", "client_linux_amd64", "8"}, 0, "client_linux_amd64", 8, "", false},
        // The person's choice may stand anywhere; the hand-over puts it last.
        {{"update", "--allow-downgrade", "client_linux_amd64", "8"}, 0, "client_linux_amd64", 8, "", true},
        {{"update", "--clientupdate", "client_linux_amd64", "5", "#", "--allow-downgrade"}, 1, "client_linux_amd64", 5, "", true},
        {{"update", "--verify", "client_linux_amd64", "8"}, 0, "client_linux_amd64", 8, "", false, true},
        {{"update", "--clientupdate", "client_linux_amd64", "5", "#", "--allow-downgrade", "--verify"}, 1, "client_linux_amd64", 5, "", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        // A fresh Configuration per case, so flags from one form cannot carry into the next.
        Configuration config;
        config.setProgramDir(m_programDir);
        ASSERT_TRUE(config.parseCommandLineOptions(c.arguments));
        EXPECT_TRUE(config.isReady());
        EXPECT_EQ(config.clientUpdate(), c.clientUpdate);
        EXPECT_EQ(config.clientType(), c.clientType);
        EXPECT_EQ(config.versionNr(), c.version);
        EXPECT_EQ(config.versionString(), c.versionString);
        EXPECT_EQ(config.allowDowngrade(), c.allowDowngrade);
        EXPECT_EQ(config.verifyAll(), c.verifyAll);
        EXPECT_EQ(config.channel(), Configuration::STABLE);
    }
    // Checked once after the loop: none of the nine parses reached the server.
    EXPECT_EQ(queries(), 0);
}

// Without a version on the command line, the parse returns true but the configuration is not yet
// ready; readiness comes with the server's stable answer (40, "3.40"). The client type falls back
// to update_linux_amd64, or to client_linux_amd64 with --clientupdate, even when a lone type
// follows that flag.
TEST_F(ConfiguredTest, CommandLineFormsWithoutVersionAskTheServer)
{
    const struct {
        QStringList arguments;
        int clientUpdate;
        QString clientType;
    } cases[] = {
        {{"update"}, 0, "update_linux_amd64"},
        {{"update", "a", "b", "c"}, 0, "update_linux_amd64"},
        {{"update", "--clientupdate"}, 1, "client_linux_amd64"},
        {{"update", "--clientupdate", "lonely_type"}, 1, "client_linux_amd64"},
        {{"update", "--nouser"}, 0, "update_linux_amd64"},
    };
    int expectedQueries = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        Configuration config;
        config.setProgramDir(m_programDir);
        QSignalSpy ready(&config, &Configuration::ready);
        ASSERT_TRUE(config.parseCommandLineOptions(c.arguments));
        EXPECT_FALSE(config.isReady());
        ASSERT_TRUE(ready.wait(20000));
        EXPECT_TRUE(config.isReady());
        EXPECT_EQ(config.clientUpdate(), c.clientUpdate);
        EXPECT_EQ(config.clientType(), c.clientType);
        EXPECT_EQ(config.versionNr(), 40);
        EXPECT_EQ(config.versionString(), "3.40");
        // One server serves the whole loop, so each case must add exactly one request: after five
        // cases the count is 5.
        EXPECT_EQ(queries(), ++expectedQueries);
    }
}

// The program shows its window before the version server is asked: a
// deferred parse asks nothing until startVersionQuery(), which asks once.
TEST_F(ConfiguredTest, DeferredVersionQueryWaitsUntilStarted)
{
    Configuration config;
    config.setProgramDir(m_programDir);
    // Must be called before parsing; otherwise the parse itself would start the query.
    config.deferVersionQuery();
    QSignalSpy ready(&config, &Configuration::ready);
    ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
    // The 300 ms wait only shows that nothing arrived in that window; the request count below
    // confirms that nothing was asked.
    EXPECT_FALSE(ready.wait(300));
    EXPECT_EQ(queries(), 0);

    config.startVersionQuery();
    ASSERT_TRUE(ready.wait(20000));
    EXPECT_EQ(config.versionNr(), 40);
    // A second start after the answer was accepted emits no further ready and sends no request,
    // keeping the total at one.
    config.startVersionQuery();
    EXPECT_FALSE(ready.wait(300));
    EXPECT_EQ(queries(), 1);
}

TEST_F(ConfiguredTest, InvalidCommandLineVersionIsFatal)
{
    // Each form names a version that is not a whole number; "5x" shows the whole string must
    // parse, not just a leading digit.
    const QStringList forms[] = {
        {"update", "--clientupdate", "client_linux_amd64", "abc"},
        {"update", "client_linux_amd64", "abc"},
        {"update", "client_linux_amd64", "5x"},
    };
    for (const QStringList &arguments : forms) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        Configuration config;
        config.setProgramDir(m_programDir);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        EXPECT_FALSE(config.parseCommandLineOptions(arguments));
        ASSERT_EQ(fatal.size(), 1);
        // The message quotes the last argument, which in each form is the rejected version, e.g.
        // "Invalid version nr (abc)".
        EXPECT_EQ(fatal.first().first().toString(), "Invalid version nr (" + arguments.last() + ")");
        EXPECT_FALSE(config.isReady());
    }
    // A rejected version ends the parse before any query starts.
    EXPECT_EQ(queries(), 0);
}

TEST_F(ConfiguredTest, ChannelFromUpdateIni)
{
    // Each case writes up to two update.ini files and parses with --clientupdate and no version.
    // Every case therefore queries the server, and the expected version string shows which channel
    // was asked for.
    const struct {
        const char *what;
        QByteArray configIni; // empty: no file
        QByteArray programIni;
        // A lowercase beta=false does not hide Beta=yes, and 0 and FALSE both read as false. An
        // alpha value that is a list or a serialized Qt value is ignored, leaving stable, or beta
        // when beta is also set.
        int channel;
        QString baseUrl;
    } cases[] = {
        {"no update.ini", "", "", Configuration::STABLE, "http://files.test/base/"},
        {"beta key", "[Channel]\nbeta=true\n", "", Configuration::BETA, "http://files.test/base/"},
        {"Beta key when beta is missing", "[Channel]\nBeta=1\n", "", Configuration::BETA, "http://files.test/base/"},
        {"Beta key when beta is false", "[Channel]\nbeta=false\nBeta=yes\n", "", Configuration::BETA, "http://files.test/base/"},
        {"beta written as 0", "[Channel]\nbeta=0\n", "", Configuration::STABLE, "http://files.test/base/"},
        {"beta written as FALSE", "[Channel]\nbeta=FALSE\n", "", Configuration::STABLE, "http://files.test/base/"},
        {"program directory when the configuration directory has none", "",
         "[Channel]\nbeta=true\n", Configuration::BETA, "http://files.test/base/"},
        {"configuration directory without Channel group wins", "[update]\nstreams=2\n",
         "[Channel]\nalpha=http://alpha.test/x\nalphaRevno=3\n", Configuration::STABLE, "http://files.test/base/"},
        {"alpha without revision", "[Channel]\nalpha=http://alpha.test/builds\nbeta=true\n", "",
         Configuration::ALPHA, "http://alpha.test/builds/"},
        {"alpha with invalid revision", "[Channel]\nalpha=http://alpha.test/builds/\nalphaRevno=seven\n", "",
         Configuration::ALPHA, "http://alpha.test/builds/"},
        {"alpha that is a list", "[Channel]\nalpha=http://a, http://b\n", "", Configuration::STABLE,
         "http://files.test/base/"},
        {"alpha that is a serialized Qt value", "[Channel]\nalpha=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\nbeta=1\n",
         "", Configuration::BETA, "http://files.test/base/"},
    };
    // Indexed by the channel value, so the lookup relies on STABLE, BETA and ALPHA converting to
    // 0, 1 and 2. The strings match the fixture's default answer.
    const QString expectedVersion[] = {"3.40", "3.41 beta", "3.42 alpha"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed first so no case sees an ini left by the one before; the
        // configuration directory's file wins even when it lacks a Channel group.
        QFile::remove(m_configDir + "/update.ini");
        QFile::remove(m_programDir + "/update.ini");
        if (!c.configIni.isEmpty())
            writeConfigIni(c.configIni);
        if (!c.programIni.isEmpty())
            writeProgramIni(c.programIni);

        Configuration config;
        config.setProgramDir(m_programDir);
        QSignalSpy ready(&config, &Configuration::ready);
        ASSERT_TRUE(config.parseCommandLineOptions({"update", "--clientupdate"}));
        ASSERT_TRUE(ready.wait(20000));
        EXPECT_EQ(config.channel(), c.channel);
        EXPECT_EQ(config.downloadBaseUrl(), c.baseUrl);
        EXPECT_EQ(config.versionString(), expectedVersion[c.channel]);
    }
}

TEST_F(ConfiguredTest, AlphaRevisionNeedsNoQueryAndWinsOverTheCommandLine)
{
    // alphaRevno 7 supplies the version without asking the server. The configuration is ready
    // right after parsing and holds 7 even when the command line names 9, and an unparsable
    // command-line version raises no fatal error.
    writeConfigIni("[Channel]\nalpha=http://alpha.test/builds\nalphaRevno=7\n");
    const QStringList forms[] = {
        {"update"},
        {"update", "--clientupdate", "client_linux_amd64", "9", "3.0.9"},
        {"update", "client_linux_amd64", "not-a-number"},
    };
    for (const QStringList &arguments : forms) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        Configuration config;
        config.setProgramDir(m_programDir);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        ASSERT_TRUE(config.parseCommandLineOptions(arguments));
        EXPECT_TRUE(config.isReady());
        EXPECT_EQ(config.channel(), Configuration::ALPHA);
        EXPECT_EQ(config.versionNr(), 7);
        EXPECT_EQ(config.downloadBaseUrl(), "http://alpha.test/builds/");
        EXPECT_TRUE(fatal.isEmpty());
    }
    // None of the three forms asked the server.
    EXPECT_EQ(queries(), 0);
}

// Answers that decode but cannot be used end in fatalError and never in ready. A beta setting
// against an answer with only a stable channel gives "no version". A stable version of -3 is
// reported as 4294967293, which is 2^32 − 3, so the number is read as unsigned 32-bit and then
// refused.
TEST_F(ConfiguredTest, UnusableServerAnswersAreFatal)
{
    const struct {
        const char *what;
        QByteArray ini;
        QByteArray answer;
        QString error;
    } cases[] = {
        {"channel missing", "[Channel]\nbeta=true\n", versionsAnswer({{"stable", {40, "3.40"}}}),
         "Update server returned no version"},
        {"negative version", "", versionsAnswer({{"stable", {-3, "3.x"}}}),
         "Update server returned invalid version nr (4294967293)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(m_configDir + "/update.ini");
        if (!c.ini.isEmpty())
            writeConfigIni(c.ini);
        // Replaces the default answer for this case only; the next case sets its own.
        m_server.setResponse("/qc3-client", 200, c.answer);

        Configuration config;
        config.setProgramDir(m_programDir);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QSignalSpy ready(&config, &Configuration::ready);
        ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
        // Waits on fatalError rather than ready, since a refused answer never makes the
        // configuration ready.
        ASSERT_TRUE(fatal.wait(20000));
        EXPECT_EQ(fatal.first().first().toString(), c.error);
        EXPECT_TRUE(ready.isEmpty());
        EXPECT_FALSE(config.isReady());
    }
}

// The installed version recorded beside the program bounds the version
// server's answer (stable 40 here) from below; a record that is missing or
// does not hold a version restricts nothing.
TEST_F(ConfiguredTest, InstalledVersionRecordRefusesAnOlderServerVersion)
{
    const QString record = InstalledVersion::pathIn(m_programDir);
    // Only a record above the server's 40 refuses it: 41 does, and so does " 41 " because
    // surrounding whitespace is tolerated. Every other content leaves the answer in force: 40, 39,
    // empty, non-numeric, negative, too large for an int, binary or overlong.
    const struct {
        const char *what;
        bool present;
        QByteArray content;
        bool refused;
    } cases[] = {
        {"no record", false, "", false},
        {"same version", true, "40\n", false},
        {"older version installed", true, "39", false},
        {"newer version installed", true, "41\n", true},
        {"newer, padded", true, " 41 \n", true},
        {"empty", true, "", false},
        {"not a number", true, "forty-one\n", false},
        {"negative", true, "-41\n", false},
        {"beyond an int", true, "99999999999999999999\n", false},
        {"binary", true, QByteArray("\x00\x01\xff", 3), false},
        {"longer than any record", true, QByteArray(100, '0') + "41", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(record);
        if (c.present)
            writeFile(record, c.content);

        Configuration config;
        config.setProgramDir(m_programDir);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        QSignalSpy ready(&config, &Configuration::ready);
        ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
        // Either signal ends the wait, so one loop covers refused and accepted cases without
        // sitting out the timeout.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fatal.isEmpty() || !ready.isEmpty(); }, 20000));
        if (c.refused) {
            ASSERT_EQ(fatal.size(), 1);
            EXPECT_EQ(fatal.first().first().toString(),
                      "The update server offers version 40, older than the installed version 41. "
                      "Nothing was changed.");
            EXPECT_FALSE(config.isReady());
            // A refused answer leaves the version number at 0 rather than the offered 40.
            EXPECT_EQ(config.versionNr(), 0);
        } else {
            EXPECT_TRUE(fatal.isEmpty());
            EXPECT_TRUE(config.isReady());
            EXPECT_EQ(config.versionNr(), 40);
        }
    }

    // A record that cannot be read at all.
    QFile::remove(record);
    // A directory at the record's path cannot be read as a file, and the answer is still taken, as
    // with a missing record.
    ASSERT_TRUE(QDir().mkpath(record));
    Configuration unreadable;
    unreadable.setProgramDir(m_programDir);
    QSignalSpy ready(&unreadable, &Configuration::ready);
    ASSERT_TRUE(unreadable.parseCommandLineOptions({"update"}));
    ASSERT_TRUE(ready.wait(20000));
    EXPECT_EQ(unreadable.versionNr(), 40);
}

// A version on the command line is not refused before anything is known: the
// plan holds it against the floor once the ini that names it is verified.
TEST_F(ConfiguredTest, CommandLineVersionBelowTheRecordIsTaken)
{
    // The record says 41, yet command-line version 5 is accepted at once without a query.
    writeFile(InstalledVersion::pathIn(m_programDir), "41\n");
    Configuration config;
    config.setProgramDir(m_programDir);
    QSignalSpy fatal(&config, &Configuration::fatalError);
    ASSERT_TRUE(config.parseCommandLineOptions({"update", "--clientupdate", "client_linux_amd64", "5"}));
    EXPECT_TRUE(config.isReady());
    EXPECT_EQ(config.versionNr(), 5);
    // Gives the event loop 50 ms, so a fatal error emitted through a queued signal would still
    // reach the spy.
    QTest::qWait(50);
    EXPECT_TRUE(fatal.isEmpty());
    EXPECT_EQ(queries(), 0);
}

// An empty answer (the query failed) is reported with the reason of the
// failure; showing it and ending the program is the window's part.
TEST_F(ConfiguredTest, EmptyServerAnswerReportsTheQueryFailure)
{
    // A 404 with a body counts as a failed query, not as an answer to decode.
    m_server.setResponse("/qc3-client", 404, "gone");
    QSignalSpy failed(&m_config, &Configuration::versionQueryFailed);
    QSignalSpy fatal(&m_config, &Configuration::fatalError);
    QSignalSpy ready(&m_config, &Configuration::ready);

    ASSERT_TRUE(m_config.parseCommandLineOptions({"update"}));
    ASSERT_TRUE(failed.wait(20000));

    ASSERT_EQ(failed.size(), 1);
    const QString reason = failed.first().first().toString();
    // The reason names the URL that was asked: the server's base URL followed by /qc3-client.
    EXPECT_TRUE(reason.contains(m_server.baseUrl() + "/qc3-client")) << qPrintable(reason);
    // No top-level widget exists, so the configuration opened no message box of its own.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
    EXPECT_TRUE(fatal.isEmpty());
    EXPECT_TRUE(ready.isEmpty());
    EXPECT_FALSE(m_config.isReady());
}

// Runs without ConfiguredTest's setup, so QC3_CONFIG_DIR is set per case here and restored by the
// fixture at teardown. A trailing slash is added when missing and kept when present, and an empty
// value falls back to .qc3client under the home directory.
TEST_F(ConfigurationTest, ConfigDirectory)
{
    const struct {
        QByteArray environment;
        QString expected;
    } cases[] = {
        {"/tmp/cfg", "/tmp/cfg/"},
        {"/tmp/cfg/", "/tmp/cfg/"},
        {"", QDir::homePath() + "/.qc3client/"},
    };
    for (const auto &c : cases) {
        qputenv("QC3_CONFIG_DIR", c.environment);
        EXPECT_EQ(Configuration::getConfigDir(), c.expected) << c.environment.constData();
    }
}

TEST_F(ConfigurationTest, ClientTypeNames)
{
    EXPECT_EQ(clientTypeName(true), "client_linux_amd64");
    EXPECT_EQ(clientTypeName(false), "update_linux_amd64");
}

// Settings come from the [update] group of the program directory's update.ini. Streams falls back
// to 6 when missing, zero, negative, non-numeric or a list. The proxy stays empty for a list or a
// serialized Qt value, yet a rejected proxy does not stop streams=4 from being read.
TEST_F(ConfigurationTest, DownloadSettingsFromProgramDirectory)
{
    const struct {
        QByteArray ini; // empty: no file
        QString proxy;
        int streams;
    } cases[] = {
        {"", "", 6},
        {"[update]\nproxy=http://proxy.test:8080\nstreams=3\n", "http://proxy.test:8080", 3},
        {"[update]\nstreams=0\n", "", 6},
        {"[update]\nstreams=-2\n", "", 6},
        {"[update]\nstreams=many\n", "", 6},
        {"[update]\nproxy=a, b\nstreams=2, 3\n", "", 6},
        {"[update]\nproxy=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\nstreams=4\n", "", 4},
        {"[other]\nstreams=3\n", "", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini.constData());
        QFile::remove(m_programDir + "/update.ini");
        if (!c.ini.isEmpty())
            writeProgramIni(c.ini);
        // The same m_config is read again and again; streams=0 after streams=3 giving 6 shows that
        // each read replaces earlier values instead of keeping them.
        m_config.readUpdateIniSettings();
        EXPECT_EQ(m_config.proxy(), c.proxy);
        EXPECT_EQ(m_config.streams(), c.streams);
    }
}

// m_temp is constructed before m_tmpEnv and before SetUp changes TMPDIR, so it lives in the
// original temporary directory. m_tmpEnv records TMPDIR as it stood; being destroyed before
// m_temp, it restores TMPDIR before that directory is removed.
class TempDirTest : public ConfigurationTest
{
protected:
    void SetUp() override
    {
        ConfigurationTest::SetUp();
        ASSERT_TRUE(m_temp.isValid());
        // From here on the configuration sees m_temp as the system temporary directory.
        qputenv("TMPDIR", m_temp.path().toUtf8());
    }

    QTemporaryDir m_temp;
    ScopedEnv m_tmpEnv{"TMPDIR", qgetenv("TMPDIR")};
};

// Another user can create any name in the shared temporary directory: taken
// names, links and even every name of the old numbered scheme neither stop a
// run nor make it use their directory.
TEST_F(TempDirTest, MakesAFreshPrivateDirectoryWhateverNamesAreTaken)
{
    // Takes the numbered names 0 to 999 and adds a symbolic link pointing outside m_temp. A scheme
    // that reused a taken name or followed the link would be caught by the checks below.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(QDir(m_temp.path()).mkdir(QString("quillcast_temp_%1").arg(i)));
    const QString foreign = m_root.filePath("foreign");
    ASSERT_TRUE(QDir().mkpath(foreign));
    ASSERT_TRUE(QFile::link(foreign, m_temp.filePath("quillcast_temp_link")));
    // Snapshot of every name present before the run, links included, to prove the chosen name is
    // new.
    const QStringList before = QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::System
                                                             | QDir::NoDotAndDotDot);

    // Empty arguments mean no previous session, so a new temporary directory is made and the
    // install directory defaults to the program directory.
    ASSERT_TRUE(m_config.initalizeStart(QString(), QString()));

    const QFileInfo created(m_config.tempDir());
    EXPECT_EQ(created.absolutePath(), m_temp.path());
    EXPECT_FALSE(before.contains(created.fileName()));
    EXPECT_TRUE(created.fileName().startsWith("quillcast_temp_"));
    EXPECT_TRUE(created.isDir());
    EXPECT_FALSE(created.isSymLink());
    // Only the owner may read, write and enter the directory; group and others get nothing.
    EXPECT_EQ(created.permissions(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                      | QFile::WriteUser | QFile::ExeUser);
    // Nothing was written through the link into the foreign directory.
    EXPECT_TRUE(QDir(foreign).isEmpty());
    EXPECT_EQ(m_config.installDir(), m_programDir);
}

TEST_F(TempDirTest, UnwritableTemporaryDirectoryIsFatal)
{
    const QString file = m_root.filePath("a-file");
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // TMPDIR now names a regular file, so no directory can be created under it.
    qputenv("TMPDIR", QFile::encodeName(file));
    QSignalSpy fatal(&m_config, &Configuration::fatalError);

    EXPECT_FALSE(m_config.initalizeStart(QString(), QString()));

    ASSERT_EQ(fatal.size(), 1);
    EXPECT_EQ(fatal.first().first().toString(), "Unable to create temp directory.");
    // On failure no path is kept.
    EXPECT_TRUE(m_config.tempDir().isEmpty());
}

TEST_F(TempDirTest, PreviousSessionDirectoriesAreTakenAsGiven)
{
    // Non-empty arguments come from a previous session and are taken verbatim, neither checked nor
    // created.
    ASSERT_TRUE(m_config.initalizeStart("/var/tmp/quillcast_temp_5", "/opt/qc3"));
    EXPECT_EQ(m_config.tempDir(), "/var/tmp/quillcast_temp_5");
    EXPECT_EQ(m_config.installDir(), "/opt/qc3");
    // Nothing was created in the temporary directory.
    EXPECT_TRUE(QDir(m_temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

} // namespace
