/*
 * Asks a UDP banner server which banner to show. The constructor reads the configured server and
 * binds a socket to a system-chosen port; run() resolves the host asynchronously, onResolved picks
 * the first IPv4 address, and sendRequest sends the request and arms the reply timer. timerEvent
 * resends once, onReadyRead accepts only datagrams from that address and port and hands them to
 * handleReply, which emits bannerFound; a socket error stops the timer.
 */
#include "banner.h"

#include <QDebug>
#include <QTimerEvent>
#include <QUdpSocket>

Banner::Banner(QObject *parent)
    : QObject(parent)
{
    qDebug() << "Creating Banner";
    // An invalid setting clears the host, so run() only logs and returns.
    if (!parseServerSetting(configuredServerSetting(), &m_host, &m_port)) {
        qDebug() << "Invalid banner server setting:" << configuredServerSetting();
        m_host.clear();
    }
    m_socket = new QUdpSocket(this);
    // Port 0 lets the system pick the local port, and the reply comes back to it.
    m_socket->bind(QHostAddress(QHostAddress::Any), 0);
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &Banner::onError);
}

QString Banner::configuredServerSetting()
{
    if (qEnvironmentVariableIsSet("QC3_BANNER_HOST"))
        return qEnvironmentVariable("QC3_BANNER_HOST");
    return QStringLiteral(QC3_BANNER_HOST_DEFAULT);
}

bool Banner::parseServerSetting(const QString &setting, QString *host, quint16 *port)
{
    const QString trimmed = setting.trimmed();
    *port = DefaultPort;
    // Examples: "h:8080" gives h and 8080; "::1" has two colons and is taken whole with port 2009;
    // "h:" and "h:0" fail.
    const int colon = trimmed.lastIndexOf(QLatin1Char(':'));
    // One colon separates a port; more belong to an IPv6 literal, which the
    // lookup never uses anyway.
    if (colon < 0 || trimmed.indexOf(QLatin1Char(':')) != colon) {
        *host = trimmed;
        return true;
    }
    bool ok = false;
    const uint value = trimmed.midRef(colon + 1).toUInt(&ok);
    if (!ok || value == 0 || value > 65535) {
        host->clear();
        return false;
    }
    *host = trimmed.left(colon);
    *port = quint16(value);
    return true;
}

void Banner::setServer(const QString &host, quint16 port)
{
    m_host = host;
    m_port = port;
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
    if (m_host.isEmpty()) {
        qDebug() << "No banner server configured";
        return;
    }
    // The lookup is asynchronous; its result arrives in onResolved on this object.
    QHostInfo::lookupHost(m_host, this, &Banner::onResolved);
}

void Banner::onResolved(QHostInfo hostInfo)
{
    qDebug() << "Banner server lookup resolved, error =" << int(hostInfo.error());
    if (hostInfo.error() != QHostInfo::NoError)
        return;
    const QList<QHostAddress> addresses = hostInfo.addresses();
    if (addresses.isEmpty())
        return;
    // Cleared first so that an address from an earlier lookup is not reused when no IPv4 address
    // is found.
    m_address.clear();
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_address = address;
            break;
        }
    }
    if (!m_address.isNull())
        sendRequest();
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << m_address;
    static const char request[2] = {0x01, 0x01};
    if (m_socket->writeDatagram(request, sizeof request, m_address, m_port) < 0) {
        qDebug() << "Failed to write to banner server";
        m_timer.stop();
        return;
    }
    // The single timer restarts on each send, so the resend gets its own 5 seconds.
    m_timer.start(ReplyTimeoutMs, this);
}

void Banner::timerEvent(QTimerEvent *event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() == m_timer.timerId()) {
        // m_retries starts at 0: the first timeout resends, and any later one stops the timer.
        if (m_retries++ <= 0)
            sendRequest();
        else
            m_timer.stop();
    }
    QObject::timerEvent(event);
}

void Banner::onReadyRead()
{
    // Each pending datagram on its own: one from a stranger must not hide the
    // server's answer behind it.
    while (m_socket->hasPendingDatagrams()) {
        char buffer[MaxReplySize];
        QHostAddress sender;
        quint16 senderPort = 0;
        // A datagram longer than MaxReplySize is cut to its first 1024 bytes.
        const qint64 size = m_socket->readDatagram(buffer, sizeof buffer, &sender, &senderPort);
        if (size < 0) {
            qDebug() << "Received no data from banner server";
            return;
        }
        if (!isFromServer(sender, senderPort)) {
            qDebug() << "Ignoring datagram from" << sender << senderPort << "instead of"
                     << m_address << m_port;
            continue;
        }
        // Each accepted datagram stops the timer and goes to handleReply, so two replies emit
        // twice.
        m_timer.stop();
        handleReply(QString::fromLatin1(buffer, int(size)));
    }
}

bool Banner::isFromServer(const QHostAddress &sender, quint16 senderPort) const
{
    // Anyone can send a datagram to our port, and a forged banner could lead
    // the user anywhere: only the address the request went to answers it.
    // The socket listens on both protocols, so IPv4 senders may come mapped.
    return !m_address.isNull() && senderPort == m_port
            && sender.isEqual(m_address, QHostAddress::ConvertV4MappedToIPv4);
}

void Banner::handleReply(const QString &reply)
{
    qDebug() << "Reply from banner server:" << reply;
    // "img,click" gives two parts and emits; a URL containing a comma makes three parts and is
    // rejected.
    const QStringList parts = reply.split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() == 2)
        emit bannerFound(parts.at(0), parts.at(1));
    else
        qDebug() << "invalid response:" << reply;
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    qDebug().nospace() << "banner had socketerror: " << int(socketError);
    // Stopping the timer here also cancels the pending resend.
    m_timer.stop();
}
