#ifndef CONFIGURATION_H
#define CONFIGURATION_H

#include "fileserver.h"
#include "updatechecker.h"

#include <QObject>
#include <QString>
#include <QStringList>

// The file server's base URL when no alpha channel names another one:
// QC3_DOWNLOAD_BASE_URL from the environment when set, otherwise the URL the
// program was built with; always ends with "/".
QString defaultDownloadBaseUrl();

// Every value of a Configuration as plain data: what tests and benchmarks
// start a configuration from instead of reading a command line.
struct ConfigurationSettings
{
    bool ready = false;
    int clientUpdate = 0;
    int channel = 0;
    QString clientType;
    int versionNr = 0;
    QString versionString;
    QString tempDir;
    QString installDir;
    QString proxy;
    int streams = 6;
    // Empty: the directory of the program file.
    QString programDir;
    // The file server's base URL; ends with "/".
    QString downloadBaseUrl;
    // A person asked for a version below the installed one (--allow-downgrade).
    bool allowDowngrade = false;
    // Every installed file is read, the digest record ignored (--verify).
    bool verifyAll = false;
};

// What one run of the updater needs to know before it can start: kind of run,
// channel, client type, version, directories, proxy and parallel downloads.
// The rest of the program reads it; only its own operations change it.
class Configuration : public QObject
{
    Q_OBJECT

public:
    enum Channel { STABLE = 0, BETA = 1, ALPHA = 2 };

    explicit Configuration(QObject *parent = nullptr);
    // A configuration with these values, as if read from a command line.
    explicit Configuration(const ConfigurationSettings &settings, QObject *parent = nullptr);

    // The values as they are now, and all of them replaced at once (what a
    // test does between two steps of a run).
    ConfigurationSettings settings() const;
    void applySettings(const ConfigurationSettings &settings);

    // The option by which a person lets the run install a version below the
    // installed one; it may stand anywhere among the arguments.
    static const QString AllowDowngradeOption;
    // The option that has every installed file read and what differs
    // repaired, whatever the digest record says; anywhere among the arguments.
    static const QString VerifyOption;

    // Reads the application's own arguments; false ends the program.
    bool parseCommandLineOptions();
    // Same with an explicit list that starts with the program name.
    bool parseCommandLineOptions(const QStringList &arguments);

    // From now on parseCommandLineOptions() leaves the version server to
    // startVersionQuery(): the program asks it once its window is on screen.
    void deferVersionQuery() { m_deferVersionQuery = true; }
    // Asks the version server when a deferred parse left that to do; once.
    void startVersionQuery();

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
    QString programDir() const { return m_values.programDir; }
    void setProgramDir(const QString &dir) { m_values.programDir = dir; }

    bool isReady() const { return m_values.ready; }
    int clientUpdate() const { return m_values.clientUpdate; }
    int channel() const { return m_values.channel; }
    QString clientType() const { return m_values.clientType; }
    int versionNr() const { return m_values.versionNr; }
    QString versionString() const { return m_values.versionString; }
    QString tempDir() const { return m_values.tempDir; }
    QString installDir() const { return m_values.installDir; }
    QString proxy() const { return m_values.proxy; }
    int streams() const { return m_values.streams; }
    bool allowDowngrade() const { return m_values.allowDowngrade; }
    bool verifyAll() const { return m_values.verifyAll; }
    // The file server's base URL for this run; always ends with "/".
    QString downloadBaseUrl() const { return m_values.downloadBaseUrl; }
    // Where this run's product files are downloaded from.
    FileServer fileServer() const { return FileServer(m_values.downloadBaseUrl); }

signals:
    // The version has arrived from the version server and been accepted.
    void ready();
    void fatalError(QString errorMessage);
    // The version server could not be asked or gave no versions; reason
    // names the URL and why, for the error box's details.
    void versionQueryFailed(QString reason);
    void message(QString message);

public slots:
    void on_updateAvailable(UpdateVersions versions);

private slots:
    void onVersionQueryFailed(QString description);

private:
    void askVersionServer();

    ConfigurationSettings m_values;
    bool m_deferVersionQuery = false;
    bool m_versionQueryPending = false;
    // Which URL failed and why, for the error box; empty while nothing failed.
    QString m_versionQueryFailure;
};

#endif // CONFIGURATION_H
