/*
 * Builds the updater's settings for one run. A command line is parsed into a ConfigurationSettings
 * value, and the channel and base URL come from an update.ini found in the user config directory
 * or beside the program. A missing version is fetched from the version server, which answers in
 * on_updateAvailable; that answer is checked against the installed version before ready or
 * fatalError is emitted. parseCommandLineOptions reads the channel before any version is set, so
 * an alpha revision wins. initalizeStart and readUpdateIniSettings fill in the directories, proxy
 * and stream count afterwards.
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
    const QString fromEnvironment = qEnvironmentVariable("QC3_DOWNLOAD_BASE_URL");
    // An empty variable counts as unset, so the build-time default is used.
    if (!fromEnvironment.isEmpty())
        return withTrailingSlash(fromEnvironment);
    return withTrailingSlash(QStringLiteral(QC3_DOWNLOAD_BASE_URL_DEFAULT));
}

Configuration::Configuration(QObject *parent)
    : QObject(parent)
{
    // Only the program directory is set here; every other value keeps its struct default until a
    // parse or applySettings.
    m_values.programDir = QCoreApplication::applicationDirPath();
}

Configuration::Configuration(const ConfigurationSettings &settings, QObject *parent)
    : QObject(parent)
{
    applySettings(settings);
}

ConfigurationSettings Configuration::settings() const
{
    return m_values;
}

void Configuration::applySettings(const ConfigurationSettings &settings)
{
    m_values = settings;
    // Keeps programDir non-empty whatever the given settings hold, since update.ini and the
    // installed-version record are looked up under it.
    if (m_values.programDir.isEmpty())
        m_values.programDir = QCoreApplication::applicationDirPath();
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

const QString Configuration::AllowDowngradeOption = QStringLiteral("--allow-downgrade");
const QString Configuration::VerifyOption = QStringLiteral("--verify");

bool Configuration::parseCommandLineOptions(const QStringList &givenArguments)
{
    qDebug() << "parseCommandLineOptions" << givenArguments;
    QStringList arguments = givenArguments;
    // removeAll drops every occurrence, so the option may stand anywhere and more than once. The
    // remaining positional arguments then sit at fixed indexes.
    m_values.allowDowngrade = arguments.removeAll(AllowDowngradeOption) > 0;
    if (m_values.allowDowngrade)
        qWarning() << "Downgrades allowed by" << AllowDowngradeOption;
    m_values.verifyAll = arguments.removeAll(VerifyOption) > 0;
    if (m_values.verifyAll)
        qDebug() << "Every installed file is read:" << VerifyOption;
    // count leaves out the program name at index 0. Example: ["updater", "client", "123"] gives
    // count 2 and first "client", which is not an option form.
    const int count = arguments.size() - 1;
    const QString first = count >= 1 ? arguments.at(1) : QString();
    const bool clientUpdateOption = first == QLatin1String("--clientupdate");
    const bool optionForm = clientUpdateOption || first == QLatin1String("--nouser");
    m_values.clientUpdate = clientUpdateOption ? 1 : 0;

    // An alpha revision from update.ini takes precedence over any version
    // given below, so the channel is read first.
    getUpdateChannel();

    // Only the plain form "type version" (count exactly 2) is ready at once; every other shape
    // falls through to the defaults below.
    if (count >= 1 && !optionForm && count == 2) {
        if (!setClientTypeAndVersion(arguments, 1))
            return false;
        m_values.ready = true;
        return true;
    }

    if (!optionForm) {
        qDebug() << "Empty cmdline params";
    } else {
        qDebug() << "CLIENTUPDATE" << clientUpdateOption;
        // Option form example: ["updater", "--nouser", "client", "123", "1.2"] has count 4, with
        // the type at 2, the version at 3 and the version string at 4.
        if (count >= 3) {
            if (!setClientTypeAndVersion(arguments, 2))
                return false;
            // "#" stands for "no version string".
            if (count >= 4 && arguments.at(4) != QLatin1String("#"))
                m_values.versionString = arguments.at(4);
        }
    }
    getDefaultParameters();
    // Ready only when some version is known; otherwise the server query was started or deferred,
    // and the ready() signal follows its answer.
    m_values.ready = m_values.versionNr != 0;
    return true;
}

QString Configuration::getConfigDir()
{
    const QString fromEnvironment = qEnvironmentVariable("QC3_CONFIG_DIR");
    if (fromEnvironment.isEmpty())
        return QDir::homePath() + QStringLiteral("/.qc3client/");
    const QString separator = QDir::separator();
    // The separator is appended only when it is missing, so callers can concatenate a file name
    // directly.
    return fromEnvironment.endsWith(separator) ? fromEnvironment : fromEnvironment + separator;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString iniPath = getConfigDir() + QStringLiteral("update.ini");
    // The user config directory is tried before the program directory, and the first file found is
    // the one used.
    bool found = QFileInfo::exists(iniPath);
    qDebug() << "Update ini check #1 in CONFIG" << iniPath << found;
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        iniPath = m_values.programDir + QStringLiteral("/update.ini");
        found = QFileInfo::exists(iniPath);
        qDebug() << "Update ini check #2 in INSTALL" << iniPath << found;
        if (found)
            qDebug() << "Found INSTALL/update.ini";
    }

    if (!found) {
        m_values.channel = STABLE;
        m_values.versionNr = 0;
        m_values.downloadBaseUrl = defaultDownloadBaseUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << m_values.downloadBaseUrl;
        return;
    }

    const QVariantMap channel = UpdateIniData::readGroup(iniPath, QStringLiteral("Channel"));
    const QString alpha = channel.value(QStringLiteral("alpha")).toString();
    // Both spellings of the beta key are accepted; either one being true selects BETA.
    const bool beta = channel.value(QStringLiteral("beta")).toBool()
            || channel.value(QStringLiteral("Beta")).toBool();

    if (!alpha.isEmpty()) {
        m_values.channel = ALPHA;
        // A missing or non-numeric alphaRevno gives 0, which leaves the version to the command
        // line or the server.
        m_values.versionNr = channel.value(QStringLiteral("alphaRevno")).toInt();
        m_values.downloadBaseUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << m_values.downloadBaseUrl;
        return;
    }

    m_values.channel = beta ? BETA : STABLE;
    m_values.versionNr = 0;
    m_values.downloadBaseUrl = defaultDownloadBaseUrl();
    qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << m_values.downloadBaseUrl;
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_values.clientType;
    if (m_values.clientType.isEmpty())
        m_values.clientType = clientTypeName(m_values.clientUpdate == 1);
    qDebug() << "clientType" << m_values.clientType;
    if (m_values.versionNr != 0)
        return true;
    // When deferred, this only marks the query as pending; startVersionQuery later runs it.
    if (m_deferVersionQuery)
        m_versionQueryPending = true;
    else
        askVersionServer();
    return true;
}

void Configuration::startVersionQuery()
{
    if (!m_versionQueryPending)
        return;
    // The flag is cleared before asking, so a second call does nothing.
    m_versionQueryPending = false;
    askVersionServer();
}

void Configuration::askVersionServer()
{
    // A new checker parented to this object is created on each call; its failure and result
    // signals both come back here.
    auto *checker = new UpdateChecker(this);
    connect(checker, &UpdateChecker::query_failed, this, &Configuration::onVersionQueryFailed);
    connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
    checker->checkForUpdate();
}

bool Configuration::setClientTypeAndVersion(const QStringList &arguments, int index)
{
    // Both the type at index and the version at index + 1 must exist; index 2 on a list of size 3
    // fails.
    if (index < 0 || index + 1 >= arguments.size())
        return false;
    m_values.clientType = arguments.at(index);
    return setVersionNr(arguments.at(index + 1), QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersionNr(const QString &versionText, const QString &errorText)
{
    // A version that is already known (the alpha revision) is never replaced.
    if (m_values.versionNr != 0)
        return true;
    bool isNumber = false;
    // Base 10, whole string: "12a" fails. versionNr is then reset to 0, and errorText gets the
    // text as %1.
    m_values.versionNr = versionText.toInt(&isNumber, 10);
    if (!isNumber) {
        m_values.versionNr = 0;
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

    // The index matches the Channel enum: STABLE 0, BETA 1, ALPHA 2. Any other channel gets an
    // empty entry, which leads to the fatal error below.
    static const char *const channelKeys[] = {"stable", "beta", "alpha"};
    const bool knownChannel = m_values.channel >= STABLE && m_values.channel <= ALPHA;
    const QPair<QString, QString> entry = knownChannel
            ? versions.value(QLatin1String(channelKeys[m_values.channel]))
            : QPair<QString, QString>();
    qDebug() << "Received version from remote server:" << entry;

    if (entry.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    if (!setVersionNr(entry.first, QObject::tr("Update server returned invalid version nr (%1)")))
        return;
    // The answer is not signed: it may name an older release, which is still
    // signed and so would install. Refused here already, before anything is
    // downloaded; the plan holds every version source against the floor once
    // the ini is verified. The server is asked only by an updater started
    // from the installation itself (its new copy is given the version), so
    // the record lies beside the program.
    const QString refusal = m_values.allowDowngrade
            ? QString()
            : InstalledVersion::refusal(m_values.versionNr,
                                        InstalledVersion::read(m_values.programDir));
    if (!refusal.isEmpty()) {
        qWarning() << "Refusing the version server's version:" << refusal;
        // The version is cleared so the configuration does not read as ready after a refusal.
        m_values.versionNr = 0;
        emit fatalError(refusal);
        return;
    }
    m_values.versionString = entry.second;
    m_values.ready = true;
    emit ready();
}

void Configuration::onVersionQueryFailed(QString description)
{
    // Kept so that a later empty answer in on_updateAvailable can pass this reason on with
    // versionQueryFailed.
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
    // The result of mkpath is not checked; only DownloadDirectory::create decides success.
    QDir().mkpath(tempPath);
    QString reason;
    const QString created = DownloadDirectory::create(tempPath, &reason);
    if (created.isEmpty()) {
        qDebug() << "*Error* Unable to create temp directory" << tempPath << reason;
        emit fatalError(QObject::tr("Unable to create temp directory."));
        return false;
    }
    m_values.tempDir = created;
    return true;
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    if (!tempDir.isEmpty())
        m_values.tempDir = tempDir;
    else if (!createTempDir())
        return false;
    // An empty install directory means the directory of the program file.
    m_values.installDir = installDir.isEmpty() ? m_values.programDir : installDir;
    return true;
}

void Configuration::readUpdateIniSettings()
{
    const QVariantMap settings =
            UpdateIniData::readGroup(m_values.programDir + QStringLiteral("/update.ini"),
                                     QStringLiteral("update"));
    m_values.proxy = settings.value(QStringLiteral("proxy")).toString();
    // A missing key gives 6. A non-numeric value converts to 0, and any value below 1 is replaced
    // by 6.
    m_values.streams = settings.value(QStringLiteral("streams"), 6).toInt();
    if (m_values.streams < 1)
        m_values.streams = 6;
}
