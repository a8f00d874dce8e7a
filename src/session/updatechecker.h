#ifndef UPDATECHECKER_H
#define UPDATECHECKER_H

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>

// Channel name -> (version number as decimal text, version display text).
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

// The version server's URL: QC3_VERSION_URL from the environment when set,
// otherwise the URL the program was built with.
QString versionUrl();

// Asks the version server once for the current version of every channel.
class UpdateChecker : public QObject
{
    Q_OBJECT

public:
    explicit UpdateChecker(QObject *parent = nullptr);

    // Starts the query and returns at once; update_available follows later.
    void checkForUpdate();

    // Turns the server's raw answer into a table; empty when it does not
    // decode (then *problem, when given, says why) or lists no channel.
    static UpdateVersions decodeVersions(const QByteArray &updateData,
                                         QString *problem = nullptr);

signals:
    // Emitted exactly once per query; empty when the query or the decoding failed.
    void update_available(UpdateVersions versions);
    // One line naming the URL and the reason; emitted right before an empty
    // update_available.
    void query_failed(QString description);

public slots:
    void on_updateCheckAvailable(QByteArray updateData);

private slots:
    void onDownloadFailed(QString reason);

private:
    QString m_url;
    QString m_failureReason;
};

#endif // UPDATECHECKER_H
