#ifndef BANNER_H
#define BANNER_H

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>

class QTimerEvent;
class QUdpSocket;

// Asks the banner server over UDP which banner to show: a two-byte request,
// one reply datagram "image URL,click URL", one resend after 5 seconds. Every
// failure ends silently with a log line; nothing depends on a banner.
class Banner : public QObject
{
    Q_OBJECT

public:
    static const quint16 DefaultPort = 2009;
    static const int ReplyTimeoutMs = 5000;
    static const int MaxReplySize = 1024;

    explicit Banner(QObject *parent = nullptr);

    // Resolves the server and sends the request; the answer comes as bannerFound.
    void run();

    // Where run() asks; initially the configured server (configuredServer).
    // An empty host turns the lookup off.
    void setServer(const QString &host, quint16 port);
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }

    // QC3_BANNER_HOST from the environment when set (also when empty),
    // otherwise the host the program was built with. Either may carry a
    // port as "host:port"; without one the port is 2009.
    static QString configuredServerSetting();
    // Splits "host" or "host:port"; false for a port that is not 1..65535.
    static bool parseServerSetting(const QString &setting, QString *host, quint16 *port);

signals:
    void bannerFound(QString bannerUrl, QString clickUrl);

private slots:
    void onResolved(QHostInfo hostInfo);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void sendRequest();
    // Whether a datagram came from the server the request was sent to.
    bool isFromServer(const QHostAddress &sender, quint16 senderPort) const;
    void handleReply(const QString &reply);

    QUdpSocket *m_socket = nullptr;
    QBasicTimer m_timer;
    QHostAddress m_address;
    int m_retries = 0;
    QString m_host;
    quint16 m_port = DefaultPort;
};

#endif // BANNER_H
