/*
 * Sets up a throwaway updater environment and drives one UpdateEngine through a run.
 * UpdaterSandbox creates five directories under a private temporary root and starts a local file
 * server on serverRoot(). It then points three environment variables at them, saving the earlier
 * values so the destructor can put them back. EngineDriver owns an engine parented to itself and
 * copies each engine signal into public lists and counters. Message hooks fire once each, deferred
 * to the event loop. run() initialises and starts the engine, then spins a local event loop until
 * the run finishes, is cancelled or hits the safety timer.
 */
#include "enginedriver.h"

#include "configuration.h"
#include "updateengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

UpdaterSandbox::UpdaterSandbox()
{
    // Any failed step returns early with m_Valid still false, before any environment variable has
    // been changed.
    if (!m_Root.isValid())
        return;
    for (const QString& dir : {configDir(), tempDir(), installDir(), serverRoot(), workDir()}) {
        if (!QDir().mkpath(dir))
            return;
    }
    // The server must be running before the variables are set, because the download base URL comes
    // from it.
    if (!m_Server.start())
        return;
    m_Server.setFileRoot(serverRoot());
    setVariable("QC3_CONFIG_DIR", configDir());
    setVariable("TMPDIR", tempDir());
    setVariable("QC3_DOWNLOAD_BASE_URL", m_Server.baseUrl() + QLatin1Char('/'));
    m_Valid = true;
}

UpdaterSandbox::~UpdaterSandbox()
{
    // Restores newest first. If one variable was set twice, the last restore writes the first
    // saved value, which is the one from before the sandbox.
    for (int i = m_Saved.size() - 1; i >= 0; --i) {
        const SavedVariable& saved = m_Saved.at(i);
        if (saved.wasSet)
            qputenv(saved.name.constData(), saved.value);
        else
            qunsetenv(saved.name.constData());
    }
    m_Server.stop();
}

void UpdaterSandbox::setVariable(const char* name, const QString& value)
{
    // wasSet separates an unset variable from one set to an empty value, so the destructor can
    // unset it again instead of leaving it empty.
    m_Saved.append({QByteArray(name), qEnvironmentVariableIsSet(name), qgetenv(name)});
    qputenv(name, value.toLocal8Bit());
}

QStringList UpdaterSandbox::downloadDirs() const
{
    QStringList dirs;
    // Only directories matching quillcast_temp_* are listed, sorted by name, and returned as full
    // paths under tempDir().
    const QStringList names = QDir(tempDir()).entryList(QStringList{QStringLiteral("quillcast_temp_*")},
                                                        QDir::Dirs | QDir::NoDotAndDotDot,
                                                        QDir::Name);
    for (const QString& name : names)
        dirs << tempDir() + QLatin1Char('/') + name;
    return dirs;
}

std::unique_ptr<Configuration> UpdaterSandbox::makeConfiguration(const QStringList& arguments,
                                                                 const QString& programDir)
{
    std::unique_ptr<Configuration> configuration(new Configuration);
    configuration->setProgramDir(programDir.isEmpty() ? installDir() : programDir);
    // "update" stands in the program-name slot, because the caller's arguments leave it out.
    configuration->parseCommandLineOptions(QStringList{QStringLiteral("update")} + arguments);
    return configuration;
}

EngineDriver::EngineDriver(Configuration* configuration)
    : m_Engine(new UpdateEngine(configuration, this))
{
    connect(m_Engine, &UpdateEngine::message, this, [this](const QString& text) {
        messages << text;
        // Matching is by substring. Each hook fires at most once, on its first matching message,
        // and several hooks may fire on the same message.
        for (int i = 0; i < m_Hooks.size(); ++i) {
            if (m_Hooks.at(i).done || !text.contains(m_Hooks.at(i).text))
                continue;
            m_Hooks[i].done = true;
            // Later, from the event loop: not from inside the emitting task.
            QTimer::singleShot(0, this, m_Hooks.at(i).call);
        }
    });
    connect(m_Engine, &UpdateEngine::error, this,
            [this](const QString& text) { errors << text; });
    connect(m_Engine, &UpdateEngine::fatalError, this,
            [this](const QString& text) { fatalErrors << text; });
    connect(m_Engine, &UpdateEngine::updateProgress, this,
            [this](qreal fraction) { progress << fraction; });
    connect(m_Engine, &UpdateEngine::downloadProgress, this,
            [this](qulonglong done, qulonglong total, qulonglong speed, bool downloading) {
                downloadPolls.append({done, total, speed, downloading});
            });
    connect(m_Engine, &UpdateEngine::updateFinished, this, [this] { ++finishedCount; });
    connect(m_Engine, &UpdateEngine::updateCanceled, this, [this] { ++canceledCount; });
}

EngineDriver::~EngineDriver() = default;

void EngineDriver::cancelOnMessage(const QString& text)
{
    onMessage(text, [this] { m_Engine->cancelUpdate(); });
}

void EngineDriver::onMessage(const QString& text, std::function<void()> hook)
{
    m_Hooks.append({text, std::move(hook), false});
}

bool EngineDriver::run(int safetyLimitMs)
{
    initialized = m_Engine->initialize();
    if (!initialized)
        return false;
    // The counters add up over the driver's lifetime, so the end of this run is detected as a
    // change from their current sum.
    const int endsBefore = finishedCount + canceledCount;
    QEventLoop loop;
    connect(m_Engine, &UpdateEngine::updateFinished, &loop, &QEventLoop::quit);
    connect(m_Engine, &UpdateEngine::updateCanceled, &loop, &QEventLoop::quit);
    QTimer safety;
    safety.setSingleShot(true);
    connect(&safety, &QTimer::timeout, &loop, &QEventLoop::quit);
    safety.start(safetyLimitMs);
    m_Engine->startUpdate();
    // The engine may already have ended inside startUpdate(). Then quit was emitted before the
    // loop existed, and exec() would wait until the safety timer fired.
    if (finishedCount + canceledCount == endsBefore)
        loop.exec();
    // If neither counter moved, the loop was left only by the safety timer.
    hung = finishedCount + canceledCount == endsBefore;
    // Lets the deferred deletion of the root task and late queued signals run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return !hung;
}
