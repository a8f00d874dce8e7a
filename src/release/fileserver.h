#ifndef FILESERVER_H
#define FILESERVER_H

#include <QString>
#include <QUrl>

// Names and addresses of the product files on the file server. Every file of
// a version lies below the base URL + version number + "/". The names are the
// same on every server; the base URL is the run's, so a FileServer is a small
// value made from it.
class FileServer
{
public:
    // baseUrl is used as given; the configuration makes it end with "/".
    explicit FileServer(const QString& baseUrl);

    QString baseUrl() const { return m_BaseUrl; }
    // baseUrl + versionNr + "/" + urlPath, parsed in tolerant mode.
    QUrl fileUrl(int versionNr, const QString& urlPath) const;

    // "qc3_client_linux_amd64.ini" in a client run (clientUpdate 1), otherwise
    // the client type name + ".ini", e.g. "update_linux_amd64.ini".
    static QString productIniName(int clientUpdate);
    // The product ini in its LZMA2 container: productIniName + "._lzma2_".
    static QString productIniContainerName(int clientUpdate);
    // Its detached signatures: productIniName + ".sig" (RSA) and
    // productIniName + ".ed25519".
    static QString productIniSignatureName(int clientUpdate);
    static QString productIniEd25519SignatureName(int clientUpdate);
    // A file listed in the product ini: section + "/" + name.
    static QString sectionFilePath(const QString& section, const QString& name);

private:
    QString m_BaseUrl;
};

#endif // FILESERVER_H
