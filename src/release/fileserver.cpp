/*
 * Builds the product ini's file names from the client type name and the release format's suffixes,
 * and each file's URL from the stored base URL.
 */
#include "fileserver.h"

#include "releaseformat.h"

FileServer::FileServer(const QString& baseUrl) : m_BaseUrl(baseUrl)
{
}

QString FileServer::productIniName(int clientUpdate)
{
    const QString typeName = clientTypeName(clientUpdate != 0);
    // Any nonzero clientUpdate picks the client type name, but only 1 adds the "qc3_" prefix; 2
    // gives the bare name.
    if (clientUpdate == 1)
        return QStringLiteral("qc3_") + typeName + QStringLiteral(".ini");
    return typeName + QStringLiteral(".ini");
}

QString FileServer::productIniContainerName(int clientUpdate)
{
    return productIniName(clientUpdate) + ReleaseFormat::ContainerSuffix;
}

QString FileServer::productIniSignatureName(int clientUpdate)
{
    return productIniName(clientUpdate) + ReleaseFormat::SignatureSuffix;
}

QString FileServer::productIniEd25519SignatureName(int clientUpdate)
{
    return productIniName(clientUpdate) + ReleaseFormat::Ed25519SignatureSuffix;
}

QString FileServer::sectionFilePath(const QString& section, const QString& name)
{
    return section + QLatin1Char('/') + name;
}

QUrl FileServer::fileUrl(int versionNr, const QString& urlPath) const
{
    // No separator is inserted after the base: base "B/", version 7 and path "lib/a" give
    // "B/7/lib/a".
    return QUrl(m_BaseUrl + QString::number(versionNr) + QLatin1Char('/') + urlPath,
                QUrl::TolerantMode);
}
