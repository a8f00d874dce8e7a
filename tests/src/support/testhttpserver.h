// A small HTTP/1.1 server on 127.0.0.1 for tests. It runs on a thread of its
// own, so it answers even while the test's thread blocks; every public member
// may be called from any thread.
#ifndef TESTHTTPSERVER_H
#define TESTHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

class QThread;
class QTcpServer;
class QTcpSocket;

class TestHttpServer : public QObject
{
    Q_OBJECT

public:
    typedef QList<QPair<QByteArray, QByteArray>> HeaderList;

    struct Response {
        int status = 200;
        QByteArray body;
        // Sent after the standard headers (Content-Length, Content-Type, Connection).
        HeaderList headers;
        QByteArray contentType = "application/octet-stream";
        // Without Content-Length the body ends when the connection closes.
        bool sendContentLength = true;
        // Close the connection after this answer instead of keeping it alive.
        bool closeConnection = false;
        // Wait this long before sending anything.
        int delayMs = 0;
        // Send the headers and this many body bytes, then close the connection.
        qint64 closeAfterBytes = -1;
        // Send the headers and this many body bytes, then nothing more while
        // the connection stays open.
        qint64 stallAfterBytes = -1;
        // Send the body in pieces of this size, one every chunkIntervalMs.
        int chunkSize = 0;
        int chunkIntervalMs = 0;
        // Instead of body: this many bytes of a repeating pattern, handed to
        // the socket only as fast as the client takes them, so that a huge or
        // practically endless answer costs the server little memory. The
        // length is announced when sendContentLength is set.
        qint64 generatedBodySize = -1;
        // Validators sent as ETag and Last-Modified when not empty. A request
        // with "Range: bytes=N-" (or N-M) gets 206 and that part of body (416
        // past its end), unless its If-Range names neither of them; a part
        // is what closeAfterBytes and stallAfterBytes then count in.
        QByteArray etag;
        QByteArray lastModified;
        // Answer every Range request with the whole body, as servers without
        // range support do.
        bool ignoreRange = false;
        // Serve a part from this many bytes after the asked start, saying so
        // in Content-Range (a server that misplaces ranges).
        qint64 rangeShift = 0;
    };

    struct Request {
        QByteArray method;
        QByteArray target;   // as sent, with query
        QString path;        // decoded path without query
        HeaderList headers;
        QByteArray body;
        QByteArray header(const QByteArray &name) const;
    };

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1 at an ephemeral port.
    bool start();
    void stop();
    quint16 port() const;
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;
    QUrl url(const QString &path) const;

    // The answer for a path; replaces earlier answers of that path.
    void setResponse(const QString &path, const Response &response);
    // Answers used in turn by consecutive requests; the last one repeats.
    void setResponses(const QString &path, const QList<Response> &responses);
    void setResponse(const QString &path, int status, const QByteArray &body);
    // Paths without an answer of their own are served from this directory
    // (404 when there is no such file).
    void setFileRoot(const QString &directory);
    void clearResponses();

    QList<Request> requests() const;
    QList<Request> requestsFor(const QString &path) const;
    void clearRequests();
    // Connections accepted since start.
    int connectionCount() const;
    // Bytes the server's sockets have sent since start (heads included).
    qint64 bytesSent() const;
    // Body bytes of configured answers handed out for a path since start
    // (for a cut answer: up to the cut).
    qint64 bodyBytesSentFor(const QString &path) const;
    // Closes every open connection at once (for example stalled ones).
    void closeAllConnections();

signals:
    // Emitted from the server's thread; receivers in other threads get it queued.
    void requestReceived(QString path);

private:
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void handleNextRequest(QTcpSocket *socket);
    Response responseFor(const Request &request);
    void sendResponse(QTcpSocket *socket, const Request &request, const Response &response);
    // The answer to a Range request: 206 with the part, 416, or as it is.
    static Response applyRange(const Request &request, const Response &response);
    void countBody(const QString &path, qint64 bytes);
    void sendBodyChunk(QTcpSocket *socket, quint64 generation);
    void sendGeneratedBody(QTcpSocket *socket);
    void finishResponse(QTcpSocket *socket, bool close);

    QThread *m_thread = nullptr;
    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;

    mutable QMutex m_mutex;
    QHash<QString, QList<Response>> m_responses;
    QHash<QString, int> m_served;
    QString m_fileRoot;
    QList<Request> m_requests;
    int m_connectionCount = 0;
    qint64 m_bytesSent = 0;
    QHash<QString, qint64> m_bodyBytesSent;

    // Owned and touched by the server's thread only.
    QHash<QTcpSocket *, Connection *> m_connections;
};

#endif // TESTHTTPSERVER_H
