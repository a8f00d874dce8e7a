/*
 * Builds the names and URLs of files on the download server from the client-update kind, a version
 * number and a section path.
 */
#include "fileserver.h"

#include "configuration.h"

QString FileServer::productIniName(int clientUpdate)
{
    // Any nonzero clientUpdate selects the same type name, and only 1 adds the "qc3_" prefix, so 1
    // and 2 give different ini names.
    const QString typeName = clientTypeName(clientUpdate != 0);
    if (clientUpdate == 1)
        return QStringLiteral("qc3_") + typeName + QStringLiteral(".ini");
    return typeName + QStringLiteral(".ini");
}

QString FileServer::productIniContainerName(int clientUpdate)
{
    return productIniName(clientUpdate) + QStringLiteral("._lzma2_");
}

QString FileServer::productIniSignatureName(int clientUpdate)
{
    return productIniName(clientUpdate) + QStringLiteral(".sig");
}

QString FileServer::sectionFilePath(const QString& section, const QString& name)
{
    return section + QLatin1Char('/') + name;
}

QUrl FileServer::fileUrl(int versionNr, const QString& urlPath)
{
    return QUrl(downloadBaseUrl + QString::number(versionNr) + QLatin1Char('/') + urlPath,
                QUrl::TolerantMode);
}
