#include "updatechecker.h"

#include "httpdownloader.h"
#include "versionsparser.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QUrl>

QString versionUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("QC3_VERSION_URL");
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
    m_url = versionUrl();
    m_failureReason.clear();
    const QNetworkRequest request(QUrl(m_url, QUrl::TolerantMode));
    auto *downloader = new HTTPDownloader(request);
    // Both queued from the query's thread, the failure first.
    connect(downloader, &HTTPDownloader::download_failed, this, &UpdateChecker::onDownloadFailed);
    connect(downloader, &HTTPDownloader::download_available,
            this, &UpdateChecker::on_updateCheckAvailable);
    downloader->start(QThread::InheritPriority);
}

UpdateVersions UpdateChecker::decodeVersions(const QByteArray &updateData, QString *problem)
{
    UpdateVersions versions;
    ParsedVersions parsed;
    if (parseVersions(updateData.constData(), static_cast<std::size_t>(updateData.size()), parsed)
            != PARSE_VERSIONS_OK) {
        if (problem)
            *problem = QStringLiteral("the answer (%1 bytes) is not a version message")
                    .arg(updateData.size());
        return versions;
    }
    if (parsed.channelNames.empty() && problem)
        *problem = QStringLiteral("the answer lists no channel");

    for (const std::string &name : parsed.channelNames) {
        const auto entry = parsed.channels.find(name);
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

void UpdateChecker::onDownloadFailed(QString reason)
{
    m_failureReason = reason;
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    // A failed request has no answer to decode (and an empty one would only
    // make the decoder complain about missing fields).
    QString problem = m_failureReason;
    UpdateVersions versions;
    if (problem.isEmpty() && updateData.isEmpty())
        problem = QStringLiteral("the answer is empty");
    if (problem.isEmpty())
        versions = decodeVersions(updateData, &problem);
    if (versions.isEmpty()) {
        if (problem.isEmpty())
            problem = QStringLiteral("the answer lists no version");
        const QString description = QStringLiteral("Version query to %1 failed: %2")
                .arg(m_url.isEmpty() ? versionUrl() : m_url, problem);
        qWarning().noquote() << description;
        emit query_failed(description);
    }
    emit update_available(versions);
    deleteLater();
}
