#ifndef CONFIGURATION_H
#define CONFIGURATION_H

#include "updatechecker.h"

#include <QObject>
#include <QString>
#include <QStringList>

// Base URL of the product files of every version; always ends with "/".
// Set by Configuration::getUpdateChannel, read by the download tasks.
extern QString downloadBaseUrl;

// The client type names: "client_linux_amd64" or "update_linux_amd64".
QString clientTypeName(bool isClient);

// The file server's base URL when no alpha channel names another one:
// QC3_DOWNLOAD_BASE_URL from the environment when set, otherwise the URL the
// program was built with; always ends with "/".
QString defaultDownloadBaseUrl();

// What one run of the updater needs to know before it can start: kind of run,
// channel, client type, version, directories, proxy and parallel downloads.
class Configuration : public QObject
{
    Q_OBJECT

public:
    enum Channel { STABLE = 0, BETA = 1, ALPHA = 2 };

    explicit Configuration(QObject *parent = nullptr);

    // Reads the application's own arguments; false ends the program.
    bool parseCommandLineOptions();
    // Same with an explicit list that starts with the program name.
    bool parseCommandLineOptions(const QStringList &arguments);

    void getUpdateChannel();
    bool getDefaultParameters();
    bool setClientTypeAndVersion(const QStringList &arguments, int index);
    bool setVersionNr(const QString &versionText, const QString &errorText);
    bool createTempDir();
    bool initalizeStart(const QString &tempDir, const QString &installDir);
    void readUpdateIniSettings();

    // User configuration directory; always ends with a separator.
    static QString getConfigDir();

    // The directory of the program file by default; tests point it elsewhere.
    QString programDir() const { return m_programDir; }
    void setProgramDir(const QString &dir) { m_programDir = dir; }

    bool isReady() const { return m_ready; }
    int clientUpdate() const { return m_clientUpdate; }
    int channel() const { return m_channel; }
    QString clientType() const { return m_clientType; }
    int versionNr() const { return m_versionNr; }
    QString versionString() const { return m_versionString; }
    QString tempDir() const { return m_tempDir; }
    QString installDir() const { return m_installDir; }
    QString proxy() const { return m_proxy; }
    int streams() const { return m_streams; }

    // Read directly by the engine and the tasks; written only by this class.
    bool m_ready = false;
    int m_clientUpdate = 0;
    int m_channel = STABLE;
    QString m_clientType;
    int m_versionNr = 0;
    QString m_versionString;
    QString m_tempDir;
    QString m_installDir;
    QString m_proxy;
    int m_streams = 6;

signals:
    // The version has arrived from the version server and been accepted.
    void ready();
    void fatalError(QString errorMessage);
    void message(QString message);

public slots:
    void on_updateAvailable(UpdateVersions versions);

private slots:
    void onVersionQueryFailed(QString description);

private:
    QString m_programDir;
    // Which URL failed and why, for the error box; empty while nothing failed.
    QString m_versionQueryFailure;
};

#endif // CONFIGURATION_H
