// The optional log file: marker, name, line format, links in its way, threads.
#include "updatelog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Fixed local start time; fileNameFor turns it into LogName, so every UpdateLog built with it here
// targets the same path, logPath().
const QDateTime StartTime(QDate(2015, 6, 1), QTime(12, 34, 56), Qt::LocalTime);
const char *const LogName = "update__2015-06-01__12_34_56.log";
// Set only by runChild in the child's environment; the UpdateLogChild tests skip themselves unless
// it is present, so they do nothing in an ordinary run.
const char *const ChildEnv = "QC3_TEST_UPDATELOG_CHILD";

// A file that cannot be opened reads as an empty array, so a missing log compares equal to empty
// content instead of failing here.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncate replaces earlier content; a failed open ends only this helper, because a fatal gtest
// assertion returns from the function it is in.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Anchored pattern for one line: a time stamp with milliseconds such as "2015-06-01 12:34:56:007",
// tab, pipe, tab, the level, tab, pipe, tab, the message. The text is escaped so dots, quotes and
// umlauts match literally; only the shape of the time stamp is checked.
QRegularExpression lineFormat(const QString &level, const QString &text)
{
    return QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\\t\\|\\t" + level
                              + "\\t\\|\\t" + QRegularExpression::escape(text) + "$");
}

class UpdateLogTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_temp.isValid()); }

    // The marker is only an entry named qc3_update_log in the base directory; its content does not
    // matter, and MarkerMayBeADirectory shows its kind does not either.
    void createMarker() { writeFile(m_temp.filePath("qc3_update_log"), QByteArray()); }
    QString logDir() const { return m_temp.filePath("quillcast_update_log"); }
    QString logPath() const { return logDir() + "/" + LogName; }

    QTemporaryDir m_temp;
};

TEST_F(UpdateLogTest, FileNameFollowsStartTime)
{
    EXPECT_EQ(UpdateLog::fileNameFor(StartTime), LogName);
}

TEST_F(UpdateLogTest, WithoutMarkerNothingIsCreated)
{
    UpdateLog log(m_temp.path(), StartTime);
    log.write(QtDebugMsg, "hello");
    EXPECT_FALSE(log.loggingEnabled());
    // Not even the log directory may appear: without the marker the base directory stays empty.
    EXPECT_TRUE(QDir(m_temp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(UpdateLogTest, MarkerMayBeADirectory)
{
    ASSERT_TRUE(QDir(m_temp.path()).mkdir("qc3_update_log"));
    UpdateLog log(m_temp.path(), StartTime);
    EXPECT_TRUE(log.loggingEnabled());
    // The log file exists right after construction, before any message is written.
    EXPECT_TRUE(QFileInfo(logPath()).isFile());
}

TEST_F(UpdateLogTest, WritesOneFramedLinePerMessageAndTruncatesAnEarlierRun)
{
    createMarker();
    ASSERT_TRUE(QDir(m_temp.path()).mkdir("quillcast_update_log"));
    // A file of the same name, as a second start within the same second would find, must be
    // emptied, not appended to.
    writeFile(logPath(), "left over from a start in the same second\n");

    {
        UpdateLog log(m_temp.path(), StartTime);
        log.write(QtDebugMsg, "Searching update.ini");
        log.write(QtWarningMsg, "warned");
        log.write(QtCriticalMsg, "critical \"quoted\" äöü");
        log.write(QtInfoMsg, "informational messages are not written");
        // Each line is on disk before the next message arrives.
        EXPECT_TRUE(readFile(logPath()).endsWith("äöü\n"));
    }

    // Splitting on '\n' gives four parts: three written lines and the empty part after the final
    // newline; leftover old content or an Info line would change the count.
    const QStringList lines = QString::fromLocal8Bit(readFile(logPath())).split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lineFormat("Debug", "Searching update.ini").match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lineFormat("Warning", "warned").match(lines[1]).hasMatch()) << lines[1].toStdString();
    EXPECT_TRUE(lineFormat("Critical", "critical \"quoted\" äöü").match(lines[2]).hasMatch())
            << lines[2].toStdString();
    EXPECT_EQ(lines[3], "");
    // Neither read nor write permission for others may be set on the created log.
    EXPECT_EQ(QFileInfo(logPath()).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);
}

TEST_F(UpdateLogTest, LinksInTheWayTurnLoggingOffAndLeaveTheirTargetsAlone)
{
    // A directory outside the base that the prepared links point into; after each case it must
    // still hold only "precious", unchanged.
    QTemporaryDir victim;
    ASSERT_TRUE(victim.isValid());
    const QString victimFile = victim.filePath("precious");
    writeFile(victimFile, "precious content");

    const struct {
        const char *what;
        std::function<void()> prepare;
    } cases[] = {
        {"log directory is a link",
         [&] { ASSERT_TRUE(QFile::link(victim.path(), logDir())); }},
        {"log file is a link",
         [&] {
             ASSERT_TRUE(QDir().mkdir(logDir()));
             ASSERT_TRUE(QFile::link(victimFile, logPath()));
         }},
        {"log file is a dangling link",
         [&] {
             ASSERT_TRUE(QDir().mkdir(logDir()));
             ASSERT_TRUE(QFile::link(victim.filePath("created"), logPath()));
         }},
        {"log file is a hard link",
         [&] {
             ASSERT_TRUE(QDir().mkdir(logDir()));
             ASSERT_EQ(::link(QFile::encodeName(victimFile).constData(),
                              QFile::encodeName(logPath()).constData()), 0);
         }},
        {"log directory is a regular file",
         [&] { writeFile(logDir(), "not a directory"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Reset between cases: QFile::remove on logDir() deletes a link or regular file left by
        // the previous case as itself, so the recursive removal that follows never reaches the
        // victim's directory through a link.
        QFile::remove(logPath());
        QFile::remove(logDir());
        QDir(logDir()).removeRecursively();
        createMarker();
        c.prepare();

        UpdateLog log(m_temp.path(), StartTime);
        log.write(QtDebugMsg, "must not appear anywhere");

        // A null file() shows the log refused to open; the checks below show nothing was written
        // or created through the link either.
        EXPECT_EQ(log.file(), nullptr);
        EXPECT_EQ(readFile(victimFile), "precious content");
        // The dangling-link case points at "created"; this list shows the log did not bring that
        // file into being.
        EXPECT_EQ(QDir(victim.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QStringList{"precious"});
    }
}

TEST_F(UpdateLogTest, DirectoryOfAnotherUserTurnsLoggingOff)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the directory to another user";
    createMarker();
    ASSERT_TRUE(QDir().mkdir(logDir()));
    // Hands the log directory to a different user and group, which needs root, hence the skip
    // above.
    ASSERT_EQ(::chown(QFile::encodeName(logDir()).constData(), 65534, 65534), 0);

    UpdateLog log(m_temp.path(), StartTime);
    log.write(QtDebugMsg, "must not appear");

    EXPECT_EQ(log.file(), nullptr);
    EXPECT_TRUE(QDir(logDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// Each thread sends 300 identical lines, "thread N " plus 200 copies of the letter 'a' + N, so
// thread 2 writes 200 'c's; a line mixing letters or split in two means writes interleaved.
class LineWriter : public QThread
{
public:
    LineWriter(UpdateLog *log, int id) : m_log(log), m_id(id) {}

protected:
    void run() override
    {
        const QString text = QString("thread %1 ").arg(m_id) + QString(200, QChar('a' + m_id));
        for (int i = 0; i < 300; ++i)
            m_log->write(QtDebugMsg, text);
    }

private:
    UpdateLog *m_log;
    int m_id;
};

TEST_F(UpdateLogTest, LinesOfThreadsDoNotInterleave)
{
    createMarker();
    {
        UpdateLog log(m_temp.path(), StartTime);
        std::vector<std::unique_ptr<LineWriter>> writers;
        for (int id = 0; id < 4; ++id) {
            writers.push_back(std::make_unique<LineWriter>(&log, id));
            // All threads are joined before the block closes, so the UpdateLog is destroyed only
            // after the last write.
            writers.back()->start();
        }
        for (auto &writer : writers)
            writer->wait();
    }

    const QStringList lines = QString::fromLocal8Bit(readFile(logPath())).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.size(), 4 * 300);
    // Date and time are checked only by character class: ten characters like "2015-06-01" and
    // twelve like "12:34:56:789".
    const QRegularExpression format(
            "^[-0-9]{10} [0-9:]{12}\\t\\|\\tDebug\\t\\|\\tthread (\\d) ([a-d]{200})$");
    for (const QString &line : lines) {
        const auto match = format.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        // The digit picks the letter: "thread 3 " must be followed by exactly 200 'd's.
        EXPECT_EQ(match.captured(2), QString(200, QChar('a' + match.captured(1).toInt())));
    }
}

// The installed handler, seen from outside: the test runs itself as the
// updater process with its own temporary directory.
QString runChild(const QString &tempDir, const QString &filter)
{
    // The child is this same binary, limited by the gtest filter to one UpdateLogChild test;
    // TMPDIR points at the caller's temporary directory, where the caller places the marker and
    // reads the log.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tempDir);
    environment.insert(ChildEnv, "1");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + filter});
    EXPECT_TRUE(child.waitForFinished(60000));
    return QString::fromLocal8Bit(child.readAllStandardOutput() + child.readAllStandardError());
}

// The child picks its own start time, so the single log file's name is only checked against the
// pattern.
QStringList loggedLines(const QString &tempDir)
{
    const QDir dir(tempDir + "/quillcast_update_log");
    const QStringList files = dir.entryList(QDir::Files);
    EXPECT_EQ(files.size(), 1);
    if (files.isEmpty())
        return QStringList();
    EXPECT_TRUE(QRegularExpression("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$")
                        .match(files.first()).hasMatch());
    return QString::fromLocal8Bit(readFile(dir.filePath(files.first()))).split('\n', Qt::SkipEmptyParts);
}

TEST_F(UpdateLogTest, InstalledHandlerLogsQtMessages)
{
    createMarker();
    runChild(m_temp.path(), "UpdateLogChild.LogsMessages");

    const QStringList lines = loggedLines(m_temp.path());
    ASSERT_EQ(lines.size(), 2);
    // qDebug separates its arguments with spaces and prints the list quoted in parentheses; the
    // expected text is that exact formatting.
    EXPECT_TRUE(lineFormat("Debug", "parseCommandLineOptions (\"update\", \"--clientupdate\") true 5")
                        .match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lineFormat("Warning", "a warning").match(lines[1]).hasMatch()) << lines[1].toStdString();
}

TEST_F(UpdateLogTest, FatalMessageIsOnDiskBeforeTheAbort)
{
    createMarker();
    // qFatal ends the child abnormally; the line is found only if it reached the file before the
    // process stopped.
    runChild(m_temp.path(), "UpdateLogChild.Aborts");

    const QStringList lines = loggedLines(m_temp.path());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lineFormat("Fatal", "giving up").match(lines[0]).hasMatch()) << lines[0].toStdString();
}

TEST_F(UpdateLogTest, InstalledHandlerWithoutMarkerWritesNothing)
{
    runChild(m_temp.path(), "UpdateLogChild.LogsMessages");
    EXPECT_FALSE(QFileInfo::exists(logDir()));
}

// The child side of the tests above; skipped in a normal run.
TEST(UpdateLogChild, LogsMessages)
{
    if (!qEnvironmentVariableIsSet(ChildEnv))
        GTEST_SKIP() << "runs only as child of UpdateLogTest";
    installUpdateLogHandler();
    qDebug() << "parseCommandLineOptions" << QStringList{"update", "--clientupdate"} << true << 5;
    qWarning("a warning");
    // Only two lines are expected from this child, so the info level is filtered by the installed
    // handler too.
    qInfo("not written");
}

TEST(UpdateLogChild, Aborts)
{
    if (!qEnvironmentVariableIsSet(ChildEnv))
        GTEST_SKIP() << "runs only as child of UpdateLogTest";
    installUpdateLogHandler();
    qFatal("giving up");
}

} // namespace
