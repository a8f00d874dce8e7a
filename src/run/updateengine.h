#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H

#include <QByteArray>
#include <QObject>
#include <QString>

class BannerDownload;
class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QTimer;
class WorkerPool;

// Drives one update run: continues or clears the session recorded in
// update.ini, fixes the run's directories, runs the root task, forwards its
// progress and texts, polls the download counters once a second and tidies up
// after a successful run. It never calls the window; the window calls it and
// listens to its signals.
class UpdateEngine : public QObject
{
    Q_OBJECT

public:
    enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };

    static const int PollIntervalMs = 1000;

    // Touches neither files nor the network: the window is built and shown
    // first, and setUpNetwork() follows once it is on screen.
    UpdateEngine(Configuration* configuration, QObject* parent = nullptr);
    ~UpdateEngine() override;

    // Reads the download settings of update.ini, creates the access manager
    // and applies the proxy; once only, later calls do nothing. An invalid
    // proxy is reported with fatalError from the event loop. initialize(),
    // startUpdate() and getBanner() call it themselves when the owner has not.
    void setUpNetwork();

    // Prepares a run (state PRE_INIT required): continues the recorded
    // session of the same version or clears another version's, creates the
    // download directory and writes the session record. Another version's
    // session whose interrupted installation cannot be recovered is kept,
    // and the run stops with fatalError.
    bool initialize();
    // Creates and starts the root task (state POST_INIT required).
    bool startUpdate();
    bool isSessionActive() const { return m_State == POST_INIT || m_State == RUNNING; }
    // After a run ended without success: back to PRE_INIT (state CANCELED required).
    void resetCanceled();

    // Shows the cached banner or starts a banner lookup; the result comes as
    // bannerFound.
    void getBanner();

    int state() const { return m_State; }
    // The root task of the running run, null outside RUNNING.
    MainTaskSpecification* mainTask() const { return m_MainTask; }
    // Null until setUpNetwork().
    QNetworkAccessManager* networkAccessManager() const { return m_AccessManager; }

    // Start-up clean-up of files that earlier updater versions left behind.
    static void removeQt4Files(const QString& dir);
    static void removeOldFiles(const QString& dir);

    // Whether dir is a download directory of this updater (DownloadDirectory::isSafe
    // in the system temporary directory). Only such directories are ever
    // continued or emptied: update.ini names them, and a stale or edited file
    // must not be able to point the run at another user's directory or the
    // clean-up at the user's own data.
    static bool isOwnDownloadDirectory(const QString& dir);

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                          bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskProgress(qreal doneFrac);
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(QString bannerUrl, QString clickUrl);

private:
    void cleanup();
    // After a client run: the floor and the signed ini it came from.
    bool recordInstalledRelease();
    // After a client run: the digests the plan learnt and those of the files
    // the run installed, for the next plan.
    bool recordInstalledDigests();
    // Empties and removes a recorded download directory; true when it is gone.
    // Directories that are not ours are logged and left alone.
    bool removeDownloadDirectory(const QString& dir);
    void removeDirectoryContents(const QString& dir);
    void dropMainTask();
    // Stops a run whose recorded session still holds a journal to recover;
    // always returns false.
    bool refuseUnrecoveredSession(const QString& downloadDir);
    QString sessionIniPath() const;
    // update.ini of the installation when a client run works on an
    // installation other than its own directory (the self-update's new copy),
    // else empty.
    QString installationIniPath() const;
    BannerDownload* bannerDownload();

    int m_State = PRE_INIT;
    Configuration* m_Configuration;
    MainTaskSpecification* m_MainTask = nullptr;
    QTimer* m_Timer;
    // The thousandth of the run last shown: the window's bar has no finer
    // steps, and a run of many files reports far more often than that.
    int m_ShownPermille = -1;
    // Created by setUpNetwork(): its construction loads Qt's network
    // plugins, which costs more than building and showing the window.
    QNetworkAccessManager* m_AccessManager = nullptr;
    // Where the run's blocking work goes; the root task of each run is its
    // child, so that the tasks find it and it outlives their workers.
    WorkerPool* m_WorkerPool;
    // The banner's download state lives in its own object, created on first use.
    BannerDownload* m_BannerDownload = nullptr;
};

#endif // UPDATEENGINE_H
