#include "digestrecord.h"

#include "everycore.h"
#include "filedigest.h"
#include "productini.h"

#include <QDebug>
#include <QFile>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char DigestRecord::FileName[] = "qc3_installed_digests";

namespace {

const char Magic[] = "QC3DGREC";
const int MagicBytes = 8;
const quint32 FirstFormatVersion = 1;
const quint32 FormatVersion = 2;
const int DigestBytes = 64;
const quint8 TrustworthyFlag = 1;
const qint64 MaxRecordBytes =
    DigestRecord::HeaderBytes + DigestRecord::ChecksumBytes +
    qint64(DigestRecord::MaxEntries) *
        (DigestRecord::EntryBytesWithoutPath + DigestRecord::MaxPathBytes) +
    4 + qint64(DigestRecord::MaxEntries) * (2 + DigestRecord::MaxPathBytes);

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
    return sha256(bytes.constData(), length);
}

// What the header of a record says, and where its entries begin.
struct Header
{
    quint32 version = 0;
    quint64 device = 0;
    quint64 inode = 0;
    quint32 count = 0;
    quint32 releaseVersion = 0;
    QByteArray iniDigest;
    qint64 entriesAt = 0;
};

// The header of either format version; false for bytes that hold none.
bool takeHeader(const QByteArray& bytes, qint64 end, Header* header)
{
    qint64 at = 0;
    if (end < DigestRecord::FirstVersionHeaderBytes ||
        std::memcmp(bytes.constData(), Magic, MagicBytes) != 0)
        return false;
    at = MagicBytes;
    if (!takeNumber(bytes, end, &at, &header->version) ||
        (header->version != FirstFormatVersion && header->version != FormatVersion) ||
        !takeNumber(bytes, end, &at, &header->device) ||
        !takeNumber(bytes, end, &at, &header->inode) ||
        !takeNumber(bytes, end, &at, &header->count) ||
        header->count > quint32(DigestRecord::MaxEntries))
        return false;
    if (header->version == FormatVersion &&
        (!takeNumber(bytes, end, &at, &header->releaseVersion) ||
         !takeBytes(bytes, end, &at, DigestBytes, &header->iniDigest)))
        return false;
    // A record without a release has nothing in its place.
    if (header->releaseVersion == 0 && header->iniDigest.count('\0') != header->iniDigest.size())
        return false;
    header->entriesAt = at;
    return true;
}

// A path of an entry at *at: its length, then its bytes, which must stay
// inside the installation.
bool takePath(const QByteArray& bytes, qint64 end, qint64* at, QString* path)
{
    quint16 pathBytes = 0;
    if (!takeNumber(bytes, end, at, &pathBytes) || pathBytes == 0 ||
        pathBytes > DigestRecord::MaxPathBytes || pathBytes > end - *at)
        return false;
    const char* begin = bytes.constData() + *at;
    *at += pathBytes;
    // Nearly every path is ASCII, which reads as itself.
    const bool ascii = std::all_of(begin, begin + pathBytes, [](char c) { return c > 0; });
    if (ascii) {
        *path = QString::fromLatin1(begin, pathBytes);
        return ProductIni::isContainedPath(*path);
    }
    *path = QString::fromUtf8(begin, pathBytes);
    // Invalid UTF-8 does not come back as the same bytes.
    return path->toUtf8() == QByteArray::fromRawData(begin, pathBytes) &&
           ProductIni::isContainedPath(*path) && !path->contains(QChar(0));
}

// The keys and flags of an entry at *at, after its path; false for flags
// this version does not know.
bool takeKeys(const QByteArray& bytes, qint64 end, qint64* at, FileKeys* keys, quint8* flags)
{
    quint64 mtime = 0;
    quint64 ctime = 0;
    if (!takeNumber(bytes, end, at, &keys->size) || !takeNumber(bytes, end, at, &mtime) ||
        !takeNumber(bytes, end, at, &ctime) || !takeNumber(bytes, end, at, &keys->inode) ||
        !takeNumber(bytes, end, at, &keys->device) || !takeNumber(bytes, end, at, flags) ||
        (*flags & ~TrustworthyFlag) != 0)
        return false;
    keys->mtimeNs = qint64(mtime);
    keys->ctimeNs = qint64(ctime);
    return true;
}

// The paths a release deletes, after the entries: their count, then each.
bool takeAbsentPaths(const QByteArray& bytes, qint64 end, qint64* at, QStringList* paths)
{
    quint32 count = 0;
    if (!takeNumber(bytes, end, at, &count) || count > quint32(DigestRecord::MaxEntries))
        return false;
    QString path;
    for (quint32 i = 0; i < count; ++i) {
        if (!takePath(bytes, end, at, &path))
            return false;
        paths->append(path);
    }
    return true;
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

namespace {

// The bytes of the record of installDir, at most a record's largest size;
// Read when there are such bytes.
DigestRecord::ReadResult readRecordBytes(const QString& installDir, QByteArray* bytes)
{
    QFile file(DigestRecord::pathIn(installDir));
    if (!file.exists())
        return DigestRecord::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return DigestRecord::Unreadable;
    *bytes = file.read(MaxRecordBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return DigestRecord::Unreadable;
    if (bytes->size() > MaxRecordBytes)
        return DigestRecord::Corrupt;
    return DigestRecord::Read;
}

// The header of the record of installDir alone: whether a record is of
// some release is told without reading its entries.
bool readRecordHeader(const QString& installDir, Header* header)
{
    QFile file(DigestRecord::pathIn(installDir));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(DigestRecord::HeaderBytes);
    return takeHeader(bytes, bytes.size(), header);
}

bool checksumHolds(const QByteArray& bytes)
{
    const qint64 contentBytes = qint64(bytes.size()) - DigestRecord::ChecksumBytes;
    return contentBytes >= DigestRecord::FirstVersionHeaderBytes &&
           checksumOf(bytes, int(contentBytes)) == bytes.mid(int(contentBytes));
}

// Whether the raw path after comes after before in the order a record of
// the current version lists its entries: each once, by their bytes.
bool isAfter(const char* after, int afterBytes, const char* before, int beforeBytes)
{
    const int common = qMin(afterBytes, beforeBytes);
    const int order = std::memcmp(after, before, size_t(common));
    return order > 0 || (order == 0 && afterBytes > beforeBytes);
}

} // namespace

DigestRecord::ReadResult DigestRecord::read(const QString& installDir, DigestRecord* record)
{
    if (!record)
        return Unreadable;
    record->m_Entries.clear();
    record->m_Release = Release();
    FileKeys installation;
    if (!installationKeys(installDir, &installation))
        return Unreadable;
    QByteArray bytes;
    const ReadResult result = readRecordBytes(installDir, &bytes);
    if (result != Read)
        return result;
    return decode(bytes, installation, record);
}

DigestRecord::ReadResult DigestRecord::decode(const QByteArray& bytes,
                                              const FileKeys& installation,
                                              DigestRecord* record)
{
    if (!record)
        return Corrupt;
    record->m_Entries.clear();
    record->m_Release = Release();
    // The checksum first: nothing of a damaged record is believed.
    if (!checksumHolds(bytes))
        return Corrupt;
    return decodeChecked(bytes, installation, record);
}

DigestRecord::ReadResult DigestRecord::decodeChecked(const QByteArray& bytes,
                                                     const FileKeys& installation,
                                                     DigestRecord* record)
{
    const qint64 contentBytes = qint64(bytes.size()) - ChecksumBytes;
    Header header;
    if (!takeHeader(bytes, contentBytes, &header))
        return Corrupt;
    if (header.device != installation.device || header.inode != installation.inode)
        return Foreign;

    qint64 at = header.entriesAt;
    QHash<QString, Entry> entries;
    entries.reserve(int(header.count));
    for (quint32 i = 0; i < header.count; ++i) {
        QString path;
        Entry entry;
        if (!decodeEntry(bytes, contentBytes, &at, &path, &entry))
            return Corrupt;
        // A path listed twice does not add an entry.
        const int before = entries.size();
        entries.insert(path, entry);
        if (entries.size() == before)
            return Corrupt;
    }
    Release release;
    if (header.version == FormatVersion) {
        if (!takeAbsentPaths(bytes, contentBytes, &at, &release.absentPaths) ||
            (header.releaseVersion == 0 && !release.absentPaths.isEmpty()) ||
            header.releaseVersion > quint32(std::numeric_limits<int>::max()))
            return Corrupt;
        if (header.releaseVersion > 0) {
            release.version = int(header.releaseVersion);
            release.iniDigest = header.iniDigest;
        }
    }
    if (at != contentBytes)
        return Corrupt;
    record->m_Entries = entries;
    record->m_Release = release;
    return Read;
}

bool DigestRecord::decodeEntry(const QByteArray& bytes, qint64 end, qint64* at, QString* path,
                               Entry* entry)
{
    if (!at || !path || !entry)
        return false;
    quint8 flags = 0;
    if (!takePath(bytes, end, at, path) || !takeKeys(bytes, end, at, &entry->keys, &flags) ||
        !takeBytes(bytes, end, at, DigestBytes, &entry->digest))
        return false;
    entry->trustworthy = (flags & TrustworthyFlag) != 0;
    return true;
}

bool DigestRecord::stillHoldsRelease(const QString& installDir, const QByteArray& iniDigest,
                                     int version, int* entries, QStringList* unsettled,
                                     DigestRecord* whole)
{
    if (!entries || version <= 0 || iniDigest.size() != DigestBytes ||
        (unsettled && !whole))
        return false;
    *entries = 0;
    if (unsettled)
        unsettled->clear();
    FileKeys installation;
    if (!installationKeys(installDir, &installation))
        return false;
    auto namesThisRelease = [&](const Header& header) {
        return header.releaseVersion == quint32(version) && header.iniDigest == iniDigest &&
               header.device == installation.device && header.inode == installation.inode;
    };
    // Another release or installation is told from the header alone, before
    // the entries are read: the run of every new release asks. The whole
    // record, read next, must say the same: it may have been replaced since.
    Header header;
    if (!readRecordHeader(installDir, &header) || !namesThisRelease(header))
        return false;
    QByteArray bytes;
    if (readRecordBytes(installDir, &bytes) != Read || !checksumHolds(bytes))
        return false;
    const qint64 contentBytes = qint64(bytes.size()) - ChecksumBytes;
    if (!takeHeader(bytes, contentBytes, &header) || !namesThisRelease(header))
        return false;

    // Every entry as it stands, to be compared with its file below: where its
    // path lies in the bytes, and its keys.
    struct Listed
    {
        qint64 pathAt;
        int pathBytes;
        FileKeys keys;
        bool trustworthy;
    };
    std::vector<Listed> listed;
    listed.reserve(header.count);
    qint64 at = header.entriesAt;
    QString path;
    for (quint32 i = 0; i < header.count; ++i) {
        Listed entry;
        quint8 flags = 0;
        entry.pathAt = at + 2;
        if (!takePath(bytes, contentBytes, &at, &path))
            return false;
        entry.pathBytes = int(at - entry.pathAt);
        if (!listed.empty() && !isAfter(bytes.constData() + entry.pathAt, entry.pathBytes,
                                        bytes.constData() + listed.back().pathAt,
                                        listed.back().pathBytes))
            return false;
        // The digest is the release's, known to the caller: skipped.
        if (!takeKeys(bytes, contentBytes, &at, &entry.keys, &flags) ||
            DigestBytes > contentBytes - at)
            return false;
        at += DigestBytes;
        entry.trustworthy = flags == TrustworthyFlag;
        if (!entry.trustworthy && !unsettled)
            return false;
        listed.push_back(entry);
    }
    QStringList absentPaths;
    if (!takeAbsentPaths(bytes, contentBytes, &at, &absentPaths) || at != contentBytes)
        return false;

    const std::string base = QFile::encodeName(installDir).toStdString() + '/';
    for (const QString& gone : qAsConst(absentPaths)) {
        struct stat status;
        if (::stat((base + QFile::encodeName(gone).toStdString()).c_str(), &status) == 0)
            return false;
    }
    // A stat per file is all that is left; on one core at a time it is most
    // of such a run, so the files are split between the cores.
    std::atomic<bool> holds(true);
    // Per entry, whether its file must be read to tell (with unsettled).
    std::vector<char> unsettledAt(unsettled ? listed.size() : 0, 0);
    // Entries come in the order of their paths, so those of one directory
    // follow each other: each is looked at from its open directory.
    onEveryCore(int(listed.size()), [&](int from, int to) {
        std::string directory;
        int directoryFd = -1;
        for (int i = from; i < to && holds.load(std::memory_order_relaxed); ++i) {
            const Listed& entry = listed[i];
            const char* path = bytes.constData() + entry.pathAt;
            const char* slash = static_cast<const char*>(
                memrchr(path, '/', size_t(entry.pathBytes)));
            const size_t dirBytes = slash ? size_t(slash - path) : 0;
            if (directoryFd < 0 || directory.size() != dirBytes ||
                std::memcmp(directory.data(), path, dirBytes) != 0) {
                if (directoryFd >= 0)
                    ::close(directoryFd);
                directory.assign(path, dirBytes);
                const std::string open = base + directory;
                directoryFd =
                    ::open(open.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
                if (directoryFd < 0) {
                    holds = false;
                    break;
                }
            }
            const std::string name(slash ? slash + 1 : path,
                                   size_t(path + entry.pathBytes - (slash ? slash + 1 : path)));
            FileKeys now;
            if (!FileKeys::at(directoryFd, name.c_str(), &now))
                holds = false;
            else if (now != entry.keys || !entry.trustworthy) {
                if (unsettled)
                    unsettledAt[i] = 1;
                else
                    holds = false;
            }
        }
        if (directoryFd >= 0)
            ::close(directoryFd);
    });
    if (!holds)
        return false;
    for (size_t i = 0; i < unsettledAt.size(); ++i) {
        if (!unsettledAt[i])
            continue;
        const Listed& entry = listed[i];
        unsettled->append(QString::fromUtf8(bytes.constData() + entry.pathAt, entry.pathBytes));
    }
    if (unsettled && !unsettled->isEmpty() &&
        decodeChecked(bytes, installation, whole) != Read) {
        unsettled->clear();
        return false;
    }
    *entries = int(listed.size());
    return true;
}

bool DigestRecord::setRelease(const Release& release)
{
    m_Release = Release();
    if (release.version <= 0 || release.iniDigest.size() != DigestBytes ||
        release.absentPaths.size() > MaxEntries)
        return false;
    if (!std::all_of(release.absentPaths.cbegin(), release.absentPaths.cend(),
                     [](const QString& path) { return isRecordablePath(path); }))
        return false;
    m_Release = release;
    return true;
}

QByteArray DigestRecord::encode(const FileKeys& installation) const
{
    if (m_Entries.size() > MaxEntries)
        return QByteArray();
    // In the order of their bytes, which a reader can check as it goes.
    std::vector<std::pair<QByteArray, const Entry*>> sorted;
    sorted.reserve(size_t(m_Entries.size()));
    for (auto it = m_Entries.cbegin(); it != m_Entries.cend(); ++it)
        sorted.emplace_back(it.key().toUtf8(), &it.value());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QByteArray out;
    out.reserve(HeaderBytes + ChecksumBytes +
                int(sorted.size()) * (EntryBytesWithoutPath + 48));
    out.append(Magic, MagicBytes);
    appendU32(&out, FormatVersion);
    appendU64(&out, installation.device);
    appendU64(&out, installation.inode);
    appendU32(&out, quint32(m_Entries.size()));
    const bool vouches = m_Release.version > 0;
    appendU32(&out, vouches ? quint32(m_Release.version) : 0);
    out.append(vouches ? m_Release.iniDigest : QByteArray(DigestBytes, '\0'));
    for (const auto& item : sorted) {
        const Entry& entry = *item.second;
        appendU16(&out, quint16(item.first.size()));
        out.append(item.first);
        appendU64(&out, entry.keys.size);
        appendU64(&out, quint64(entry.keys.mtimeNs));
        appendU64(&out, quint64(entry.keys.ctimeNs));
        appendU64(&out, entry.keys.inode);
        appendU64(&out, entry.keys.device);
        appendU8(&out, entry.trustworthy ? TrustworthyFlag : 0);
        out.append(entry.digest);
    }
    const QStringList& absentPaths = vouches ? m_Release.absentPaths : QStringList();
    appendU32(&out, quint32(absentPaths.size()));
    for (const QString& path : absentPaths) {
        const QByteArray raw = path.toUtf8();
        appendU16(&out, quint16(raw.size()));
        out.append(raw);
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
    // A folder of an entry is looked up by the hash of its part of the path
    // first: a run after an update drops a thousand paths from a record of
    // a hundred thousand, whose keys are not copied for every folder.
    QSet<uint> goneHashes;
    for (const QString& path : gone)
        goneHashes.insert(qHash(QStringView(path)));
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        const QString& key = it.key();
        bool below = gone.contains(key);
        for (int slash = key.indexOf(QLatin1Char('/')); !below && slash > 0;
             slash = key.indexOf(QLatin1Char('/'), slash + 1))
            below = goneHashes.contains(qHash(QStringView(key).left(slash))) &&
                    gone.contains(key.left(slash));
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
