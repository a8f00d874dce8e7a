#include "digestrecord.h"

#include "productini.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char DigestRecord::FileName[] = "qc3_installed_digests";

namespace {

const char Magic[] = "QC3DGREC";
const int MagicBytes = 8;
const quint32 FormatVersion = 1;
const int DigestBytes = 64;
const quint8 TrustworthyFlag = 1;
const qint64 MaxRecordBytes = DigestRecord::HeaderBytes + DigestRecord::ChecksumBytes +
                              qint64(DigestRecord::MaxEntries) *
                                  (DigestRecord::EntryBytesWithoutPath +
                                   DigestRecord::MaxPathBytes);

void appendU8(QByteArray* out, quint8 value)
{
    out->append(char(value));
}

void appendU16(QByteArray* out, quint16 value)
{
    uchar bytes[2];
    qToLittleEndian(value, bytes);
    out->append(reinterpret_cast<const char*>(bytes), 2);
}

void appendU32(QByteArray* out, quint32 value)
{
    uchar bytes[4];
    qToLittleEndian(value, bytes);
    out->append(reinterpret_cast<const char*>(bytes), 4);
}

void appendU64(QByteArray* out, quint64 value)
{
    uchar bytes[8];
    qToLittleEndian(value, bytes);
    out->append(reinterpret_cast<const char*>(bytes), 8);
}

// Reads from untrusted bytes: each takes count bytes at *at, only when they
// lie before end, and moves *at past them.
bool takeBytes(const QByteArray& bytes, qint64 end, qint64* at, qint64 count, QByteArray* value)
{
    if (!at || !value || count < 0 || *at < 0 || end > bytes.size() || count > end - *at)
        return false;
    *value = bytes.mid(int(*at), int(count));
    *at += count;
    return true;
}

// Read in place: a record of 100,000 entries holds 700,000 numbers.
template <typename T>
bool takeNumber(const QByteArray& bytes, qint64 end, qint64* at, T* value)
{
    const qint64 count = qint64(sizeof(T));
    if (!at || !value || *at < 0 || end > bytes.size() || count > end - *at)
        return false;
    *value = qFromLittleEndian<T>(reinterpret_cast<const uchar*>(bytes.constData() + *at));
    *at += count;
    return true;
}

QByteArray checksumOf(const QByteArray& bytes, int length)
{
    return QCryptographicHash::hash(QByteArray::fromRawData(bytes.constData(), length),
                                    QCryptographicHash::Sha256);
}

bool isHexDigest(const QString& hex)
{
    if (hex.size() != 2 * DigestBytes)
        return false;
    return std::all_of(hex.cbegin(), hex.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
}

// Writes all of data to fd, through interruptions and short writes.
bool writeAll(int fd, const QByteArray& data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

bool syncDirectory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

QString DigestRecord::pathIn(const QString& installDir)
{
    return installDir + QLatin1Char('/') + QLatin1String(FileName);
}

QString DigestRecord::temporaryPathIn(const QString& installDir)
{
    return pathIn(installDir) + QStringLiteral(".tmp");
}

bool DigestRecord::installationKeys(const QString& installDir, FileKeys* keys)
{
    return !installDir.isEmpty() && FileKeys::of(installDir, keys, true);
}

DigestRecord::ReadResult DigestRecord::read(const QString& installDir, DigestRecord* record)
{
    if (!record)
        return Unreadable;
    record->m_Entries.clear();
    FileKeys installation;
    if (!installationKeys(installDir, &installation))
        return Unreadable;
    QFile file(pathIn(installDir));
    if (!file.exists())
        return Missing;
    if (!file.open(QIODevice::ReadOnly))
        return Unreadable;
    const QByteArray bytes = file.read(MaxRecordBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return Unreadable;
    if (bytes.size() > MaxRecordBytes)
        return Corrupt;
    return decode(bytes, installation, record);
}

DigestRecord::ReadResult DigestRecord::decode(const QByteArray& bytes,
                                              const FileKeys& installation,
                                              DigestRecord* record)
{
    if (!record)
        return Corrupt;
    record->m_Entries.clear();
    const qint64 contentBytes = qint64(bytes.size()) - ChecksumBytes;
    if (contentBytes < HeaderBytes)
        return Corrupt;
    // The checksum first: nothing of a damaged record is believed.
    if (checksumOf(bytes, int(contentBytes)) != bytes.mid(int(contentBytes)))
        return Corrupt;
    qint64 at = 0;
    QByteArray magic;
    quint32 version = 0;
    quint64 device = 0;
    quint64 inode = 0;
    quint32 count = 0;
    if (!takeBytes(bytes, contentBytes, &at, MagicBytes, &magic) ||
        magic != QByteArray(Magic, MagicBytes) ||
        !takeNumber(bytes, contentBytes, &at, &version) || version != FormatVersion ||
        !takeNumber(bytes, contentBytes, &at, &device) ||
        !takeNumber(bytes, contentBytes, &at, &inode) ||
        !takeNumber(bytes, contentBytes, &at, &count) || count > quint32(MaxEntries))
        return Corrupt;
    if (device != installation.device || inode != installation.inode)
        return Foreign;

    QHash<QString, Entry> entries;
    entries.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QString path;
        Entry entry;
        if (!decodeEntry(bytes, contentBytes, &at, &path, &entry) || entries.contains(path))
            return Corrupt;
        entries.insert(path, entry);
    }
    if (at != contentBytes)
        return Corrupt;
    record->m_Entries = entries;
    return Read;
}

bool DigestRecord::decodeEntry(const QByteArray& bytes, qint64 end, qint64* at, QString* path,
                               Entry* entry)
{
    if (!at || !path || !entry)
        return false;
    quint16 pathBytes = 0;
    QByteArray rawPath;
    quint64 mtime = 0;
    quint64 ctime = 0;
    quint8 flags = 0;
    if (!takeNumber(bytes, end, at, &pathBytes) || pathBytes == 0 ||
        pathBytes > MaxPathBytes || !takeBytes(bytes, end, at, pathBytes, &rawPath) ||
        !takeNumber(bytes, end, at, &entry->keys.size) || !takeNumber(bytes, end, at, &mtime) ||
        !takeNumber(bytes, end, at, &ctime) || !takeNumber(bytes, end, at, &entry->keys.inode) ||
        !takeNumber(bytes, end, at, &entry->keys.device) || !takeNumber(bytes, end, at, &flags) ||
        (flags & ~TrustworthyFlag) != 0 || !takeBytes(bytes, end, at, DigestBytes, &entry->digest))
        return false;
    entry->keys.mtimeNs = qint64(mtime);
    entry->keys.ctimeNs = qint64(ctime);
    entry->trustworthy = (flags & TrustworthyFlag) != 0;
    // Nearly every path is ASCII, which reads as itself.
    bool ascii = true;
    for (const char c : qAsConst(rawPath))
        ascii = ascii && c > 0;
    if (ascii) {
        *path = QString::fromLatin1(rawPath);
        return ProductIni::isContainedPath(*path);
    }
    *path = QString::fromUtf8(rawPath);
    // Invalid UTF-8 does not come back as the same bytes.
    return path->toUtf8() == rawPath && isRecordablePath(*path);
}

QByteArray DigestRecord::encode(const FileKeys& installation) const
{
    if (m_Entries.size() > MaxEntries)
        return QByteArray();
    QByteArray out;
    out.append(Magic, MagicBytes);
    appendU32(&out, FormatVersion);
    appendU64(&out, installation.device);
    appendU64(&out, installation.inode);
    appendU32(&out, quint32(m_Entries.size()));
    for (const QString& path : paths()) {
        const Entry& entry = m_Entries[path];
        const QByteArray rawPath = path.toUtf8();
        appendU16(&out, quint16(rawPath.size()));
        out.append(rawPath);
        appendU64(&out, entry.keys.size);
        appendU64(&out, quint64(entry.keys.mtimeNs));
        appendU64(&out, quint64(entry.keys.ctimeNs));
        appendU64(&out, entry.keys.inode);
        appendU64(&out, entry.keys.device);
        appendU8(&out, entry.trustworthy ? TrustworthyFlag : 0);
        out.append(entry.digest);
    }
    out.append(checksumOf(out, out.size()));
    return out;
}

bool DigestRecord::write(const QString& installDir) const
{
    FileKeys installation;
    if (!installationKeys(installDir, &installation))
        return false;
    const QByteArray bytes = encode(installation);
    if (bytes.isEmpty())
        return false;
    const QByteArray temporary = QFile::encodeName(temporaryPathIn(installDir));
    const QByteArray target = QFile::encodeName(pathIn(installDir));
    // What a run that died while writing left there is of no use.
    if (::unlink(temporary.constData()) != 0 && errno != ENOENT)
        return false;
    const int fd = ::open(temporary.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        qWarning() << "Cannot write the digest record in" << installDir << ":" << strerror(errno);
        return false;
    }
    // Synced before the rename, or a power loss could leave the new name on
    // an empty file.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.constData(), target.constData()) != 0) {
        qWarning() << "Cannot write the digest record in" << installDir << ":" << strerror(errno);
        ::unlink(temporary.constData());
        return false;
    }
    // The rename is durable once the directory is; without it the old
    // record may come back, which is still a whole record.
    syncDirectory(installDir);
    return true;
}

bool DigestRecord::set(const QString& path, const FileKeys& keys, const QString& hexDigest,
                       bool trustworthy)
{
    if (!isRecordablePath(path) || !isHexDigest(hexDigest))
        return false;
    Entry entry;
    entry.keys = keys;
    entry.digest = QByteArray::fromHex(hexDigest.toLatin1());
    entry.trustworthy = trustworthy;
    m_Entries.insert(path, entry);
    return true;
}

void DigestRecord::remove(const QString& path)
{
    const QString below = path + QLatin1Char('/');
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        if (it.key() == path || it.key().startsWith(below))
            it = m_Entries.erase(it);
        else
            ++it;
    }
}

void DigestRecord::remove(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    const QSet<QString> gone(paths.cbegin(), paths.cend());
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        const QString& key = it.key();
        bool below = gone.contains(key);
        for (int slash = key.indexOf(QLatin1Char('/')); !below && slash > 0;
             slash = key.indexOf(QLatin1Char('/'), slash + 1))
            below = gone.contains(key.left(slash));
        if (below)
            it = m_Entries.erase(it);
        else
            ++it;
    }
}

bool DigestRecord::trustedDigest(const QString& path, const FileKeys& current,
                                 QString* hexDigest) const
{
    if (!hexDigest)
        return false;
    const auto found = m_Entries.constFind(path);
    if (found == m_Entries.constEnd() || !found->trustworthy || found->keys != current)
        return false;
    *hexDigest = QString::fromLatin1(found->digest.toHex());
    return true;
}

bool DigestRecord::moveTrustedTo(const QString& path, const FileKeys& current,
                                 DigestRecord* target, QByteArray* rawDigest)
{
    if (!target || !rawDigest)
        return false;
    const auto found = m_Entries.find(path);
    if (found == m_Entries.end() || !found->trustworthy || found->keys != current)
        return false;
    *rawDigest = found->digest;
    target->m_Entries.insert(path, *found);
    m_Entries.erase(found);
    return true;
}

bool DigestRecord::entry(const QString& path, Entry* found) const
{
    if (!found)
        return false;
    const auto at = m_Entries.constFind(path);
    if (at == m_Entries.constEnd())
        return false;
    *found = *at;
    return true;
}

QStringList DigestRecord::paths() const
{
    QStringList all = m_Entries.keys();
    all.sort();
    return all;
}

QString DigestRecord::describe(ReadResult result)
{
    switch (result) {
    case Read:
        return QStringLiteral("read");
    case Missing:
        return QStringLiteral("missing");
    case Unreadable:
        return QStringLiteral("unreadable");
    case Foreign:
        return QStringLiteral("of another installation");
    case Corrupt:
        return QStringLiteral("damaged");
    }
    return QStringLiteral("unknown");
}

bool DigestRecord::isRecordablePath(const QString& path)
{
    if (!ProductIni::isContainedPath(path) || path.contains(QChar(0)))
        return false;
    const int bytes = path.toUtf8().size();
    return bytes > 0 && bytes <= MaxPathBytes;
}
