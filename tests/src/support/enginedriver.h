// Drives update runs through UpdateEngine without a window: a sandbox with
// its own configuration directory, temporary directory, installation and file
// server, and a driver that initialises and starts a run and records what the
// engine reports until it ends.
#ifndef ENGINEDRIVER_H
#define ENGINEDRIVER_H

#include "testhttpserver.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class Configuration;
class UpdateEngine;

// Per-test surroundings of an updater: QC3_CONFIG_DIR, TMPDIR and
// QC3_DOWNLOAD_BASE_URL point into a private directory and at a file server
// on 127.0.0.1 that serves serverRoot(); the destructor restores them.
class UpdaterSandbox
{
public:
    UpdaterSandbox();
    ~UpdaterSandbox();
    UpdaterSandbox(const UpdaterSandbox&) = delete;
    UpdaterSandbox& operator=(const UpdaterSandbox&) = delete;

    // False when the directories or the server could not be set up.
    bool isValid() const { return m_Valid; }

    QString root() const { return m_Root.path(); }
    QString configDir() const { return root() + QStringLiteral("/config"); }
    // The system temporary directory as the updater sees it.
    QString tempDir() const { return root() + QStringLiteral("/tmp"); }
    QString installDir() const { return root() + QStringLiteral("/install"); }
    QString serverRoot() const { return root() + QStringLiteral("/server"); }
    // Scratch space of the test itself (input trees, ...).
    QString workDir() const { return root() + QStringLiteral("/work"); }
    TestHttpServer& server() { return m_Server; }

    // The download directories the updater created so far.
    QStringList downloadDirs() const;

    // A configuration for a run from programDir (installDir() when empty)
    // parsed from the updater's arguments (without the program name).
    std::unique_ptr<Configuration> makeConfiguration(const QStringList& arguments,
                                                     const QString& programDir = QString());

private:
    struct SavedVariable
    {
        QByteArray name;
        bool wasSet;
        QByteArray value;
    };
    void setVariable(const char* name, const QString& value);

    QTemporaryDir m_Root;
    TestHttpServer m_Server;
    QList<SavedVariable> m_Saved;
    bool m_Valid = false;
};

// One engine and the record of its signals.
class EngineDriver : public QObject
{
    Q_OBJECT

public:
    explicit EngineDriver(Configuration* configuration);
    ~EngineDriver() override;

    UpdateEngine* engine() const { return m_Engine; }

    // initialize() and startUpdate(), then waits until the engine reports
    // the end. False when initialize() failed, or nothing ended within the
    // safety limit (a hung run, reported as such instead of blocking forever).
    bool run(int safetyLimitMs = 300000);

    // Asks the engine to cancel, from the event loop, right after the first
    // message containing text.
    void cancelOnMessage(const QString& text);
    // Calls hook from the event loop after the first message containing text.
    void onMessage(const QString& text, std::function<void()> hook);

    bool initialized = false;
    bool hung = false;
    int finishedCount = 0;
    int canceledCount = 0;
    QStringList messages;
    QStringList errors;
    QStringList fatalErrors;
    QList<qreal> progress;
    struct DownloadPoll
    {
        qulonglong done;
        qulonglong total;
        qulonglong speed;
        bool downloading;
    };
    QList<DownloadPoll> downloadPolls;

    bool hasMessage(const QString& text) const { return messages.contains(text); }
    // Messages, one a line, for failure output.
    QString log() const { return messages.join(QLatin1Char('\n')); }

private:
    struct Hook
    {
        QString text;
        std::function<void()> call;
        bool done;
    };

    UpdateEngine* m_Engine;
    QList<Hook> m_Hooks;
};

#endif // ENGINEDRIVER_H
