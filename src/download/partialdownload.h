#ifndef PARTIALDOWNLOAD_H
#define PARTIALDOWNLOAD_H

#include <QByteArray>
#include <QString>

class QNetworkReply;

// What a later attempt needs to ask only for the rest of a download that
// broke off: the address and the validator the server sent for the bytes
// kept. It lies beside the kept bytes in the download directory (private to
// the user), so it survives into a later run of the same session, and exists
// only while the download is incomplete.
class PartialDownload
{
public:
    PartialDownload() = default;
    PartialDownload(const QString& url, const QByteArray& validatorHeader,
                    const QByteArray& validator);

    // The validator of an answer, when the answer can be continued later:
    // a strong ETag, else a Last-Modified date, and a body sent as it is
    // stored (a compressed transfer counts its ranges differently).
    static PartialDownload fromReply(const QString& url, const QNetworkReply* reply);

    // The record of a download's local file; an invalid record when there is
    // none or it cannot be read.
    static PartialDownload load(const QString& fileName);
    bool save(const QString& fileName) const;
    static void remove(const QString& fileName);
    static QString recordPath(const QString& fileName);

    bool isValid() const { return !m_Url.isEmpty() && !m_Validator.isEmpty(); }
    QString url() const { return m_Url; }
    // "ETag" or "Last-Modified": where the validator came from.
    QByteArray validatorHeader() const { return m_ValidatorHeader; }
    QByteArray validator() const { return m_Validator; }

private:
    QString m_Url;
    QByteArray m_ValidatorHeader;
    QByteArray m_Validator;
};

#endif // PARTIALDOWNLOAD_H
