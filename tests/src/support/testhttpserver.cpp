/*
 * Serves HTTP/1.1 on a localhost port for tests, from a QTcpServer that lives on its own thread.
 * Each path answers from a configured list of responses with the last one repeated, else from a
 * file under the file root, else with 404. Requests are parsed one at a time from a per-socket
 * buffer, recorded, and answered with optional range handling, delay, trickled chunks, truncation,
 * stalling or a generated body. The test thread configures the server and reads results through
 * members guarded by m_mutex, while sockets and their Connection state are touched on the server
 * thread. start() must run before use, and stop(), which the destructor also runs, joins the
 * thread.
 */
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {

// A request head larger than this is refused; tests never send one.
const int MaxHeadSize = 64 * 1024;

// Any status not listed gets the generic phrase Status.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 416: return "Range Not Satisfiable";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// Per-socket state, kept in m_connections and deleted on disconnect or by closeAllConnections.
struct TestHttpServer::Connection {
    // Unique within the process because nextId is static. Delayed and chunked callbacks compare it
    // to tell whether the connection they were queued for still exists.
    quint64 id = 0;
    // Received bytes not yet consumed; this may hold several pipelined requests.
    QByteArray buffer;
    // Set while a request is being answered, so that further requests wait in buffer until
    // finishResponse clears it. A stalled response never clears it.
    bool busy = false;
    // The body of the answer being trickled out in pieces.
    QByteArray pendingBody;
    // Whether the end of the trickle closes the socket instead of going on to the next request.
    bool closeAfterPending = false;
    // Bytes per piece of pendingBody; chunkIntervalMs is the pause between pieces.
    int chunkSize = 0;
    int chunkIntervalMs = 0;
    // Pattern bytes of a generated body still to be handed to the socket.
    qint64 generatedRemaining = 0;
    // Whether the end of a generated body closes the socket instead of going on to the next
    // request.
    bool closeAfterGenerated = false;
};

// Returns the first header whose name matches, ignoring case; a missing header gives empty bytes.
QByteArray TestHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QByteArray();
}

TestHttpServer::TestHttpServer(QObject *parent)
    : QObject(parent)
{
}

TestHttpServer::~TestHttpServer()
{
    stop();
}

bool TestHttpServer::start()
{
    // A second start does nothing and reports success.
    if (m_thread)
        return true;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("TestHttpServer"));
    // Everything of the server lives on its thread; this object only relays.
    auto *context = new QObject;
    context->moveToThread(m_thread);
    // context is the parent of m_server, so deleting context after the thread finishes deletes the
    // server too.
    connect(m_thread, &QThread::finished, context, &QObject::deleteLater);
    m_thread->start();

    bool listening = false;
    // The blocking call runs the setup on the server thread and waits for it. This keeps the
    // reference to listening valid and makes m_port known before start returns. Port 0 lets the
    // system pick a free port.
    QMetaObject::invokeMethod(context, [this, context, &listening] {
        m_server = new QTcpServer(context);
        connect(m_server, &QTcpServer::newConnection, context, [this] { onNewConnection(); });
        listening = m_server->listen(QHostAddress::LocalHost, 0);
        m_port = listening ? m_server->serverPort() : 0;
    }, Qt::BlockingQueuedConnection);
    return listening;
}

void TestHttpServer::stop()
{
    if (!m_thread)
        return;
    // Connections are closed on the server thread before it quits. m_server goes with context, so
    // the pointer is only cleared here.
    QMetaObject::invokeMethod(m_server, [this] {
        closeAllConnections();
        m_server->close();
    }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_server = nullptr;
}

quint16 TestHttpServer::port() const
{
    return m_port;
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QUrl TestHttpServer::url(const QString &path) const
{
    return QUrl(baseUrl() + path);
}

void TestHttpServer::setResponse(const QString &path, const Response &response)
{
    setResponses(path, {response});
}

void TestHttpServer::setResponses(const QString &path, const QList<Response> &responses)
{
    QMutexLocker locker(&m_mutex);
    // Replaces any earlier list for the path and resets its served count, so the next request gets
    // the first response again.
    m_responses.insert(path, responses);
    m_served.remove(path);
}

void TestHttpServer::setResponse(const QString &path, int status, const QByteArray &body)
{
    Response response;
    response.status = status;
    response.body = body;
    setResponse(path, response);
}

void TestHttpServer::setFileRoot(const QString &directory)
{
    QMutexLocker locker(&m_mutex);
    m_fileRoot = directory;
}

void TestHttpServer::clearResponses()
{
    QMutexLocker locker(&m_mutex);
    m_responses.clear();
    // Served counts are reset along with the lists.
    m_served.clear();
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    QMutexLocker locker(&m_mutex);
    return m_requests;
}

QList<TestHttpServer::Request> TestHttpServer::requestsFor(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    QList<Request> matching;
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

void TestHttpServer::clearRequests()
{
    QMutexLocker locker(&m_mutex);
    m_requests.clear();
}

qint64 TestHttpServer::bytesSent() const
{
    QMutexLocker locker(&m_mutex);
    return m_bytesSent;
}

qint64 TestHttpServer::bodyBytesSentFor(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_bodyBytesSent.value(path);
}

// Counts body bytes handed to the socket for a path, whether or not they all reach the client.
// Generated bodies never pass through here.
void TestHttpServer::countBody(const QString &path, qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    m_bodyBytesSent[path] += bytes;
}

// Turns a 200 answer into a partial one for a Range header of the form bytes=first- or
// bytes=first-last. With ignoreRange, another status, a generated body or another unit, the
// response passes through whole. If-Range must be absent or equal the response's ETag or
// Last-Modified, otherwise the whole body is sent.
TestHttpServer::Response TestHttpServer::applyRange(const Request &request, const Response &response)
{
    const QByteArray range = request.header("Range").trimmed();
    if (range.isEmpty() || response.ignoreRange || response.status != 200
        || response.generatedBodySize >= 0 || !range.startsWith("bytes="))
        return response;
    const QByteArray ifRange = request.header("If-Range").trimmed();
    const bool validatorNamed = ifRange.isEmpty()
            || (!response.etag.isEmpty() && ifRange == response.etag)
            || (!response.lastModified.isEmpty() && ifRange == response.lastModified);
    if (!validatorNamed)
        return response;

    // A suffix form such as bytes=-5 has its dash at position 0, leaves firstOk false and gets the
    // whole body. A missing last byte means the end of the body.
    const QByteArray spec = range.mid(6);
    const int dash = spec.indexOf('-');
    bool firstOk = false;
    const qint64 size = response.body.size();
    const qint64 first = dash > 0 ? spec.left(dash).toLongLong(&firstOk) : -1;
    bool lastOk = false;
    const QByteArray lastText = dash > 0 ? spec.mid(dash + 1) : QByteArray();
    qint64 last = lastText.isEmpty() ? size - 1 : lastText.toLongLong(&lastOk);
    if (!lastText.isEmpty() && !lastOk)
        return response; // a form tests do not use: the whole body
    if (!firstOk)
        return response;

    Response part = response;
    if (first >= size) {
        part.status = 416;
        part.body.clear();
        part.headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
        return part;
    }
    // rangeShift is added to the requested start, clamped to the last byte. For a 10-byte body,
    // bytes=4- gives 206 with bytes 4 to 9 and Content-Range bytes 4-9/10; with rangeShift 2 it
    // gives bytes 6 to 9 and bytes 6-9/10.
    const qint64 start = qMin(size - 1, first + response.rangeShift);
    last = qMin(last, size - 1);
    part.status = 206;
    part.body = response.body.mid(int(start), int(last - start + 1));
    part.headers.append({"Content-Range", "bytes " + QByteArray::number(start) + '-'
                                           + QByteArray::number(last) + '/'
                                           + QByteArray::number(size)});
    return part;
}

int TestHttpServer::connectionCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_connectionCount;
}

void TestHttpServer::closeAllConnections()
{
    if (!m_server)
        return;
    // From another thread, the call is re-sent to the server thread and waited for, because the
    // map and the sockets belong there.
    if (QThread::currentThread() != m_server->thread()) {
        QMetaObject::invokeMethod(m_server, [this] { closeAllConnections(); },
                                  Qt::BlockingQueuedConnection);
        return;
    }
    // The map is copied and cleared first, and each socket's signals are disconnected before
    // abort. The disconnected handler therefore cannot delete a Connection a second time, and
    // pending timers find no connection.
    const auto connections = m_connections;
    m_connections.clear();
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        it.key()->disconnect();
        it.key()->abort();
        it.key()->deleteLater();
        delete it.value();
    }
}

void TestHttpServer::onNewConnection()
{
    // Ids are never reused, so a timer queued for a closed connection cannot act on a new one that
    // gets the same socket pointer.
    static quint64 nextId = 1;
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *connection = new Connection;
        connection->id = nextId++;
        m_connections.insert(socket, connection);
        {
            QMutexLocker locker(&m_mutex);
            ++m_connectionCount;
        }
        // All these handlers run on m_server's thread. bytesWritten adds to the sent total and
        // refills a generated body.
        connect(socket, &QTcpSocket::readyRead, m_server, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::bytesWritten, m_server, [this, socket](qint64 bytes) {
            {
                QMutexLocker locker(&m_mutex);
                m_bytesSent += bytes;
            }
            sendGeneratedBody(socket);
        });
        // Removing the Connection here makes later lookups for this socket fail, which silences
        // queued timers.
        connect(socket, &QTcpSocket::disconnected, m_server, [this, socket] {
            delete m_connections.take(socket);
            socket->deleteLater();
        });
    }
}

void TestHttpServer::onReadyRead(QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    if (!connection)
        return;
    connection->buffer.append(socket->readAll());
    handleNextRequest(socket);
}

void TestHttpServer::handleNextRequest(QTcpSocket *socket)
{
    Connection *connection = m_connections.value(socket);
    // While busy, new bytes only accumulate; finishResponse calls back here for the next request.
    if (!connection || connection->busy)
        return;

    const int headEnd = connection->buffer.indexOf("\r\n\r\n");
    // Waits for the blank line that ends the head. Past MaxHeadSize without one, it answers 400
    // and closes.
    if (headEnd < 0) {
        if (connection->buffer.size() > MaxHeadSize) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        }
        return;
    }

    // Lines are split on LF and trimmed, so CRLF endings parse. A header line whose first colon is
    // missing or at position 0 is dropped.
    const QList<QByteArray> lines = connection->buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    Request request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    const QByteArray version = requestLine.value(2);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    bool lengthValid = false;
    const qint64 contentLength = request.header("Content-Length").toLongLong(&lengthValid);
    // A missing, invalid or negative Content-Length counts as no body.
    const qint64 bodyLength = lengthValid && contentLength > 0 ? contentLength : 0;
    if (connection->buffer.size() - (headEnd + 4) < bodyLength)
        return; // the body is still arriving
    request.body = connection->buffer.mid(headEnd + 4, int(bodyLength));
    // Only this request's head and body are removed, so a pipelined request behind it stays at the
    // front of the buffer.
    connection->buffer.remove(0, headEnd + 4 + int(bodyLength));
    const int queryStart = request.target.indexOf('?');
    // The path drops the query and is percent-decoded, and both configured responses and
    // requestsFor match on this decoded path.
    request.path = QUrl::fromPercentEncoding(queryStart < 0 ? request.target : request.target.left(queryStart));

    connection->busy = true;
    {
        // The request is recorded before requestReceived is emitted, so a handler of that signal
        // already finds it in requests().
        QMutexLocker locker(&m_mutex);
        m_requests.append(request);
    }
    emit requestReceived(request.path);

    Response response = responseFor(request);
    const QByteArray connectionHeader = request.header("Connection").toLower();
    // Connection: close, or HTTP/1.0 without keep-alive, forces a close after this answer whatever
    // the response asked.
    if (connectionHeader == "close" || (version == "HTTP/1.0" && connectionHeader != "keep-alive"))
        response.closeConnection = true;

    if (response.delayMs <= 0) {
        sendResponse(socket, request, response);
        return;
    }
    // busy stays set during the delay. The delayed send checks both the socket pointer and the
    // connection id, so a closed or replaced connection gets nothing.
    const QPointer<QTcpSocket> guard(socket);
    const quint64 id = connection->id;
    QTimer::singleShot(response.delayMs, m_server, [this, guard, id, request, response] {
        Connection *current = guard ? m_connections.value(guard.data()) : nullptr;
        if (current && current->id == id)
            sendResponse(guard.data(), request, response);
    });
}

TestHttpServer::Response TestHttpServer::responseFor(const Request &request)
{
    QMutexLocker locker(&m_mutex);
    const auto configured = m_responses.constFind(request.path);
    // A configured list answers in order and then repeats its last entry. With [503, 200], the
    // first request gets 503 and every later one gets 200. An empty list falls through to files.
    if (configured != m_responses.cend() && !configured->isEmpty()) {
        const int index = m_served.value(request.path);
        m_served.insert(request.path, index + 1);
        return configured->at(qMin(index, configured->size() - 1));
    }

    Response response;
    const QString relative = QDir::cleanPath(request.path);
    // A cleaned path that contains .. is never looked up. A readable regular file gives its bytes
    // with otherwise default Response fields.
    if (!m_fileRoot.isEmpty() && !relative.contains(QLatin1String(".."))) {
        QFile file(m_fileRoot + QLatin1Char('/') + relative);
        if (QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly)) {
            response.body = file.readAll();
            return response;
        }
    }
    response.status = 404;
    response.body = "Not Found";
    response.contentType = "text/plain";
    return response;
}

void TestHttpServer::sendResponse(QTcpSocket *socket, const Request &request, const Response &configured)
{
    Connection *connection = m_connections.value(socket);
    if (!connection)
        return;
    const Response response = applyRange(request, configured);

    // Without Content-Length, the client can find the end of the body only when the socket closes,
    // so the connection is closed.
    const bool close = response.closeConnection || !response.sendContentLength;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
            + reasonPhrase(response.status) + "\r\n";
    const bool generated = response.generatedBodySize >= 0;
    const qint64 bodySize = generated ? response.generatedBodySize : response.body.size();
    if (response.sendContentLength)
        head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    if (!response.etag.isEmpty())
        head += "ETag: " + response.etag + "\r\n";
    if (!response.lastModified.isEmpty())
        head += "Last-Modified: " + response.lastModified + "\r\n";
    // Accept-Ranges is only announced when an ETag exists, although applyRange serves ranges
    // without one.
    if (!response.ignoreRange && !response.etag.isEmpty())
        head += "Accept-Ranges: bytes\r\n";
    // Configured headers, and the Content-Range added by applyRange, come last; nothing filters
    // duplicates of the standard headers.
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";

    if (generated) {
        socket->write(head);
        // A HEAD request gets the head with the full size but no generated bytes.
        connection->generatedRemaining = request.method == "HEAD" ? 0 : bodySize;
        connection->closeAfterGenerated = close;
        if (connection->generatedRemaining == 0)
            finishResponse(socket, close);
        else
            sendGeneratedBody(socket);
        return;
    }
    const QByteArray body = request.method == "HEAD" ? QByteArray() : response.body;
    // Sends only closeAfterBytes body bytes after a head that can announce the full length, then
    // closes, so the client sees a truncated body.
    if (response.closeAfterBytes >= 0) {
        const QByteArray sent = body.left(int(response.closeAfterBytes));
        countBody(request.path, sent.size());
        socket->write(head + sent);
        socket->disconnectFromHost();
        return;
    }
    if (response.stallAfterBytes >= 0) {
        // The connection stays busy: nothing more is sent or read on it.
        const QByteArray sent = body.left(int(response.stallAfterBytes));
        countBody(request.path, sent.size());
        socket->write(head + sent);
        return;
    }
    // The whole body is counted here at once, even when it is then trickled out in pieces.
    countBody(request.path, body.size());
    socket->write(head);
    // A positive chunkSize trickles the body out. busy stays set until the last piece, so no next
    // request is read meanwhile. A negative interval becomes 0.
    if (response.chunkSize > 0 && !body.isEmpty()) {
        connection->pendingBody = body;
        connection->closeAfterPending = close;
        connection->chunkSize = response.chunkSize;
        connection->chunkIntervalMs = qMax(0, response.chunkIntervalMs);
        sendBodyChunk(socket, connection->id);
        return;
    }
    socket->write(body);
    finishResponse(socket, close);
}

// generation is the connection id captured when the trickle began. A missing connection or a
// different id ends the trickle silently.
void TestHttpServer::sendBodyChunk(QTcpSocket *socket, quint64 generation)
{
    Connection *connection = m_connections.value(socket);
    if (!connection || connection->id != generation)
        return;
    socket->write(connection->pendingBody.left(connection->chunkSize));
    connection->pendingBody.remove(0, connection->chunkSize);
    if (connection->pendingBody.isEmpty()) {
        finishResponse(socket, connection->closeAfterPending);
        return;
    }
    const QPointer<QTcpSocket> guard(socket);
    // Each later piece goes through a timer, even with an interval of 0, so other events run
    // between pieces.
    QTimer::singleShot(connection->chunkIntervalMs, m_server, [this, guard, generation] {
        if (guard)
            sendBodyChunk(guard.data(), generation);
    });
}

void TestHttpServer::sendGeneratedBody(QTcpSocket *socket)
{
    // Little is queued at a time: the next piece follows when the kernel has
    // taken the previous ones (bytesWritten), so a client that stops reading
    // stops the sending too.
    static const qint64 MaxQueued = 256 * 1024;
    // A 64 KiB repeating pattern; a generated body is this pattern cut to generatedBodySize.
    static const QByteArray Pattern = QByteArray("0123456789abcdef").repeated(4096);
    Connection *connection = m_connections.value(socket);
    if (!connection || connection->generatedRemaining <= 0)
        return;
    // For example, with nothing queued and 1,000,000 bytes to go, and nothing flushed meanwhile,
    // four 65,536-byte pieces fill the 262,144-byte limit. The remaining 737,856 bytes wait for
    // the next bytesWritten.
    while (connection->generatedRemaining > 0 && socket->bytesToWrite() < MaxQueued) {
        const qint64 n = qMin<qint64>(Pattern.size(), connection->generatedRemaining);
        socket->write(Pattern.constData(), n);
        connection->generatedRemaining -= n;
    }
    if (connection->generatedRemaining == 0)
        finishResponse(socket, connection->closeAfterGenerated);
}

void TestHttpServer::finishResponse(QTcpSocket *socket, bool close)
{
    Connection *connection = m_connections.value(socket);
    if (!connection)
        return;
    // disconnectFromHost closes only after queued data is written, so the whole answer still goes
    // out.
    if (close) {
        socket->disconnectFromHost();
        return;
    }
    // Otherwise the connection becomes free, and any request already buffered behind this one is
    // handled at once.
    connection->busy = false;
    handleNextRequest(socket);
}
