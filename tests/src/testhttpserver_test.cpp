// The test HTTP server itself, seen through Qt's network access manager, so
// that tests built on it can trust what it sends.
#include "testhttpserver.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class TestHttpServerTest : public ::testing::Test
{
protected:
    // Each test gets a fresh server on an ephemeral port; a failed start stops the test before any
    // request is made.
    void SetUp() override { ASSERT_TRUE(m_server.start()); }

    // Waits for a reply to finish and returns it (owned by the caller).
    std::unique_ptr<QNetworkReply> finished(QNetworkReply *reply)
    {
        // Ownership is taken first, so the reply is deleted even when the wait below fails.
        std::unique_ptr<QNetworkReply> owned(reply);
        if (!reply->isFinished()) {
            // The spy is created only for a reply that is still running, because a finished reply
            // emits nothing more and the wait would time out.
            QSignalSpy done(reply, &QNetworkReply::finished);
            EXPECT_TRUE(done.wait(20000));
        }
        return owned;
    }

    std::unique_ptr<QNetworkReply> get(const QString &path)
    {
        return finished(m_manager.get(QNetworkRequest(m_server.url(path))));
    }

    static int status(const std::unique_ptr<QNetworkReply> &reply)
    {
        // An invalid attribute converts to 0, which is what a reply without an HTTP status, such
        // as a failed connection, gives here.
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    TestHttpServer m_server;
    QNetworkAccessManager m_manager;
};

TEST_F(TestHttpServerTest, ServesConfiguredAnswersThenFilesThen404)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile file(root.filePath("product.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("file body");
    file.close();
    m_server.setFileRoot(root.path());

    TestHttpServer::Response configured;
    configured.status = 200;
    configured.body = "configured";
    configured.headers = {{"X-Test", "yes"}};
    m_server.setResponse("/answer", configured);

    // The query is stripped before matching, so "/answer?x=1" finds the answer set for "/answer",
    // while the recorded target keeps the query as sent.
    const auto answer = get("/answer?x=1");
    EXPECT_EQ(status(answer), 200);
    EXPECT_EQ(answer->readAll(), "configured");
    EXPECT_EQ(answer->rawHeader("X-Test"), "yes");
    // 10 is the length of "configured", showing that the Content-Length header is added without
    // being configured.
    EXPECT_EQ(answer->header(QNetworkRequest::ContentLengthHeader).toInt(), 10);

    const auto served = get("/product.ini");
    EXPECT_EQ(status(served), 200);
    EXPECT_EQ(served->readAll(), "file body");

    // With no configured answer and no such file under the root the server answers 404, which Qt
    // maps to ContentNotFoundError.
    const auto missing = get("/missing");
    EXPECT_EQ(status(missing), 404);
    EXPECT_EQ(missing->error(), QNetworkReply::ContentNotFoundError);

    // The first recorded request is the /answer one, the earliest sent.
    const auto requests = m_server.requests();
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.first().method, "GET");
    EXPECT_EQ(requests.first().target, "/answer?x=1");
    EXPECT_EQ(requests.first().path, "/answer");
}

// Reads from a raw connection until `done` holds for what has arrived.
QByteArray readUntil(QTcpSocket &socket, const std::function<bool(const QByteArray &)> &done)
{
    QByteArray received;
    // The condition is checked before each read, so data that already satisfies it returns at
    // once; 20 s without data ends the loop with whatever has arrived.
    while (!done(received)) {
        if (!socket.waitForReadyRead(20000))
            break;
        received += socket.readAll();
    }
    return received;
}

TEST_F(TestHttpServerTest, AnswersPipelinedRequestsOnOneConnection)
{
    m_server.setResponse("/a", 200, "first");
    m_server.setResponse("/b", 200, "second");
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server.port());
    ASSERT_TRUE(socket.waitForConnected(20000));
    // Both requests go out in one write, so the server must find the second one in bytes left over
    // after the first.
    socket.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");

    const QByteArray received = readUntil(socket, [](const QByteArray &data) { return data.endsWith("second"); });

    // The expected bytes are exact: the standard headers come in a fixed order, and the first
    // answer keeps the connection alive while the second closes it, because only the second
    // request asked for close.
    const QByteArray expected = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: application/octet-stream\r\n"
                                "Connection: keep-alive\r\n\r\nfirst"
                                "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: application/octet-stream\r\n"
                                "Connection: close\r\n\r\nsecond";
    EXPECT_EQ(received, expected);
    // The server ends the connection the client asked to close.
    if (socket.state() == QAbstractSocket::ConnectedState) {
        EXPECT_TRUE(socket.waitForDisconnected(20000));
    }
}

TEST_F(TestHttpServerTest, StalledAnswerSendsNothingMoreUntilClosed)
{
    TestHttpServer::Response stalled;
    stalled.body = QByteArray(5000, 's');
    // The head announces all 5000 bytes but only 100 body bytes follow, so the client keeps
    // waiting for the rest.
    stalled.stallAfterBytes = 100;
    m_server.setResponse("/stall", stalled);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server.port());
    ASSERT_TRUE(socket.waitForConnected(20000));
    socket.write("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");

    QByteArray received = readUntil(socket, [](const QByteArray &data) {
        // The body starts 4 bytes after the blank line's index; with a 90-byte head, for example,
        // the data must reach 194 bytes.
        const int bodyStart = data.indexOf("\r\n\r\n");
        return bodyStart >= 0 && data.size() - (bodyStart + 4) >= 100;
    });
    ASSERT_TRUE(received.contains("Content-Length: 5000\r\n"));

    // Only this call ends the stalled connection, which lets the test show that nothing beyond the
    // 100 bytes was ever sent.
    m_server.closeAllConnections();
    if (socket.state() == QAbstractSocket::ConnectedState) {
        EXPECT_TRUE(socket.waitForDisconnected(20000));
    }
    received += socket.readAll();
    // Bytes that came in before the close are appended, and the data must still end with the blank
    // line followed by exactly 100 's'.
    EXPECT_TRUE(received.endsWith("\r\n\r\n" + QByteArray(100, 's')));
}

TEST_F(TestHttpServerTest, AnswersInTurnAndRepeatsTheLast)
{
    TestHttpServer::Response unavailable;
    unavailable.status = 503;
    TestHttpServer::Response ok;
    ok.body = "ok";
    // Each request to /retry takes the next answer in the list; from the third request on, the
    // last answer, ok, repeats.
    m_server.setResponses("/retry", {unavailable, unavailable, ok});

    EXPECT_EQ(status(get("/retry")), 503);
    EXPECT_EQ(status(get("/retry")), 503);
    EXPECT_EQ(get("/retry")->readAll(), "ok");
    EXPECT_EQ(get("/retry")->readAll(), "ok");
}

TEST_F(TestHttpServerTest, BodyVariants)
{
    // 100000 bytes needs several socket writes, and with chunkSize 30000 it is sent in four
    // pieces: 3 × 30000 + 10000.
    const QByteArray body(100000, 'x');
    // Only the cut answer is expected to fail. Without Content-Length the client reads until the
    // close, and so still gets the whole body.
    const struct {
        const char *what;
        TestHttpServer::Response response;
        QNetworkReply::NetworkError error;
    } cases[] = {
        {"delayed", [&] { TestHttpServer::Response r; r.body = body; r.delayMs = 50; return r; }(),
         QNetworkReply::NoError},
        {"in pieces", [&] { TestHttpServer::Response r; r.body = body; r.chunkSize = 30000; r.chunkIntervalMs = 10; return r; }(),
         QNetworkReply::NoError},
        {"without length", [&] { TestHttpServer::Response r; r.body = body; r.sendContentLength = false; return r; }(),
         QNetworkReply::NoError},
        {"closed mid-body", [&] { TestHttpServer::Response r; r.body = body; r.closeAfterBytes = 1000; return r; }(),
         QNetworkReply::RemoteHostClosedError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Setting the same path again replaces the answer of the previous case.
        m_server.setResponse("/body", c.response);
        const auto reply = get("/body");
        EXPECT_EQ(reply->error(), c.error);
        // A cut body is incomplete, so only the successful cases compare the content.
        if (c.error == QNetworkReply::NoError) {
            EXPECT_EQ(reply->readAll(), body);
        }
    }
}

} // namespace
