#include "updateengine.h"

#include "bannerdownload.h"
#include "configuration.h"
#include "digestrecord.h"
#include "downloaddirectory.h"
#include "filekeys.h"
#include "fileserver.h"
#include "installedversion.h"
#include "installrecovery.h"
#include "maintaskspecification.h"
#include "proxysetup.h"
#include "signaturecheck.h"
#include "updateinidata.h"
#include "workerpool.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimer>

#include <cstdlib>

namespace {

const char* const Qt4Files[] = {"libQtSql.so.4", "libQtNetwork.so.4", "libQtGui.so.4",
                                "libQtCore.so.4"};

const char* const OldFiles[] = {"update",
                                "libQtCore.so.4",
                                "libQtGui.so.4",
                                "libQtNetwork.so.4",
                                "libQtSql.so.4",
                                "libQt5Core.so.5",
                                "libQt5Gui.so.5",
                                "libQt5Network.so.5",
                                "libQt5Sql.so.5",
                                "libqgif.so",
                                "libqjpeg.so",
                                "libqtaccessiblewidgets.so",
                                "libsqlite.so"};

const QDir::Filters EntryFilter = QDir::Hidden | QDir::System | QDir::NoSymLinks
        | QDir::NoDotAndDotDot;

} // namespace

UpdateEngine::UpdateEngine(Configuration* configuration, QObject* parent)
    : QObject(parent)
    , m_Configuration(configuration)
{
    connect(m_Configuration, &Configuration::message, this, &UpdateEngine::message);

    m_Timer = new QTimer(this);
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);

    m_WorkerPool = new WorkerPool(this);
}

void UpdateEngine::setUpNetwork()
{
    if (m_AccessManager)
        return;
    m_Configuration->readUpdateIniSettings();
    m_AccessManager = new QNetworkAccessManager(this);

    const QString proxy = m_Configuration->proxy();
    if (!ProxySetup::apply(m_AccessManager, proxy)) {
        qWarning() << "Invalid proxy setting in update.ini:" << proxy;
        // From the event loop, as ever: the caller may be in the middle of
        // starting a run, which the box must not interrupt.
        QMetaObject::invokeMethod(
                this, [this, proxy] { emit fatalError(ProxySetup::invalidProxyMessage(proxy)); },
                Qt::QueuedConnection);
    }
}

UpdateEngine::~UpdateEngine()
{
    // Running downloads hold replies of the access manager, which as an
    // earlier child would otherwise be destroyed before them. The pool first
    // waits for the workers still running and then deletes the run's tasks.
    delete m_BannerDownload;
    delete m_WorkerPool;
}

QString UpdateEngine::sessionIniPath() const
{
    return QDir(m_Configuration->programDir()).filePath(QStringLiteral("update.ini"));
}

QString UpdateEngine::installationIniPath() const
{
    if (m_Configuration->clientUpdate() != 1)
        return QString();
    const QString installDir = QDir::cleanPath(m_Configuration->installDir());
    if (installDir.isEmpty() || installDir == QDir::cleanPath(m_Configuration->programDir()))
        return QString();
    return QDir(installDir).filePath(QStringLiteral("update.ini"));
}

bool UpdateEngine::initialize()
{
    Q_ASSERT_X(m_State == PRE_INIT, "UpdateEngine::initialize", "m_State == PRE_INIT");
    if (m_State != PRE_INIT)
        return false;
    // The download settings are read before this run changes update.ini.
    setUpNetwork();

    try {
        cryptoInit();
    } catch (const crypt_exception& e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }
    std::srand(static_cast<unsigned>(QDateTime::currentSecsSinceEpoch()));

    QString downloadDir;
    QString installDir;
    const QString iniPath = sessionIniPath();
    int recordVersion = 0;
    QString recordDir;
    QString recordInstallDir;
    if (UpdateIniData::getFrom(iniPath, &recordVersion, nullptr, &recordDir, &recordInstallDir)) {
        // A run killed while it installed left its journal there: the
        // installation is made whole before anything reads or changes it.
        QString unsafe;
        InstallRecovery::Outcome recovery = InstallRecovery::NothingFound;
        if (DownloadDirectory::isSafe(recordDir, QDir::tempPath(), &unsafe))
            recovery = InstallRecovery::recover(
                recordDir, recordInstallDir, [this](const QString& text) { emit message(text); });
        qDebug() << "Current version =" << recordVersion << "/ new version ="
                 << m_Configuration->versionNr();
        if (recordVersion != m_Configuration->versionNr() &&
            recovery == InstallRecovery::Incomplete) {
            return refuseUnrecoveredSession(recordDir);
        }
        if (recordVersion == m_Configuration->versionNr()) {
            QString reason;
            if (DownloadDirectory::isSafe(recordDir, QDir::tempPath(), &reason)) {
                qDebug() << "Continuing previous session";
                emit message(QStringLiteral("Previous update session for v. %1 found")
                                     .arg(recordVersion));
                downloadDir = recordDir;
                installDir = recordInstallDir;
            } else {
                // Someone else may have made or changed it since our session
                // ended: nothing in it is used, and it is not ours to delete.
                qWarning() << "Not continuing the session in" << recordDir << ":" << reason;
                emit message(QStringLiteral("Previous update session directory %1 is not safe "
                                            "(%2): starting a new session")
                                     .arg(recordDir, reason));
            }
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                                 .arg(recordVersion)
                                 .arg(recordDir));
            emit message(removeDownloadDirectory(recordDir)
                                 ? QStringLiteral("Ok")
                                 : QStringLiteral("Failed to remove directory"));
            UpdateIniData::removeRecordFrom(iniPath);
        }
    }

    if (!m_Configuration->initalizeStart(downloadDir, installDir))
        return false;

    qDebug() << "initialize" << "modifying update.ini" << m_Configuration->clientUpdate();
    UpdateIniData::modifyIn(iniPath, m_Configuration->versionNr(), m_Configuration->tempDir(),
                            m_Configuration->installDir(), m_Configuration->clientType());
    const QString installIniPath = installationIniPath();
    if (!installIniPath.isEmpty()) {
        // The new copy runs from the download directory, whose record nobody
        // finds again once this process ends: the installation keeps one too,
        // so that the next start continues or removes this session.
        UpdateIniData::modifyIn(installIniPath, m_Configuration->versionNr(),
                                m_Configuration->tempDir(), m_Configuration->installDir(),
                                m_Configuration->clientType());
    }
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::refuseUnrecoveredSession(const QString& downloadDir)
{
    // The journal in that directory is the only record of how to make the
    // installation whole again: the directory and the session record stay.
    qCritical() << "Interrupted installation in" << downloadDir << "still needs recovery";
    emit fatalError(QObject::tr("An interrupted installation in %1 could not be completed or "
                                "undone; the updater stops so that its record is kept. Run "
                                "`update --verify` once the cause (for example a full disk or "
                                "missing permissions) is fixed.")
                        .arg(downloadDir));
    return false;
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT_X(m_State == POST_INIT, "UpdateEngine::startUpdate", "m_State == POST_INIT");
    if (m_State != POST_INIT)
        return false;

    qDebug() << "Starting update";
    setUpNetwork();
    m_MainTask = new MainTaskSpecification(m_AccessManager, m_Configuration, m_WorkerPool, 1.0);
    connect(m_MainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_MainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_MainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_MainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::onTaskProgress);
    m_ShownPermille = -1;
    connect(m_MainTask, &TaskSpecification::message, this, &UpdateEngine::message);

    m_State = RUNNING;
    m_Timer->start(PollIntervalMs);
    // The run may end inside execute(); the end handlers expect RUNNING.
    m_MainTask->execute();
    return true;
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_MainTask)
        return;
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    m_MainTask->getDownloadProgress(&done, &total, &speed, &downloading);
    m_MainTask->endPoll();
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskProgress(qreal doneFrac)
{
    if (sender() != m_MainTask)
        return;
    const int permille = int(doneFrac * 1000);
    if (permille == m_ShownPermille)
        return;
    m_ShownPermille = permille;
    emit updateProgress(doneFrac);
}

void UpdateEngine::cancelUpdate()
{
    if (m_State != RUNNING || !m_MainTask)
        return;
    m_MainTask->cancel();
}

void UpdateEngine::onTaskFinished()
{
    // Only the current root task, and only once.
    if (m_State != RUNNING || sender() != m_MainTask)
        return;
    m_Timer->stop();
    cleanup();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    dropMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    if (m_State != RUNNING || sender() != m_MainTask)
        return;
    m_Timer->stop();
    m_State = CANCELED;
    if (m_MainTask->getState() == TASK_CANCELED)
        emit message(QStringLiteral("User aborted update"));
    dropMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::resetCanceled()
{
    Q_ASSERT_X(m_State == CANCELED, "UpdateEngine::resetCanceled", "m_State==CANCELED");
    if (m_State != CANCELED)
        return;
    m_State = PRE_INIT;
    dropMainTask();
}

void UpdateEngine::dropMainTask()
{
    if (!m_MainTask)
        return;
    disconnect(m_MainTask, nullptr, this, nullptr);
    m_MainTask->deleteLater();
    m_MainTask = nullptr;
}

bool UpdateEngine::recordInstalledRelease()
{
    // The floor comes from the signed ini the plan verified, never from the
    // version the run was asked for, which nobody signed.
    const int signedVersion = m_MainTask ? m_MainTask->getLists().releaseVersion : 0;
    if (signedVersion <= 0) {
        qWarning() << "No verified release version; the installed version record stays";
        return false;
    }
    const QString installDir = m_Configuration->installDir();
    InstalledVersion::keepRelease(installDir, m_Configuration->tempDir() + QLatin1Char('/') +
                                                  FileServer::productIniName(1));
    return InstalledVersion::write(installDir, signedVersion);
}

bool UpdateEngine::recordInstalledDigests()
{
    if (!m_MainTask || m_MainTask->getLists().releaseVersion <= 0)
        return false;
    const UpdateLists& lists = m_MainTask->getLists();
    if (lists.recordUnchanged && lists.replacements.isEmpty() && lists.deletions.isEmpty()) {
        qDebug() << "The digest record is unchanged";
        return true;
    }
    const QString installDir = m_Configuration->installDir();
    DigestRecord record = m_MainTask->takeInstalledDigests();
    QStringList gone;
    for (const DeleteEntry& deletion : lists.deletions)
        gone << deletion.path;
    for (const ReplaceEntry& replaced : lists.replacements)
        gone << replaced.installedPath();
    record.remove(gone);
    // Each installed file was checked against this digest after it was
    // written, so it is not read again. It was written after the plan read
    // the clock, though, within a tick of that check: not trustworthy yet,
    // so the next plan reads it once and may then trust it.
    for (const ReplaceEntry& replaced : lists.replacements) {
        const QString path = replaced.installedPath();
        const QString digest =
            replaced.targetPath.isEmpty() ? replaced.wholeDigest : replaced.targetDigest;
        FileKeys keys;
        if (FileKeys::of(installDir + QLatin1Char('/') + path, &keys))
            record.set(path, keys, digest, false);
    }
    // Every file of the release has its entry, with the digest the plan
    // checked or the installation verified: the record vouches for it.
    if (lists.release.version > 0 && record.size() == lists.releaseFiles &&
        !record.setRelease(lists.release))
        qDebug() << "The digest record cannot vouch for the release";
    if (!record.write(installDir)) {
        qWarning() << "The digest record was not written; the next run reads every file";
        return false;
    }
    qDebug() << "Recorded the digests of" << record.size() << "installed files";
    return true;
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    const QString iniPath = sessionIniPath();
    if (m_Configuration->clientUpdate() == 1) {
        recordInstalledRelease();
        recordInstalledDigests();
        qDebug() << "Removing temporary files";
        emit message(QStringLiteral("Remove temporary files..."));
        QString recordDir;
        if (UpdateIniData::getFrom(iniPath, nullptr, nullptr, &recordDir, nullptr)) {
            removeDownloadDirectory(recordDir);
            UpdateIniData::removeRecordFrom(iniPath);
        }
        const QString installIniPath = installationIniPath();
        if (!installIniPath.isEmpty())
            UpdateIniData::removeRecordFrom(installIniPath);
        emit message(QStringLiteral("Temporary files removed."));
    } else {
        // The new updater runs from the download directory and continues the
        // session there (and records it here again), so only the record goes.
        UpdateIniData::removeRecordFrom(iniPath);
        qDebug() << "Deleted local update.ini" << iniPath;
        emit message(QStringLiteral("Removed temporary update.ini"));
    }
}

bool UpdateEngine::isOwnDownloadDirectory(const QString& dir)
{
    return DownloadDirectory::isSafe(dir, QDir::tempPath());
}

bool UpdateEngine::removeDownloadDirectory(const QString& dir)
{
    if (!isOwnDownloadDirectory(dir)) {
        qWarning() << "Not removing" << dir << ": not a download directory of this updater";
        return false;
    }
    removeDirectoryContents(dir);
    QDir parent(QFileInfo(QDir::cleanPath(QDir(dir).absolutePath())).absolutePath());
    return parent.rmdir(QFileInfo(QDir::cleanPath(dir)).fileName());
}

void UpdateEngine::removeDirectoryContents(const QString& dir)
{
    QDir directory(dir);
    const QStringList files = directory.entryList(QDir::Files | EntryFilter);
    for (const QString& name : files)
        directory.remove(name);
    const QStringList subdirectories = directory.entryList(QDir::Dirs | EntryFilter);
    for (const QString& name : subdirectories) {
        removeDirectoryContents(directory.filePath(name));
        directory.rmdir(name);
    }
}

void UpdateEngine::removeQt4Files(const QString& dir)
{
    const QDir directory(dir);
    for (const char* name : Qt4Files) {
        const QString path = directory.absoluteFilePath(QLatin1String(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::removeOldFiles(const QString& dir)
{
    const QDir directory(dir);
    for (const char* name : OldFiles) {
        const QString path = directory.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
        if (QFileInfo::exists(path))
            qDebug() << "Remove old file:" << path;
        QFile::remove(path);
    }
}

BannerDownload* UpdateEngine::bannerDownload()
{
    if (!m_BannerDownload) {
        setUpNetwork();
        m_BannerDownload = new BannerDownload(m_AccessManager, this);
        connect(m_BannerDownload, &BannerDownload::bannerFound, this, &UpdateEngine::bannerFound);
    }
    return m_BannerDownload;
}

void UpdateEngine::getBanner()
{
    bannerDownload()->getBanner();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    bannerDownload()->onBannerFound(bannerUrl, clickUrl);
}
