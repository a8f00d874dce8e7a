#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "ui_mainwindow.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QTimer;

class Configuration;
class QCloseEvent;
class QPaintEvent;
class UpdateEngine;

// The updater's only window: status text, progress, the details log and the
// banner. It owns the engine, starts a run when the configuration is ready,
// asks before a running update is aborted and hands over to the client or the
// new updater at the end. The update logic itself lives in the engine.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    // The program's exit statuses: the window ends the event loop with them.
    enum ExitStatus {
        NormalExit = 0,
        // The configuration could not be completed (command line, version
        // server, temporary directory).
        ConfigurationErrorExit = 1,
        // The engine failed fatally during the run.
        EngineErrorExit = 2,
    };

    // The configuration is not owned and must outlive the window.
    explicit MainWindow(Configuration *config, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Fills the header with the target version, the channel and the step.
    void updateStatusText();

    UpdateEngine *engine() const { return m_engine; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

public slots:
    // Starts a run unless one is active or the version is not known yet.
    void onStartUpdate();
    // What waits until the window is on screen: the version query, the
    // engine's network set-up and the banner. Called from the event loop after the first paint, and
    // before a run starts in any case; once only.
    void onShown();

private slots:
    void onFatalConfigError(QString errorMessage);
    void onVersionQueryFailed(QString reason);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    void onStartNewUpdater();
    void onStartQC3Client();
    void onAppendText(QString text);
    void onProgressUpdate(qreal doneFrac);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(QString message);
    void onBannerFound(QByteArray bannerImage, QString clickUrl);
    void onDetailsPressed();

private:
    // The version text as the new updater's argument, "#" for none or for a
    // text that could be taken as an option.
    QString versionTextArgument() const;
    void showCritical(const QString &title, const QString &text);
    // Puts the lines waiting for the details log into it, in one edit.
    void flushLog();

    Ui_MainWindow ui;
    Configuration *m_config;
    UpdateEngine *m_engine;
    bool m_finishing = false;
    bool m_abortRequested = false;
    bool m_painted = false;
    bool m_shown = false;
    // Lines for the details log not in it yet: a run of many files sends
    // thousands, and each edit of the log lays its text out again, so lines
    // that come close together go in together.
    QStringList m_pendingLog;
    QTimer *m_logTimer = nullptr;
    QElapsedTimer m_logFlushed;
};

#endif // MAINWINDOW_H
