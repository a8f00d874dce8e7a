// The file download tasks: a list of plan entries downloaded into the
// download directory, several at a time, each followed by its digest check.
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "qtprinters.h"
#include "settingschange.h"
#include "testhttpserver.h"
#include "testtasks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <gtest/gtest.h>

namespace {

// Shared by serverPath() and the configured versionNr, so the URLs the task builds line up with
// the paths the server answers.
const int Version = 7;

// Content depends only on the name: byte i is the low byte of qHash(name) + 13*i. The same name in
// two sections therefore gets the same bytes.
QByteArray bytesFor(const QString& name, int size)
{
    QByteArray data(size, Qt::Uninitialized);
    const uint seed = qHash(name);
    for (int i = 0; i < size; ++i)
        data[i] = char((seed + uint(i) * 13) & 0xff);
    return data;
}

// Lowercase hex SHA-512, the form a DownloadEntry carries as its digest.
QString digestOf(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// First argument of each emission as a string, in emission order, so whole message sequences can
// be compared.
QStringList texts(const QSignalSpy& spy)
{
    QStringList result;
    for (const QList<QVariant>& arguments : spy)
        result << arguments.at(0).toString();
    return result;
}

class DownloadFileListTest : public ::testing::Test
{
protected:
    // Base URL ends in "/base/" to match the prefix of serverPath(). The download directory is
    // created here because the tasks save into it.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_root.isValid());
        changeSettings(&m_config, [this](ConfigurationSettings& s) {
            s.downloadBaseUrl = m_server.baseUrl() + QStringLiteral("/base/");
            s.tempDir = m_root.filePath("quillcast_temp_1");
            s.versionNr = Version;
        });
        ASSERT_TRUE(QDir().mkpath(m_config.tempDir()));
    }

    // A plan entry whose file the server serves with the right size and digest.
    DownloadEntry serve(const QString& section, const QString& name, int size,
                        TestHttpServer::Response response = TestHttpServer::Response())
    {
        // Digest and size are taken from the very bytes the server will send, so the entry is
        // correct unless a test changes it afterwards.
        const QByteArray body = bytesFor(name, size);
        response.body = body;
        m_server.setResponse(serverPath(section, name), response);
        DownloadEntry entry;
        entry.section = section;
        entry.name = name;
        entry.digest = digestOf(body);
        entry.size = quint64(size);
        return entry;
    }

    static QString serverPath(const QString& section, const QString& name)
    {
        // The two-argument arg() fills %2 and %3, so section "sec1" and name "top.bin" give
        // "/base/7/sec1/top.bin".
        return QStringLiteral("/base/%1/%2/%3").arg(Version).arg(section, name);
    }

    // Only the name decides the local path; the section is not part of it.
    QString localPath(const QString& name) const { return m_config.tempDir() + "/" + name; }

    static QByteArray fileContent(const QString& path)
    {
        QFile file(path);
        // A missing file reads as empty, so a digest check against it fails instead of throwing.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TestHttpServer m_server;
    QNetworkAccessManager m_manager;
    QTemporaryDir m_root;
    Configuration m_config;
    // The list tasks keep a pointer to this and read its downloads when they execute.
    UpdateLists m_lists;
};

TEST_F(DownloadFileListTest, EmptyListFinishesAtOnce)
{
    // With no entries, execute() finishes synchronously, so the state and signals can be checked
    // without waiting.
    DownloadFileListTaskSpecification task(&m_lists, &m_manager, &m_config);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    EXPECT_EQ(task.state, TASK_FINISHED);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(texts(messages), QStringList({"No downloads needed"}));
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task.getDownloadProgress(&done, &total, &speed, &downloading);
    EXPECT_EQ(total, 0u);
    EXPECT_FALSE(downloading);
}

// Files in nested sub-directories arrive under their names, at most
// streams() at a time, and the reported total is the listed size of all of
// them from the first poll on. The list is read at execution, not before.
TEST_F(DownloadFileListTest, DownloadsEveryFileWithAtMostStreamsAtOnce)
{
    // The fixture is shared by both rounds, so responses and the list are cleared, and the
    // connection count is taken as a baseline. The section name holds the stream count, so the
    // paths of the two rounds never collide.
    for (int streams : {1, 3}) {
        SCOPED_TRACE(streams);
        m_server.clearResponses();
        m_lists.downloads.clear();
        const int connectionsBefore = m_server.connectionCount();
        changeSettings(&m_config, [&](ConfigurationSettings& s) { s.streams = streams; });
        DownloadFileListTaskSpecification task(&m_lists, &m_manager, &m_config);

        // Slow enough answers that the downloads overlap.
        TestHttpServer::Response slow;
        // 2000-byte chunks every 20 ms spread even the 5000-byte file over three chunks, long
        // enough for the downloads to overlap.
        slow.chunkSize = 2000;
        slow.chunkIntervalMs = 20;
        quint64 listed = 0;
        const QStringList names = {"top.bin", "lib/a/one.so", "lib/a/two.so", "lib/b.so",
                                   "share/x/y/z.dat", "last.bin"};
        // Sizes run from 5000 to 10000 in steps of 1000, so listed ends at 45000.
        for (int i = 0; i < names.size(); ++i) {
            m_lists.downloads << serve("sec" + QString::number(streams), names.at(i),
                                       5000 + 1000 * i, slow);
            listed += m_lists.downloads.last().size;
        }

        QSignalSpy messages(&task, &TaskSpecification::message);
        int mostRunning = 0;
        // Sampled on every progress report. mostRunning equal to streams shows the limit is never
        // exceeded and is also reached, since six files exceed either limit.
        auto countRunning = [&] {
            int running = 0;
            for (TaskSpecification* file : task.getSubtasks())
                running += file->state == TASK_RUNNING ? 1 : 0;
            mostRunning = qMax(mostRunning, running);
        };
        QObject::connect(&task, &TaskSpecification::updateProgress, countRunning);

        task.execute();
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task.getDownloadProgress(&done, &total, &speed, &downloading);
        // Polled straight after execute(), before any byte has arrived, so the total must come
        // from the listed sizes.
        EXPECT_EQ(total, listed);
        waitForEnd(task);

        ASSERT_EQ(task.state, TASK_FINISHED) << texts(messages).join("\n").toStdString();
        EXPECT_EQ(mostRunning, streams);
        // Keep-alive connections are reused, so the server never saw more
        // connections than requests in flight at once.
        EXPECT_LE(m_server.connectionCount() - connectionsBefore, streams);
        for (const DownloadEntry& entry : qAsConst(m_lists.downloads)) {
            EXPECT_EQ(digestOf(fileContent(localPath(entry.name))), entry.digest)
                << entry.name.toStdString();
        }
        EXPECT_TRUE(texts(messages).contains("Downloading files"));
        EXPECT_FALSE(texts(messages).join("\n").contains("Signature check failed"));
        // Cleared so the second poll shows the values are filled in again, not left over from the
        // first.
        done = total = speed = 0;
        task.getDownloadProgress(&done, &total, &speed, &downloading);
        EXPECT_EQ(total, listed);
        EXPECT_DOUBLE_EQ(task.weightedProgress, 1.0);
    }
}

// A download that does not match its signed digest fails its file task, so
// nothing ever unpacks or patches unverified bytes.
TEST_F(DownloadFileListTest, WrongDigestFailsTheFile)
{
    // The file is served correctly; only the expected digest is swapped, so the failure comes from
    // the check alone.
    DownloadEntry entry = serve("data", "wrong.bin", 1000);
    entry.digest = digestOf("something else");
    DownloadFileTaskSpecification task(entry, &m_manager, &m_config);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    waitForEnd(task);

    EXPECT_EQ(task.state, TASK_FAILED);
    EXPECT_TRUE(texts(messages).contains(
        QString("Signature check failed for %1").arg(localPath("wrong.bin"))))
        << texts(messages).join("\n").toStdString();
    // The URL path is section/name, without the base URL or the version.
    ASSERT_NE(task.download(), nullptr);
    EXPECT_EQ(task.download()->urlPath(), "data/wrong.bin");
}

// A download that fails for good stops its siblings and starts no more.
TEST_F(DownloadFileListTest, FailedDownloadAbortsTheRunningSiblings)
{
    // With two streams, stalls.bin and missing.bin start together and never.bin waits for a free
    // slot. The 404 set here replaces the good response serve() registered. The stall keeps
    // stalls.bin running until the sibling's failure aborts it.
    changeSettings(&m_config, [&](ConfigurationSettings& s) { s.streams = 2; });
    TestHttpServer::Response stall;
    stall.stallAfterBytes = 100;
    m_lists.downloads << serve("s", "stalls.bin", 1000, stall);
    m_lists.downloads << serve("s", "missing.bin", 1000);
    m_lists.downloads << serve("s", "never.bin", 1000);
    m_server.setResponse(serverPath("s", "missing.bin"), 404, "gone");

    DownloadFileListTaskSpecification task(&m_lists, &m_manager, &m_config);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    waitForEnd(task);

    EXPECT_EQ(task.state, TASK_FAILED);
    const QStringList log = texts(messages);
    EXPECT_TRUE(log.contains("Unable to download s/missing.bin")) << log.join("\n").toStdString();
    EXPECT_TRUE(log.contains("Abort downloading s/stalls.bin")) << log.join("\n").toStdString();
    // No request for never.bin shows that no new download starts after the failure; the aborted
    // file's partial data is removed as well.
    EXPECT_TRUE(m_server.requestsFor(serverPath("s", "never.bin")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(localPath("stalls.bin")));
    EXPECT_FALSE(QFileInfo::exists(localPath("never.bin")));
}

TEST_F(DownloadFileListTest, CancelStopsEveryRunningDownload)
{
    changeSettings(&m_config, [&](ConfigurationSettings& s) { s.streams = 2; });
    TestHttpServer::Response stall;
    stall.stallAfterBytes = 100;
    m_lists.downloads << serve("s", "one.bin", 1000, stall);
    m_lists.downloads << serve("s", "two.bin", 1000, stall);
    m_lists.downloads << serve("s", "three.bin", 1000, stall);

    DownloadFileListTaskSpecification task(&m_lists, &m_manager, &m_config);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    // Two requests mean both slots are busy; cancelling then leaves three.bin unstarted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_server.requests().size() == 2; }, 20000));
    task.cancel();
    waitForEnd(task);

    EXPECT_EQ(task.state, TASK_CANCELED);
    EXPECT_EQ(canceled.count(), 1);
    for (const char* name : {"one.bin", "two.bin", "three.bin"})
        EXPECT_FALSE(QFileInfo::exists(localPath(name))) << name;
    EXPECT_TRUE(m_server.requestsFor(serverPath("s", "three.bin")).isEmpty());
}

// Names from the product ini never lead outside the download directory:
// neither a download nor a directory is made for them.
TEST_F(DownloadFileListTest, NamesLeadingOutsideTheDownloadDirectoryAreRefused)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    // Covers parent steps at the start and in the middle, a bare "..", an absolute path outside
    // the download directory, and the empty name.
    const QStringList unsafe = {"../escape/evil.bin", "lib/../../evil.bin", "..",
                                outside.filePath("abs/evil.bin"), ""};
    for (const QString& name : unsafe) {
        SCOPED_TRACE(name.toStdString());
        const QString refusal =
            QString("Refusing to save %1 outside the download directory").arg(name);

        // A valid entry comes first. The expected messages hold only the refusal and no request
        // ever reaches the server, so the whole list is checked before any download starts.
        m_lists.downloads = {serve("s", "fine/ok.bin", 100)};
        DownloadEntry bad;
        bad.section = "s";
        bad.name = name;
        // No digest is set and no response is served; the entry must be refused before either
        // would matter.
        bad.size = 10;
        m_lists.downloads << bad;
        DownloadFileListTaskSpecification list(&m_lists, &m_manager, &m_config);
        QSignalSpy listMessages(&list, &TaskSpecification::message);
        list.execute();
        EXPECT_EQ(list.state, TASK_FAILED);
        EXPECT_EQ(texts(listMessages), QStringList({refusal}));

        // The single-file task refuses the name by itself too, without relying on the list task's
        // check.
        DownloadFileTaskSpecification file(bad, &m_manager, &m_config);
        QSignalSpy fileMessages(&file, &TaskSpecification::message);
        file.execute();
        EXPECT_EQ(file.state, TASK_FAILED);
        EXPECT_EQ(texts(fileMessages), QStringList({refusal}));
    }
    // Nothing was created beside the download directory or in the other temporary directory.
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath("escape")));
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath("evil.bin")));
    EXPECT_FALSE(QFileInfo::exists(outside.filePath("abs")));
    EXPECT_TRUE(m_server.requests().isEmpty());
}

// Safe names keep their directory part below the download directory.
TEST_F(DownloadFileListTest, SafeNamesAreAccepted)
{
    // Dots count as unsafe only as a whole ".." component; "a..b", "...", "c.." and a leading "./"
    // are accepted.
    for (const char* name : {"a.bin", "dir/a.bin", "a..b/c..", "./x/y.bin", "...", "x/.../y"})
        EXPECT_TRUE(DownloadFileTaskSpecification::isSafeDownloadName(name)) << name;
}

} // namespace
