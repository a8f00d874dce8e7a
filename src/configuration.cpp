/*
 * Gathers one updater run's settings. parseCommandLineOptions reads the arguments, and
 * getUpdateChannel takes the channel, the base URL and possibly an alpha version from update.ini.
 * When no version is known yet, getDefaultParameters asks UpdateChecker, and on_updateAvailable
 * accepts or refuses the server's version, ending in ready() or fatalError(). Errors are reported
 * through fatalError rather than return text. settings() and applySettings copy the state out and
 * in, and initalizeStart and readUpdateIniSettings then fill the directories, proxy and stream
 * count.
 */
#include "configuration.h"

#include "downloaddirectory.h"
#include "installedversion.h"
#include "releaseformat.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

QString withTrailingSlash(const QString &url)
{
    return url.endsWith(QLatin1Char('/')) ? url : url + QLatin1Char('/');
}

} // namespace

QString defaultDownloadBaseUrl()
{
    // An empty variable counts as unset.
    const QString fromEnvironment = qEnvironmentVariable("QC3_DOWNLOAD_BASE_URL");
    if (!fromEnvironment.isEmpty())
        return withTrailingSlash(fromEnvironment);
    return withTrailingSlash(QStringLiteral(QC3_DOWNLOAD_BASE_URL_DEFAULT));
}

Configuration::Configuration(QObject *parent)
    : QObject(parent)
    , m_programDir(QCoreApplication::applicationDirPath())
{
}

Configuration::Configuration(const ConfigurationSettings &settings, QObject *parent)
    : QObject(parent)
{
    // Goes through applySettings, so an empty programDir falls back to the application's
    // directory.
    applySettings(settings);
}

ConfigurationSettings Configuration::settings() const
{
    // Copies every field that applySettings reads; m_versionQueryFailure is not part of it.
    ConfigurationSettings settings;
    settings.ready = m_ready;
    settings.clientUpdate = m_clientUpdate;
    settings.channel = m_channel;
    settings.clientType = m_clientType;
    settings.versionNr = m_versionNr;
    settings.versionString = m_versionString;
    settings.tempDir = m_tempDir;
    settings.installDir = m_installDir;
    settings.proxy = m_proxy;
    settings.streams = m_streams;
    settings.programDir = m_programDir;
    settings.downloadBaseUrl = m_downloadBaseUrl;
    return settings;
}

void Configuration::applySettings(const ConfigurationSettings &settings)
{
    m_ready = settings.ready;
    m_clientUpdate = settings.clientUpdate;
    m_channel = settings.channel;
    m_clientType = settings.clientType;
    m_versionNr = settings.versionNr;
    m_versionString = settings.versionString;
    m_tempDir = settings.tempDir;
    m_installDir = settings.installDir;
    m_proxy = settings.proxy;
    m_streams = settings.streams;
    m_programDir = settings.programDir.isEmpty() ? QCoreApplication::applicationDirPath()
                                                 : settings.programDir;
    m_downloadBaseUrl = settings.downloadBaseUrl;
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    // count leaves out the program name: ["updater", "client_linux_amd64", "1234"] gives count 2.
    const int count = arguments.size() - 1;
    const QString first = count >= 1 ? arguments.at(1) : QString();
    const bool clientUpdateOption = first == QLatin1String("--clientupdate");
    const bool optionForm = clientUpdateOption || first == QLatin1String("--nouser");
    m_clientUpdate = clientUpdateOption ? 1 : 0;

    // An alpha revision from update.ini takes precedence over any version
    // given below, so the channel is read first.
    getUpdateChannel();

    // Plain form: exactly two arguments, neither an option, give the client type and version.
    // Ready at once with no server query, and the alpha revision, if any, is kept by setVersionNr.
    if (count >= 1 && !optionForm && count == 2) {
        if (!setClientTypeAndVersion(arguments, 1))
            return false;
        m_ready = true;
        return true;
    }

    if (!optionForm) {
        qDebug() << "Empty cmdline params";
    } else {
        qDebug() << "CLIENTUPDATE" << clientUpdateOption;
        // Option form example: ["updater", "--nouser", "t", "42", "#"] gives count 4, type "t",
        // version 42 and no version string. With count 3 only type and version are read.
        if (count >= 3) {
            if (!setClientTypeAndVersion(arguments, 2))
                return false;
            // "#" stands for "no version string".
            if (count >= 4 && arguments.at(4) != QLatin1String("#"))
                m_versionString = arguments.at(4);
        }
    }
    // Fills the client type and, while the version is still 0, starts the server query. Readiness
    // then comes later through ready() from on_updateAvailable.
    getDefaultParameters();
    m_ready = m_versionNr != 0;
    return true;
}

QString Configuration::getConfigDir()
{
    const QString fromEnvironment = qEnvironmentVariable("QC3_CONFIG_DIR");
    if (fromEnvironment.isEmpty())
        return QDir::homePath() + QStringLiteral("/.qc3client/");
    const QString separator = QDir::separator();
    return fromEnvironment.endsWith(separator) ? fromEnvironment : fromEnvironment + separator;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    // The configuration directory is searched before the program directory, and the first file
    // found is used.
    QString iniPath = getConfigDir() + QStringLiteral("update.ini");
    bool found = QFileInfo::exists(iniPath);
    qDebug() << "Update ini check #1 in CONFIG" << iniPath << found;
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        iniPath = m_programDir + QStringLiteral("/update.ini");
        found = QFileInfo::exists(iniPath);
        qDebug() << "Update ini check #2 in INSTALL" << iniPath << found;
        if (found)
            qDebug() << "Found INSTALL/update.ini";
    }

    if (!found) {
        m_channel = STABLE;
        m_versionNr = 0;
        m_downloadBaseUrl = defaultDownloadBaseUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << m_downloadBaseUrl;
        return;
    }

    // A non-empty "alpha" entry, which is the alpha base URL, selects the alpha channel; otherwise
    // "beta" or "Beta" set to true selects beta.
    const QVariantMap channel = UpdateIniData::readGroup(iniPath, QStringLiteral("Channel"));
    const QString alpha = channel.value(QStringLiteral("alpha")).toString();
    const bool beta = channel.value(QStringLiteral("beta")).toBool()
            || channel.value(QStringLiteral("Beta")).toBool();

    if (!alpha.isEmpty()) {
        m_channel = ALPHA;
        // A missing or non-numeric alphaRevno gives 0, which leaves the version unknown, so it
        // comes from the arguments or the server.
        m_versionNr = channel.value(QStringLiteral("alphaRevno")).toInt();
        m_downloadBaseUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << m_downloadBaseUrl;
        return;
    }

    m_channel = beta ? BETA : STABLE;
    m_versionNr = 0;
    m_downloadBaseUrl = defaultDownloadBaseUrl();
    qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << m_downloadBaseUrl;
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_clientType;
    if (m_clientType.isEmpty())
        m_clientType = clientTypeName(m_clientUpdate == 1);
    qDebug() << "clientType" << m_clientType;
    if (m_versionNr != 0)
        return true;

    // The checker is parented to this object. Its answer arrives in on_updateAvailable or
    // onVersionQueryFailed, so the true returned here does not mean a version is known.
    auto *checker = new UpdateChecker(this);
    connect(checker, &UpdateChecker::query_failed, this, &Configuration::onVersionQueryFailed);
    connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
    checker->checkForUpdate();
    return true;
}

bool Configuration::setClientTypeAndVersion(const QStringList &arguments, int index)
{
    // Both the type at index and the version at index + 1 must exist. This failure emits no
    // fatalError, unlike a bad version.
    if (index < 0 || index + 1 >= arguments.size())
        return false;
    m_clientType = arguments.at(index);
    return setVersionNr(arguments.at(index + 1), QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersionNr(const QString &versionText, const QString &errorText)
{
    // A version that is already known (the alpha revision) is never replaced.
    if (m_versionNr != 0)
        return true;
    bool isNumber = false;
    // Base 10 only: "1234" gives 1234, while "12a" fails, resets to 0 and emits fatalError. "0"
    // parses, but the version stays unknown.
    m_versionNr = versionText.toInt(&isNumber, 10);
    if (!isNumber) {
        m_versionNr = 0;
        emit fatalError(errorText.arg(versionText));
        return false;
    }
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    if (versions.isEmpty()) {
        // The window shows it and ends the program; this class shows nothing.
        emit versionQueryFailed(m_versionQueryFailure);
        return;
    }

    // Indexed by m_channel: STABLE 0 picks "stable", BETA 1 "beta" and ALPHA 2 "alpha". Any other
    // channel value gets an empty entry and so a fatal error.
    static const char *const channelKeys[] = {"stable", "beta", "alpha"};
    const bool knownChannel = m_channel >= STABLE && m_channel <= ALPHA;
    const QPair<QString, QString> entry = knownChannel
            ? versions.value(QLatin1String(channelKeys[m_channel]))
            : QPair<QString, QString>();
    qDebug() << "Received version from remote server:" << entry;

    if (entry.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    if (!setVersionNr(entry.first, QObject::tr("Update server returned invalid version nr (%1)")))
        return;
    // The answer is not signed: it may name an older release, which is still
    // signed and so would install. The server is asked only by an updater
    // started from the installation itself (its new copy is given the
    // version), so the record lies beside the program.
    const QString refusal =
            InstalledVersion::refusal(m_versionNr, InstalledVersion::read(m_programDir));
    // An empty refusal means the version is acceptable. Otherwise the version is reset to 0, so
    // isReady stays false, and the text becomes the error.
    if (!refusal.isEmpty()) {
        qWarning() << "Refusing the version server's version:" << refusal;
        m_versionNr = 0;
        emit fatalError(refusal);
        return;
    }
    m_versionString = entry.second;
    m_ready = true;
    emit ready();
}

void Configuration::onVersionQueryFailed(QString description)
{
    m_versionQueryFailure = description;
    emit message(description);
    // Whoever started the updater from a terminal sees why, in one line.
    std::fprintf(stderr, "%s\n", description.toLocal8Bit().constData());
    std::fflush(stderr);
}

bool Configuration::createTempDir()
{
    const QString tempPath = QDir::tempPath();
    if (tempPath.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QObject::tr("Unable to get temp directory."));
        return false;
    }
    // Makes sure the system temp path exists. DownloadDirectory::create then returns the new
    // directory inside it, or an empty string with a reason.
    QDir().mkpath(tempPath);
    QString reason;
    const QString created = DownloadDirectory::create(tempPath, &reason);
    if (created.isEmpty()) {
        qDebug() << "*Error* Unable to create temp directory" << tempPath << reason;
        emit fatalError(QObject::tr("Unable to create temp directory."));
        return false;
    }
    m_tempDir = created;
    return true;
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    // A given temp directory is reused; only without one is a fresh one created. The install
    // directory defaults to the program directory.
    if (!tempDir.isEmpty())
        m_tempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_installDir = installDir.isEmpty() ? m_programDir : installDir;
    return true;
}

void Configuration::readUpdateIniSettings()
{
    // Only the program directory's update.ini is read here, unlike getUpdateChannel, which
    // searches the configuration directory first.
    const QVariantMap settings =
            UpdateIniData::readGroup(m_programDir + QStringLiteral("/update.ini"),
                                     QStringLiteral("update"));
    m_proxy = settings.value(QStringLiteral("proxy")).toString();
    m_streams = settings.value(QStringLiteral("streams"), 6).toInt();
    // A zero, negative or non-numeric "streams" value (toInt gives 0) falls back to 6 parallel
    // downloads.
    if (m_streams < 1)
        m_streams = 6;
}
