// The HTTP download task against the test HTTP server: saved content and
// counters, retries on bad statuses, the stall time-out, the size bound,
// cancellation and refused target paths.
#include "downloadtaskspecification.h"
#include "fileserver.h"
#include "partialdownload.h"
#include "peakmemory.h"
#include "qtprinters.h"
#include "testhttpserver.h"
#include "testtasks.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

const int Version = 42;

QByteArray patternBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

QStringList texts(const QSignalSpy& spy)
{
    QStringList result;
    for (const QList<QVariant>& arguments : spy)
        result << arguments.at(0).toString();
    return result;
}

struct Poll {
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
};

// One poll as the engine makes it once a second: read, then end the poll.
Poll poll(TaskSpecification& task)
{
    Poll p;
    task.getDownloadProgress(&p.done, &p.total, &p.speed, &p.downloading);
    task.endPoll();
    return p;
}

class DownloadTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_dir.isValid());
    }

    // Server path of a URL path of the test version.
    static QString serverPath(const QString& urlPath)
    {
        return QStringLiteral("/files/%1/%2").arg(Version).arg(urlPath);
    }

    std::unique_ptr<DownloadTaskSpecification> makeTask(const QString& urlPath,
                                                        qint64 expectedSize,
                                                        const QString& localName = "out.bin")
    {
        auto task = std::make_unique<DownloadTaskSpecification>(
            &m_manager, FileServer(m_server.baseUrl() + QStringLiteral("/files/")), urlPath,
            Version, m_dir.filePath(localName), expectedSize);
        m_messages.reset(new QSignalSpy(task.get(), &TaskSpecification::message));
        m_errors.reset(new QSignalSpy(task.get(), &TaskSpecification::error));
        return task;
    }

    static QByteArray fileContent(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TestHttpServer m_server;
    QNetworkAccessManager m_manager;
    QTemporaryDir m_dir;
    std::unique_ptr<QSignalSpy> m_messages;
    std::unique_ptr<QSignalSpy> m_errors;
};

// The saved bytes and the counters, with and without a size from the product
// ini or from the server's Content-Length.
TEST_F(DownloadTaskTest, SavesTheBodyAndReportsItsCounters)
{
    struct Case {
        const char* name;
        qint64 expectedSize;
        bool sendContentLength;
        quint64 reportedTotal;
    };
    const int size = 10000; // several read chunks
    const Case cases[] = {
        {"size from the product ini", size, true, size},
        {"size from Content-Length", -1, true, size},
        {"no size at all", -1, false, 0},
    };
    const QByteArray body = patternBytes(size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer::Response response;
        response.body = body;
        response.sendContentLength = c.sendContentLength;
        m_server.setResponse(serverPath("sec/data.bin"), response);

        auto task = makeTask("sec/data.bin", c.expectedSize);
        QSignalSpy finished(task.get(), &TaskSpecification::finished);
        task->execute();
        EXPECT_EQ(task->state, TASK_RUNNING);
        waitForEnd(*task);

        ASSERT_EQ(task->state, TASK_FINISHED);
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(fileContent(task->fileName()), body);
        EXPECT_EQ(texts(*m_messages),
                  QStringList({"Downloading sec/data.bin", "Downloading sec/data.bin finished"}));
        EXPECT_TRUE(m_errors->isEmpty());
        EXPECT_DOUBLE_EQ(task->weightedProgress, 1.0);

        const Poll first = poll(*task);
        EXPECT_EQ(first.done, quint64(size));
        EXPECT_EQ(first.total, c.reportedTotal);
        EXPECT_EQ(first.speed, quint64(size));
        EXPECT_FALSE(first.downloading);
        const Poll second = poll(*task);
        EXPECT_EQ(second.done, quint64(size));
        EXPECT_EQ(second.speed, 0u);
        EXPECT_FALSE(second.downloading);
    }
    const auto requests = m_server.requestsFor(serverPath("sec/data.bin"));
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.first().method, "GET");
}

// Every status but 200 fails the attempt, redirects included; the fifth
// failed attempt fails the task and leaves no file behind.
TEST_F(DownloadTaskTest, RetriesBadStatusesUpToFiveAttempts)
{
    TestHttpServer::Response notFound;
    notFound.status = 404;
    notFound.body = "missing";
    TestHttpServer::Response redirect;
    redirect.status = 301;
    redirect.headers = {{"Location", m_server.baseUrl().toUtf8() + "/elsewhere"}};
    TestHttpServer::Response ok;
    ok.body = "payload";
    m_server.setResponse("/elsewhere", ok);

    struct Case {
        const char* name;
        QList<TestHttpServer::Response> responses;
        int endState;
        QStringList messages;
    };
    const QString returned404 = "p.bin returned 404";
    const Case cases[] = {
        {"404, then the file", {notFound, ok}, TASK_FINISHED,
         {"Downloading p.bin", returned404, "Downloading p.bin finished"}},
        {"four 404s, then the file", {notFound, notFound, notFound, notFound, ok}, TASK_FINISHED,
         {"Downloading p.bin", returned404, returned404, returned404, returned404,
          "Downloading p.bin finished"}},
        {"five 404s", {notFound}, TASK_FAILED,
         {"Downloading p.bin", returned404, returned404, returned404, returned404, returned404,
          "Unable to download p.bin"}},
        {"five redirects", {redirect}, TASK_FAILED,
         {"Downloading p.bin", "p.bin returned 301", "p.bin returned 301", "p.bin returned 301",
          "p.bin returned 301", "p.bin returned 301", "Unable to download p.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setResponses(serverPath("p.bin"), c.responses);
        m_server.clearRequests();
        auto task = makeTask("p.bin", -1);
        QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
        task->execute();
        waitForEnd(*task);

        EXPECT_EQ(task->state, c.endState);
        EXPECT_EQ(texts(*m_messages), c.messages);
        EXPECT_TRUE(m_errors->isEmpty());
        EXPECT_TRUE(m_server.requestsFor("/elsewhere").isEmpty());
        if (c.endState == TASK_FINISHED) {
            EXPECT_EQ(fileContent(task->fileName()), QByteArray("payload"));
        } else {
            EXPECT_EQ(canceled.count(), 1);
            EXPECT_FALSE(QFileInfo::exists(task->fileName()));
            EXPECT_DOUBLE_EQ(task->weightedProgress, 0.0);
        }
    }
}

// A transfer that stops delivering data times out on the 16th poll without
// data; the next attempt starts from byte 0 with the partial file dropped.
TEST_F(DownloadTaskTest, StalledTransferTimesOutAndStartsAgain)
{
    const QByteArray body = patternBytes(4096);
    TestHttpServer::Response stalled;
    stalled.body = body;
    stalled.stallAfterBytes = 1024;
    TestHttpServer::Response complete;
    complete.body = body;
    m_server.setResponses(serverPath("slow.bin"), {stalled, complete});

    auto task = makeTask("slow.bin", 4096);
    QSignalSpy progress(task.get(), &TaskSpecification::updateProgress);
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->weightedProgress > 0.0; }, 20000));
    EXPECT_DOUBLE_EQ(task->weightedProgress, 0.25);

    for (int i = 0; i < DownloadTaskSpecification::StallLimit; ++i) {
        const Poll p = poll(*task);
        EXPECT_TRUE(p.downloading) << "poll " << i + 1;
    }
    EXPECT_EQ(texts(*m_messages), QStringList({"Downloading slow.bin"}));
    progress.clear();

    const Poll timedOut = poll(*task);
    EXPECT_FALSE(timedOut.downloading);
    EXPECT_EQ(timedOut.done, 1024u);
    EXPECT_EQ(texts(*m_messages), QStringList({"Downloading slow.bin", "file slow.bin timed out"}));
    // Dropped at once: progress back to 0, the new attempt's file empty.
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.first().at(0).toDouble(), 0.0);
    EXPECT_EQ(task->state, TASK_RUNNING);
    EXPECT_EQ(QFileInfo(task->fileName()).size(), 0);
    EXPECT_EQ(poll(*task).done, 0u);

    waitForEnd(*task);
    ASSERT_EQ(task->state, TASK_FINISHED);
    EXPECT_EQ(fileContent(task->fileName()), body);
    EXPECT_EQ(m_server.requestsFor(serverPath("slow.bin")).size(), 2);
}

// Bytes beyond the size the product ini gives fail the attempt as soon as
// they arrive: a server that keeps sending cannot fill the disk.
TEST_F(DownloadTaskTest, BodyLargerThanTheListedSizeFailsTheAttempt)
{
    const QByteArray right = patternBytes(3000);
    TestHttpServer::Response endless;
    endless.body = right + patternBytes(20000);
    // All of it, but without a length and with the connection left open: to
    // the client the body never ends.
    endless.sendContentLength = false;
    endless.stallAfterBytes = endless.body.size();
    TestHttpServer::Response longer;
    longer.body = right + "x";
    TestHttpServer::Response exact;
    exact.body = right;

    const QString tooMuch = "big.bin sent more than the expected 3000 bytes";
    struct Case {
        const char* name;
        QList<TestHttpServer::Response> responses;
        int endState;
        QStringList messages;
    };
    const Case cases[] = {
        {"one byte too many, then the file", {longer, exact}, TASK_FINISHED,
         {"Downloading big.bin", tooMuch, "Downloading big.bin finished"}},
        {"a server that does not stop", {endless}, TASK_FAILED,
         {"Downloading big.bin", tooMuch, tooMuch, tooMuch, tooMuch, tooMuch,
          "Unable to download big.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setResponses(serverPath("big.bin"), c.responses);
        auto task = makeTask("big.bin", right.size());
        // Checked whenever the task reports: it never accepts more than the
        // listed size.
        quint64 largest = 0;
        QObject::connect(task.get(), &TaskSpecification::updateProgress,
                         [&] { largest = qMax(largest, poll(*task).done); });
        task->execute();
        waitForEnd(*task);

        EXPECT_EQ(task->state, c.endState);
        EXPECT_EQ(texts(*m_messages), c.messages);
        EXPECT_LE(largest, quint64(right.size()));
        if (c.endState == TASK_FINISHED)
            EXPECT_EQ(fileContent(task->fileName()), right);
        else
            EXPECT_FALSE(QFileInfo::exists(task->fileName()));
    }
}

TEST_F(DownloadTaskTest, CancelStopsTheTransferAndDropsThePartialFile)
{
    TestHttpServer::Response stalled;
    stalled.body = patternBytes(8192);
    stalled.stallAfterBytes = 2048;
    m_server.setResponse(serverPath("c.bin"), stalled);

    auto task = makeTask("c.bin", 8192);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);

    // Before execute() a cancel is only a request.
    task->cancel();
    EXPECT_TRUE(task->cancelRequested);
    EXPECT_EQ(task->state, TASK_IDLE);
    EXPECT_TRUE(canceled.isEmpty());
    task->reset();

    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return poll(*task).done == 2048; }, 20000));
    task->cancel();
    EXPECT_EQ(task->state, TASK_CANCELED);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_FALSE(QFileInfo::exists(task->fileName()));
    EXPECT_EQ(texts(*m_messages), QStringList({"Downloading c.bin"}));

    // Nothing is left running that a later poll could time out or restart.
    for (int i = 0; i <= DownloadTaskSpecification::StallLimit; ++i)
        EXPECT_FALSE(poll(*task).downloading);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_server.requestsFor(serverPath("c.bin")).size(), 1);
}

// A server that sends more than the cap, announced or not, is cut off as the
// body streams: a gigabyte offered costs neither memory nor disk, and the task
// fails without asking again.
TEST_F(DownloadTaskTest, MaximumSizeCutsOffLargerBodiesAsTheyStream)
{
    const qint64 cap = 100000;
    const qint64 offered = qint64(1) << 30;
    TestHttpServer::Response exact;
    exact.body = patternBytes(int(cap));
    TestHttpServer::Response announced;
    announced.generatedBodySize = offered;
    TestHttpServer::Response unannounced = announced;
    unannounced.sendContentLength = false;
    TestHttpServer::Response oneMore;
    oneMore.body = patternBytes(int(cap) + 1);
    oneMore.sendContentLength = false;

    const QStringList refused = {"Downloading big.bin",
                                 "big.bin is larger than the limit of 100000 bytes",
                                 "Unable to download big.bin"};
    struct Case {
        const char* name;
        TestHttpServer::Response response;
        int endState;
        QStringList messages;
    };
    const Case cases[] = {
        {"exactly the cap", exact, TASK_FINISHED,
         {"Downloading big.bin", "Downloading big.bin finished"}},
        {"a gigabyte announced", announced, TASK_FAILED, refused},
        {"a gigabyte without a length", unannounced, TASK_FAILED, refused},
        {"one byte over, without a length", oneMore, TASK_FAILED, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setResponse(serverPath("big.bin"), c.response);
        m_server.clearRequests();
        const qint64 sentBefore = m_server.bytesSent();
        const qint64 peakBefore = peakResidentBytes();
        auto task = makeTask("big.bin", -1);
        task->setMaximumSize(cap);
        quint64 largest = 0;
        QObject::connect(task.get(), &TaskSpecification::updateProgress,
                         [&] { largest = qMax(largest, poll(*task).done); });
        task->execute();
        waitForEnd(*task);

        EXPECT_EQ(task->state, c.endState);
        EXPECT_EQ(texts(*m_messages), c.messages);
        EXPECT_LE(largest, quint64(cap));
        // The messages above show one attempt of the task; the server may see
        // a second request when Qt re-sends it on a fresh connection because
        // the kept-alive one of the previous case was closed under it.
        EXPECT_LE(m_server.requestsFor(serverPath("big.bin")).size(), 2);
        if (c.endState == TASK_FINISHED) {
            EXPECT_EQ(fileContent(task->fileName()), exact.body);
            continue;
        }
        EXPECT_FALSE(QFileInfo::exists(task->fileName()));
        // Socket buffers let a few megabytes out before the abort is seen; a
        // client that kept reading would have taken the whole gigabyte.
        printAttackCost(c.name, m_server.bytesSent() - sentBefore,
                        peakResidentBytes() - peakBefore);
        EXPECT_LT(m_server.bytesSent() - sentBefore, 64 << 20);
        if (peakMemoryIsMeaningful()) {
            EXPECT_LT(peakResidentBytes() - peakBefore, 64 << 20);
        }
    }
}

// Set-up failures end the task at once, without a retry or a request.
TEST_F(DownloadTaskTest, TargetsThatCannotOrMustNotBeWrittenFailWithoutARequest)
{
    m_server.setResponse(serverPath("x.bin"), 200, "data");
    QDir(m_dir.path()).mkdir("sub");
    struct Case {
        const char* name;
        QString localName;
        QStringList errors;
        QStringList messages;
    };
    const Case cases[] = {
        {"missing directory", "nodir/x.bin",
         {QString("Unable to create file %1 for saving").arg(m_dir.filePath("nodir/x.bin"))},
         {"Downloading x.bin"}},
        {"parent component", "sub/../../x.bin", {},
         {"Downloading x.bin",
          QString("Refusing to save %1 outside the download directory")
              .arg(m_dir.filePath("sub/../../x.bin"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = makeTask("x.bin", 4, c.localName);
        QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
        task->execute();
        EXPECT_EQ(task->state, TASK_FAILED);
        EXPECT_EQ(canceled.count(), 1);
        EXPECT_EQ(texts(*m_errors), c.errors);
        EXPECT_EQ(texts(*m_messages), c.messages);
    }
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(m_dir.path()).dir().filePath("x.bin")));
    EXPECT_TRUE(m_server.requests().isEmpty());
}

} // namespace

namespace {

QString sha512Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// A transfer cut after some bytes continues where it broke off when the
// server supports ranges for the validator it sent, and starts over when it
// does not or when what it sends does not fit the kept bytes.
TEST_F(DownloadTaskTest, BrokenTransferAsksForTheRestOnly)
{
    const int size = 50000;
    const int cut = 12345;
    const QByteArray body = patternBytes(size);
    QByteArray wrongStart = body;
    for (int i = 0; i < 100; ++i)
        wrongStart[i] = char(~wrongStart.at(i));

    const QByteArray etag = "\"5f3a-c350\"";
    const QByteArray date = "Tue, 01 Dec 2026 10:00:00 GMT";
    auto answer = [&](const QByteArray& content, const QByteArray& tag, const QByteArray& modified,
                      qint64 cutAfter = -1) {
        TestHttpServer::Response r;
        r.body = content;
        r.etag = tag;
        r.lastModified = modified;
        r.closeAfterBytes = cutAfter;
        return r;
    };
    TestHttpServer::Response ignoring = answer(body, etag, QByteArray());
    ignoring.ignoreRange = true;
    TestHttpServer::Response misplaced = answer(body, etag, QByteArray());
    misplaced.rangeShift = 7;

    const QString range = QStringLiteral("bytes=%1-").arg(cut);
    struct Case {
        const char* name;
        QList<TestHttpServer::Response> responses;
        // The Range and If-Range of each request; empty for none.
        QList<QPair<QString, QByteArray>> asked;
        // Body bytes the server handed out in all.
        qint64 served;
        QStringList between; // messages between the first and the last
    };
    // Qt's text for a body that ends before its Content-Length.
    const QString cutShort = "Connection closed";
    const Case cases[] = {
        {"ETag: the rest", {answer(body, etag, date, cut), answer(body, etag, date)},
         {{"", ""}, {range, etag}}, size, {cutShort}},
        {"Last-Modified only: the rest", {answer(body, "", date, cut), answer(body, "", date)},
         {{"", ""}, {range, date}}, size, {cutShort}},
        {"weak ETag and no date: whole again",
         {answer(body, "W/\"x\"", "", cut), answer(body, "W/\"x\"", "")},
         {{"", ""}, {"", ""}}, cut + size, {cutShort}},
        {"server ignores Range: whole file", {answer(body, etag, "", cut), ignoring},
         {{"", ""}, {range, etag}}, cut + size, {cutShort}},
        {"file changed on the server: whole file",
         {answer(body, "\"old\"", "", cut), answer(body, etag, "")},
         {{"", ""}, {range, "\"old\""}}, cut + size, {cutShort}},
        {"part from the wrong place: dropped, then whole",
         {answer(body, etag, "", cut), misplaced, answer(body, etag, "")},
         {{"", ""}, {range, etag}, {"", ""}}, cut + (size - cut - 7) + size,
         {cutShort,
          QString("r.bin answered with bytes %1-%2/%3 for the rest from byte %4")
              .arg(cut + 7).arg(size - 1).arg(size).arg(cut)}},
        {"kept part wrong: fails the digest, then whole",
         {answer(wrongStart, etag, "", cut), answer(body, etag, ""), answer(body, etag, "")},
         {{"", ""}, {range, etag}, {"", ""}}, size + size,
         {cutShort, "r.bin does not match its digest; downloading it again whole"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = serverPath("r.bin");
        m_server.setResponses(path, c.responses);
        m_server.clearRequests();
        const qint64 servedBefore = m_server.bodyBytesSentFor(path);
        QFile::remove(m_dir.filePath("out.bin"));

        auto task = makeTask("r.bin", size);
        task->setExpectedDigest(sha512Of(body).toUpper());
        // Counted once: the counters never run past the file's size.
        quint64 largest = 0;
        QObject::connect(task.get(), &TaskSpecification::updateProgress,
                         [&] { largest = qMax(largest, poll(*task).done); });
        task->execute();
        waitForEnd(*task);

        ASSERT_EQ(task->state, TASK_FINISHED) << texts(*m_messages).join('\n').toStdString();
        EXPECT_EQ(fileContent(task->fileName()), body);
        EXPECT_FALSE(QFileInfo::exists(task->fileName() + ".qc3-partial"));
        QStringList messages = texts(*m_messages);
        ASSERT_GE(messages.size(), 2);
        EXPECT_EQ(messages.takeFirst(), "Downloading r.bin");
        EXPECT_EQ(messages.takeLast(), "Downloading r.bin finished");
        ASSERT_EQ(messages.size(), c.between.size()) << messages.join('\n').toStdString();
        EXPECT_EQ(messages, c.between);

        const auto requests = m_server.requestsFor(path);
        ASSERT_EQ(requests.size(), c.asked.size());
        for (int i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(QString::fromLatin1(requests.at(i).header("Range")), c.asked.at(i).first);
            EXPECT_EQ(requests.at(i).header("If-Range"), c.asked.at(i).second);
        }
        EXPECT_EQ(m_server.bodyBytesSentFor(path) - servedBefore, c.served);
        EXPECT_LE(largest, quint64(size));
        const Poll end = poll(*task);
        EXPECT_EQ(end.done, quint64(size));
        EXPECT_EQ(end.total, quint64(size));
        EXPECT_DOUBLE_EQ(task->weightedProgress, 1.0);
    }
}

// The kept bytes and their record outlive a task that gives up, and a later
// task for the same file (a later run of the session) asks for the rest
// only, hashing the kept part from disk. A joined file that does not match
// its digest is fetched once more whole before the task gives up.
TEST_F(DownloadTaskTest, KeptBytesAreContinuedByALaterTask)
{
    const int size = 40000;
    const int cut = 10000;
    const QByteArray body = patternBytes(size);
    TestHttpServer::Response broken;
    broken.body = body;
    broken.etag = "\"v1\"";
    broken.closeAfterBytes = cut;
    TestHttpServer::Response unavailable;
    unavailable.status = 503;
    const QString path = serverPath("later.bin");
    m_server.setResponses(path, {broken, unavailable});

    auto first = makeTask("later.bin", size);
    first->setExpectedDigest(sha512Of(body));
    first->execute();
    waitForEnd(*first);
    ASSERT_EQ(first->state, TASK_FAILED);
    EXPECT_EQ(QFileInfo(first->fileName()).size(), cut);
    EXPECT_TRUE(QFileInfo::exists(first->fileName() + ".qc3-partial"));
    // Every retry asked for the rest only; the first attempt brought bytes
    // and so did not count.
    const auto failed = m_server.requestsFor(path);
    ASSERT_EQ(failed.size(), DownloadTaskSpecification::MaxAttempts + 1);
    for (int i = 1; i < failed.size(); ++i)
        EXPECT_EQ(failed.at(i).header("Range"), QByteArray("bytes=10000-"));
    first.reset();

    TestHttpServer::Response rest;
    rest.body = body;
    rest.etag = "\"v1\"";
    m_server.setResponse(path, rest);
    m_server.clearRequests();
    const qint64 servedBefore = m_server.bodyBytesSentFor(path);
    auto second = makeTask("later.bin", size);
    second->setExpectedDigest(sha512Of(body));
    second->execute();
    // The kept bytes are done from the start, but were not moved now.
    const Poll start = poll(*second);
    EXPECT_EQ(start.done, quint64(cut));
    EXPECT_EQ(start.speed, 0u);
    waitForEnd(*second);

    ASSERT_EQ(second->state, TASK_FINISHED) << texts(*m_messages).join('\n').toStdString();
    EXPECT_EQ(fileContent(second->fileName()), body);
    EXPECT_EQ(m_server.bodyBytesSentFor(path) - servedBefore, size - cut);
    ASSERT_EQ(m_server.requestsFor(path).size(), 1);
    EXPECT_EQ(m_server.requestsFor(path).first().header("If-Range"), QByteArray("\"v1\""));
    const Poll end = poll(*second);
    EXPECT_EQ(end.done, quint64(size));
    EXPECT_EQ(end.speed, quint64(size - cut));
    EXPECT_FALSE(QFileInfo::exists(second->fileName() + ".qc3-partial"));
}

// Attempts that add to the kept bytes do not count against the attempts: a
// link that breaks every few kilobytes still delivers the file. One that
// never gets further gives up after the usual attempts.
TEST_F(DownloadTaskTest, OnlyAttemptsWithoutProgressCount)
{
    const int size = 30000;
    const QByteArray body = patternBytes(size);
    TestHttpServer::Response choppy;
    choppy.body = body;
    choppy.etag = "\"c\"";
    choppy.closeAfterBytes = 2500;
    TestHttpServer::Response stuck = choppy;
    stuck.ignoreRange = true;

    // Attempts as the task sees them: Qt may repeat a request on a fresh
    // connection by itself, so the server's count can be higher.
    struct Case {
        const char* name;
        TestHttpServer::Response response;
        int endState;
        int failedAttempts;
    };
    const Case cases[] = {
        {"cut every 2500 bytes, ranges served", choppy, TASK_FINISHED, size / 2500 - 1},
        // The first attempt keeps 2500 bytes; every later one starts over
        // and gets no further.
        {"cut every 2500 bytes, ranges ignored", stuck, TASK_FAILED,
         1 + DownloadTaskSpecification::MaxAttempts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setResponse(serverPath("chop.bin"), c.response);
        QFile::remove(m_dir.filePath("out.bin"));
        QFile::remove(m_dir.filePath("out.bin.qc3-partial"));
        auto task = makeTask("chop.bin", size);
        task->setExpectedDigest(sha512Of(body));
        task->execute();
        waitForEnd(*task);

        EXPECT_EQ(task->state, c.endState);
        QStringList messages = texts(*m_messages);
        ASSERT_GE(messages.size(), 2);
        EXPECT_EQ(messages.takeFirst(), "Downloading chop.bin");
        EXPECT_EQ(messages.takeLast(), c.endState == TASK_FINISHED
                                           ? "Downloading chop.bin finished"
                                           : "Unable to download chop.bin");
        EXPECT_EQ(messages.size(), c.failedAttempts) << messages.join('\n').toStdString();
        if (c.endState == TASK_FINISHED) {
            EXPECT_EQ(fileContent(task->fileName()), body);
        }
    }
}

// The user's cancellation keeps what arrived from a server that named a
// validator, for the next run; bytes kept before the task started are
// hashed back from disk while the rest arrives.
TEST_F(DownloadTaskTest, CancelKeepsTheBytesForTheNextRun)
{
    const QByteArray body = patternBytes(30000);
    TestHttpServer::Response stalled;
    stalled.body = body;
    stalled.etag = "\"k\"";
    stalled.stallAfterBytes = 9000;
    TestHttpServer::Response rest = stalled;
    rest.stallAfterBytes = -1;
    m_server.setResponses(serverPath("k.bin"), {stalled, rest});

    auto task = makeTask("k.bin", body.size());
    task->setExpectedDigest(sha512Of(body));
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return poll(*task).done == 9000; }, 20000));
    task->cancel();
    EXPECT_EQ(task->state, TASK_CANCELED);
    const QString local = task->fileName();
    task.reset();
    QTest::qWait(20);
    EXPECT_EQ(fileContent(local), body.left(9000));
    EXPECT_TRUE(PartialDownload::load(local).isValid());

    auto next = makeTask("k.bin", body.size());
    next->setExpectedDigest(sha512Of(body));
    next->execute();
    waitForEnd(*next);
    ASSERT_EQ(next->state, TASK_FINISHED) << texts(*m_messages).join('\n').toStdString();
    EXPECT_EQ(fileContent(local), body);
    const auto requests = m_server.requestsFor(serverPath("k.bin"));
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(1).header("Range"), QByteArray("bytes=9000-"));
}

// The cap bounds the whole file, the kept part included, whatever the
// server's Content-Range announces.
TEST_F(DownloadTaskTest, MaximumSizeCountsTheKeptBytes)
{
    const qint64 cap = 30000;
    struct Case {
        const char* name;
        int size;
        int endState;
    };
    const Case cases[] = {
        {"exactly the cap", int(cap), TASK_FINISHED},
        {"one byte over", int(cap) + 1, TASK_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = patternBytes(c.size);
        TestHttpServer::Response broken;
        broken.body = body;
        broken.etag = "\"e\"";
        // Without a length, so that the cap is not met at once; it stalls,
        // as a close would end such a body as if complete.
        broken.sendContentLength = false;
        broken.stallAfterBytes = 20000;
        TestHttpServer::Response whole = broken;
        whole.stallAfterBytes = -1;
        whole.sendContentLength = true;
        m_server.setResponses(serverPath("cap.bin"), {broken, whole});
        m_server.clearRequests();
        QFile::remove(m_dir.filePath("out.bin"));
        QFile::remove(m_dir.filePath("out.bin.qc3-partial"));

        auto task = makeTask("cap.bin", -1);
        task->setMaximumSize(cap);
        task->execute();
        ASSERT_TRUE(QTest::qWaitFor([&] { return poll(*task).done == 20000; }, 20000));
        for (int i = 0; i < DownloadTaskSpecification::StallLimit; ++i)
            poll(*task);
        waitForEnd(*task);

        EXPECT_EQ(task->state, c.endState) << texts(*m_messages).join('\n').toStdString();
        const auto requests = m_server.requestsFor(serverPath("cap.bin"));
        ASSERT_EQ(requests.size(), 2);
        EXPECT_EQ(requests.at(1).header("Range"), QByteArray("bytes=20000-"));
        if (c.endState == TASK_FINISHED) {
            EXPECT_EQ(fileContent(task->fileName()), body);
        } else {
            EXPECT_TRUE(texts(*m_messages).contains("cap.bin is larger than the limit of 30000 bytes"));
            EXPECT_FALSE(QFileInfo::exists(task->fileName()));
            EXPECT_FALSE(QFileInfo::exists(task->fileName() + ".qc3-partial"));
        }
    }
}

} // namespace
