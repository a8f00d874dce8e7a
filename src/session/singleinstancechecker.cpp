#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const int TimeoutMs = 1000;

// The socket lives in the shared temporary directory under a predictable name,
// so the other end must be proven to run as this user before it is trusted.
bool peerIsSameUser(qintptr descriptor)
{
    if (descriptor < 0)
        return false;
    struct ucred credentials = {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

} // namespace

SingleInstanceChecker::SingleInstanceChecker(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    // A failure (for example a stale socket file) leaves the guard silent:
    // later starts are then simply not refused.
    m_server->listen(serverName());
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    m_server->close();
    if (m_socket)
        m_socket->close();
}

QString SingleInstanceChecker::serverName()
{
    return serverName(QCoreApplication::applicationFilePath(), QDir::homePath());
}

QString SingleInstanceChecker::serverName(const QString &programFilePath, const QString &homePath)
{
    QString key = programFilePath.toLower() + homePath;
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const quint16 checksum = qChecksum(bytes.constData(), static_cast<uint>(bytes.size()));
    return QStringLiteral("QC3ClientUpdate") + QString::number(checksum, 16);
}

bool SingleInstanceChecker::sendToRunningInstance(const QString &message)
{
    QLocalSocket socket;
    socket.connectToServer(serverName(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(TimeoutMs))
        return false;
    if (!peerIsSameUser(socket.socketDescriptor())) {
        qDebug() << "Ignoring single-instance socket of another user" << socket.fullServerName();
        return false;
    }
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(TimeoutMs);
}

void SingleInstanceChecker::onNewConnection()
{
    delete m_socket;
    m_socket = m_server->nextPendingConnection();
    if (!m_socket)
        return;
    if (!peerIsSameUser(m_socket->socketDescriptor())) {
        delete m_socket;
        m_socket = nullptr;
        return;
    }
    connect(m_socket, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    const int end = bytes.indexOf('\0');
    const QString message = QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
    // The socket is released before the signal so that a receiver that ends
    // the program finds nothing left half-handled.
    m_socket->deleteLater();
    m_socket = nullptr;
    emit otherInstanceActivate(message);
}
