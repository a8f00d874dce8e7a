#include "partialdownload.h"

#include <QFile>
#include <QNetworkReply>

namespace {

const QByteArray kMagic = "qc3-partial-download 1";
const QByteArray kETag = "ETag";
const QByteArray kLastModified = "Last-Modified";
// A record is three short lines; anything larger was not written by us.
const qint64 kMaxRecordSize = 8192;
const int kMaxValueSize = 1024;

// Only printable ASCII goes back to the server in a header.
bool isHeaderSafe(const QByteArray& value)
{
    if (value.isEmpty() || value.size() > kMaxValueSize)
        return false;
    for (char c : value) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

} // namespace

PartialDownload::PartialDownload(const QString& url, const QByteArray& validatorHeader,
                                 const QByteArray& validator)
    : m_Url(url), m_ValidatorHeader(validatorHeader), m_Validator(validator)
{
}

PartialDownload PartialDownload::fromReply(const QString& url, const QNetworkReply* reply)
{
    if (url.isEmpty() || !reply)
        return PartialDownload();
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return PartialDownload();
    // A weak ETag may not be used to join ranges.
    const QByteArray etag = reply->rawHeader(kETag).trimmed();
    if (isHeaderSafe(etag) && !etag.startsWith("W/"))
        return PartialDownload(url, kETag, etag);
    const QByteArray modified = reply->rawHeader(kLastModified).trimmed();
    if (isHeaderSafe(modified))
        return PartialDownload(url, kLastModified, modified);
    return PartialDownload();
}

QString PartialDownload::recordPath(const QString& fileName)
{
    return fileName + QStringLiteral(".qc3-partial");
}

PartialDownload PartialDownload::load(const QString& fileName)
{
    QFile file(recordPath(fileName));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordSize)
        return PartialDownload();
    const QList<QByteArray> lines = file.read(kMaxRecordSize).split('\n');
    // The final newline shows that the record was written to its end.
    if (lines.size() != 5 || lines.at(0) != kMagic || !lines.at(4).isEmpty())
        return PartialDownload();
    const QByteArray header = lines.at(2);
    const QByteArray validator = lines.at(3);
    if ((header != kETag && header != kLastModified) || !isHeaderSafe(validator))
        return PartialDownload();
    return PartialDownload(QString::fromUtf8(lines.at(1)), header, validator);
}

bool PartialDownload::save(const QString& fileName) const
{
    if (!isValid() || m_Url.contains(QLatin1Char('\n')))
        return false;
    // Not synced: a record cut short by a crash lacks its final newline and
    // is ignored, and the kept bytes are then fetched again whole.
    QFile file(recordPath(fileName));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray content =
        kMagic + '\n' + m_Url.toUtf8() + '\n' + m_ValidatorHeader + '\n' + m_Validator + '\n';
    return file.write(content) == content.size() && file.flush();
}

void PartialDownload::remove(const QString& fileName)
{
    QFile::remove(recordPath(fileName));
}
