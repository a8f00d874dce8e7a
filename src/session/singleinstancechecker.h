#ifndef SINGLEINSTANCECHECKER_H
#define SINGLEINSTANCECHECKER_H

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// Makes a running updater reachable for later starts of the same program file
// by the same user, through a local socket.
class SingleInstanceChecker : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstanceChecker(QObject *parent = nullptr);
    ~SingleInstanceChecker() override;

    // True when an instance of this user took the message.
    static bool sendToRunningInstance(const QString &message);
    // "QC3ClientUpdate" + checksum of the program file path and home directory.
    static QString serverName();
    static QString serverName(const QString &programFilePath, const QString &homePath);

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    QLocalServer *m_server = nullptr;
    QLocalSocket *m_socket = nullptr;
};

#endif // SINGLEINSTANCECHECKER_H
