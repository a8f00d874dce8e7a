/*
 * Fetches the version table over HTTP and turns it into a table from channel name to a pair of
 * version number text and its accompanying text. checkForUpdate() starts a downloader, and
 * on_updateCheckAvailable() decodes its data, emits update_available() and deletes the checker, so
 * each checker serves one check.
 */
#include "updatechecker.h"

#include "httpdownloader.h"
#include "versionsparser.h"

#include <QNetworkRequest>
#include <QUrl>

QString versionUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("QC3_VERSION_URL");
    // The environment variable, when set and non-empty, overrides the built-in default.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(QC3_VERSION_URL_DEFAULT);
}

UpdateChecker::UpdateChecker(QObject *parent)
    : QObject(parent)
{
    // Queued connections and signal spies need the table type registered.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
}

void UpdateChecker::checkForUpdate()
{
    const QNetworkRequest request(QUrl(versionUrl(), QUrl::TolerantMode));
    auto *downloader = new HTTPDownloader(request);
    connect(downloader, &HTTPDownloader::download_available,
            this, &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

UpdateVersions UpdateChecker::decodeVersions(const QByteArray &updateData)
{
    UpdateVersions versions;
    ParsedVersions parsed;
    // Data that does not parse yields an empty table.
    if (parseVersions(updateData.constData(), static_cast<std::size_t>(updateData.size()), parsed)
            != PARSE_VERSIONS_OK)
        return versions;

    for (const std::string &name : parsed.channelNames) {
        const auto entry = parsed.channels.find(name);
        // A listed channel with no entry still appears, with the number "0" and empty text.
        QString number = QStringLiteral("0");
        QString text;
        if (entry != parsed.channels.end()) {
            // The number travels as unsigned text, so a negative one is later
            // rejected as an invalid version instead of being used.
            number = QString::number(static_cast<quint32>(entry->second.first));
            text = QString::fromStdString(entry->second.second);
        }
        versions.insert(QString::fromStdString(name), qMakePair(number, text));
    }
    return versions;
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    emit update_available(decodeVersions(updateData));
    // deleteLater() lets the emit and this slot return before the checker goes away.
    deleteLater();
}
