// The installation's digest record: what it vouches for, that anything
// damaged or foreign vouches for nothing, and that a write replaces it whole
// or not at all.
#include "digestrecord.h"
#include "filekeys.h"
#include "qtprinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <sys/resource.h>

namespace {

// Lowercase hex of the SHA-512 of the data, 128 characters, in the form the record returns
// digests.
QString digestOf(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Two bytes, low byte first, the byte order the record's fields use.
QByteArray littleEndian16(quint16 value)
{
    uchar bytes[2];
    qToLittleEndian(value, bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), 2);
}

// The same for any integer type, giving sizeof(T) bytes; e.g. littleEndian<quint32>(1) is 01 00 00
// 00.
template <typename T>
QByteArray littleEndian(T value)
{
    uchar bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), int(sizeof(T)));
}

// The content of a record (without its checksum) with a checksum that fits it.
QByteArray sealed(const QByteArray& content)
{
    // Appends the 32-byte SHA-256 of the content, so crafted content passes the checksum and the
    // decoder must reject it for what it says.
    return content + QCryptographicHash::hash(content, QCryptographicHash::Sha256);
}

QByteArray unsealed(const QByteArray& record)
{
    // The inverse of sealed for a genuine record: drops the trailing ChecksumBytes.
    return record.left(record.size() - DigestRecord::ChecksumBytes);
}

class DigestRecordTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        installDir = root.filePath("install");
        ASSERT_TRUE(QDir().mkpath(installDir));
        // Keys of the real install directory, which decode and read compare with what the record
        // holds. The file keys set below are invented values for an entry and are never read from
        // disk.
        ASSERT_TRUE(DigestRecord::installationKeys(installDir, &installation));
        keys.size = 12;
        keys.mtimeNs = 1700000000123456789;
        keys.ctimeNs = 1700000000223456789;
        keys.inode = 4242;
        keys.device = 2049;
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(content) == content.size();
    }

    QTemporaryDir root;
    QString installDir;
    FileKeys installation;
    FileKeys keys;
};

TEST_F(DigestRecordTest, VouchesOnlyForATrustworthyEntryWhoseKeysAllMatch)
{
    struct Case
    {
        const char* name;
        bool trustworthy;
        std::function<void(FileKeys&)> change; // what stat() says now
        bool vouched;
    };
    const Case cases[] = {
        {"unchanged", true, [](FileKeys&) {}, true},
        {"unchanged, but hashed within a tick of a write", false, [](FileKeys&) {}, false},
        {"size", true, [](FileKeys& k) { ++k.size; }, false},
        {"modification time", true, [](FileKeys& k) { ++k.mtimeNs; }, false},
        {"change time (mtime set back)", true, [](FileKeys& k) { ++k.ctimeNs; }, false},
        {"inode (replaced by rename)", true, [](FileKeys& k) { ++k.inode; }, false},
        {"device (another file system)", true, [](FileKeys& k) { ++k.device; }, false},
    };
    const QString digest = digestOf("content\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DigestRecord written;
        // The digest goes in upper case while the expected result below is lower case, so the
        // record normalizes hex case.
        ASSERT_TRUE(written.set("bin/tool", keys, digest.toUpper(), c.trustworthy));
        ASSERT_TRUE(written.write(installDir));
        DigestRecord record;
        ASSERT_EQ(DigestRecord::read(installDir, &record), DigestRecord::Read);
        // now stands for what stat() reports at check time; each case changes at most one key.
        FileKeys now = keys;
        c.change(now);
        QString found;
        EXPECT_EQ(record.trustedDigest("bin/tool", now, &found), c.vouched);
        // On refusal the out string is left empty rather than holding a stale value.
        EXPECT_EQ(found, c.vouched ? digest : QString());
        // A path never recorded is refused whatever its keys.
        EXPECT_FALSE(record.trustedDigest("bin/other", keys, &found));

        // Moved to the next plan's record only when it vouches, and then
        // held there, trusted, and no longer here.
        DigestRecord next;
        QByteArray moved;
        // moved receives the raw 64-byte digest, which is why it is compared after conversion to
        // hex.
        EXPECT_EQ(record.moveTrustedTo("bin/tool", now, &next, &moved), c.vouched);
        EXPECT_EQ(QString::fromLatin1(moved.toHex()), c.vouched ? digest : QString());
        EXPECT_EQ(next.trustedDigest("bin/tool", now, &found), c.vouched);
        // A successful move takes the entry out of the source, leaving none of its one entry.
        EXPECT_EQ(record.size(), c.vouched ? 0 : 1);
    }
}

// Refused: a path climbing out of the installation, an absolute or empty path, a path one byte
// over MaxPathBytes, a digest of 127 hex characters instead of 128, and 128 characters ending in a
// non-hex "g". The paths are ASCII, so characters and bytes count the same.
TEST_F(DigestRecordTest, RefusesEntriesOutsideTheInstallationOrWithoutADigest)
{
    const QString digest = digestOf("x");
    const struct
    {
        QString path;
        QString digest;
    } refused[] = {
        {"../outside", digest},
        {"a/../../outside", digest},
        {"/etc/passwd", digest},
        {"", digest},
        {QString(DigestRecord::MaxPathBytes + 1, 'p'), digest},
        {"a", digest.left(127)},
        {"a", digest.left(127) + "g"},
    };
    DigestRecord record;
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path.toStdString());
        EXPECT_FALSE(record.set(r.path, keys, r.digest, true));
    }
    EXPECT_EQ(record.size(), 0);
    // Exactly MaxPathBytes is still accepted, so the bound is inclusive.
    EXPECT_TRUE(record.set(QString(DigestRecord::MaxPathBytes, 'p'), keys, digest, true));
}

// Many paths dropped at once drop the same entries as one path at a time: the
// path itself and what lies below it, never a neighbour that merely shares
// its first letters.
TEST_F(DigestRecordTest, DroppingManyPathsDropsWhatLiesBelowEach)
{
    // "a" and "ab" share a prefix, as do "data" and "data2". "lib/l.so" is both an entry and a
    // folder above "lib/l.so/stale". A prefix test that ignored the separator would drop too much.
    const QStringList recorded = {"a",         "ab",    "data/x.bin", "data/sub/y.bin",
                                  "data2/z.bin", "lib/l.so", "lib/l.so/stale"};
    const struct
    {
        const char* what;
        QStringList dropped;
        QStringList kept;
    } cases[] = {
        {"nothing", {}, recorded},
        {"a file, not its neighbour", {"a"}, {"ab", "data/sub/y.bin", "data/x.bin", "data2/z.bin", "lib/l.so", "lib/l.so/stale"}},
        {"a folder and all below it", {"data"}, {"a", "ab", "data2/z.bin", "lib/l.so", "lib/l.so/stale"}},
        {"several at once, one missing", {"data/sub", "lib/l.so", "nowhere", "ab"}, {"a", "data/x.bin", "data2/z.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DigestRecord record;
        for (const QString& path : recorded)
            ASSERT_TRUE(record.set(path, keys, digestOf(path.toUtf8()), true));
        record.remove(c.dropped);
        // Both sides are sorted because the test makes no claim about the order paths() returns.
        QStringList kept = record.paths();
        kept.sort();
        QStringList expected = c.kept;
        expected.sort();
        EXPECT_EQ(kept, expected);
    }
}

TEST_F(DigestRecordTest, DamagedOrForeignRecordsVouchForNothing)
{
    DigestRecord written;
    ASSERT_TRUE(written.set("data/a.bin", keys, digestOf("a"), true));
    ASSERT_TRUE(written.set("data/b.bin", keys, digestOf("b"), false));
    // Both paths are 10 bytes long, so the size checked next is the header, the checksum, two
    // entries of fixed part plus 10 path bytes, and 4 bytes for an absent-path count of zero.
    const QByteArray bytes = written.encode(installation);
    // The entries, and the count of absent paths, none without a release.
    ASSERT_EQ(bytes.size(), DigestRecord::HeaderBytes + DigestRecord::ChecksumBytes +
                                2 * (DigestRecord::EntryBytesWithoutPath + 10) + 4);
    DigestRecord record;
    ASSERT_EQ(DigestRecord::decode(bytes, installation, &record), DigestRecord::Read);
    ASSERT_EQ(record.paths(), (QStringList{"data/a.bin", "data/b.bin"}));

    // Cut short anywhere, or any byte changed.
    for (int length = 0; length < bytes.size(); ++length) {
        // Every prefix shorter than the whole, the empty one included, must be Corrupt. The same
        // index then flips one bit (0x20) of a single byte, so each byte of the record is altered
        // once.
        SCOPED_TRACE(length);
        EXPECT_EQ(DigestRecord::decode(bytes.left(length), installation, &record),
                  DigestRecord::Corrupt);
        // A failed decode empties the output record, even though it held two entries from the
        // decode above.
        EXPECT_EQ(record.size(), 0);
        QByteArray flipped = bytes;
        flipped[length] = char(flipped.at(length) ^ 0x20);
        EXPECT_EQ(DigestRecord::decode(flipped, installation, &record), DigestRecord::Corrupt);
        EXPECT_EQ(record.size(), 0);
    }

    // Sealed with a fitting checksum, and still not ours or not sound.
    const QByteArray content = unsealed(bytes);
    // The first entry starts right after the header with its 2-byte path length and the 10-byte
    // path "data/a.bin".
    const int firstPath = DigestRecord::HeaderBytes;
    const int entryBytes = DigestRecord::EntryBytesWithoutPath + 10;
    // Swaps the first entry's length and path for a new path and reseals. content.mid skips the
    // old 2 + 10 bytes, which holds only because the original first path is 10 bytes.
    auto withFirstPath = [&](const QByteArray& path) {
        return sealed(content.left(firstPath) + littleEndian16(quint16(path.size())) + path +
                      content.mid(firstPath + 2 + 10));
    };
    QByteArray countTwice = content;
    // Overwrites four bytes at offset 28 with the little-endian value 3; the table below names
    // what this alters.
    countTwice.replace(28, 4, QByteArray("\x03\x00\x00\x00", 4));
    QByteArray digestWithoutRelease = content;
    digestWithoutRelease[40] = 1;
    QByteArray versionThree = content;
    versionThree[8] = 3;
    QByteArray unknownFlag = content;
    // Counting back from the end of the first entry past its 64-byte digest reaches the byte just
    // before it, which the table treats as the entry's flag; 3 is a value this version rejects.
    unknownFlag[firstPath + entryBytes - 64 - 1] = 3;
    FileKeys elsewhere = installation;
    // Keys of a different directory: same device, inode one higher.
    ++elsewhere.inode;
    const struct
    {
        const char* name;
        QByteArray bytes;
        DigestRecord::ReadResult result;
    } crafted[] = {
        {"another installation", bytes, DigestRecord::Foreign},
        {"a path up and out", withFirstPath("../a.bin"), DigestRecord::Corrupt},
        {"a path up and out below a folder", withFirstPath("x/../../a.bin"), DigestRecord::Corrupt},
        {"an absolute path", withFirstPath("/etc/a.bin"), DigestRecord::Corrupt},
        {"a path that is no UTF-8", withFirstPath("data/\xff.bin"), DigestRecord::Corrupt},
        {"the same path twice", withFirstPath("data/b.bin"), DigestRecord::Corrupt},
        {"more entries counted than there are", sealed(countTwice), DigestRecord::Corrupt},
        {"bytes after the last entry", sealed(content + "x"), DigestRecord::Corrupt},
        {"another format version", sealed(versionThree), DigestRecord::Corrupt},
        {"a product ini's digest without a release", sealed(digestWithoutRelease), DigestRecord::Corrupt},
        {"absent paths without a release",
         sealed(content.left(content.size() - 4) + littleEndian<quint32>(1) + littleEndian<quint16>(1) + "x"),
         DigestRecord::Corrupt},
        {"a flag this version does not know", sealed(unknownFlag), DigestRecord::Corrupt},
    };
    for (const auto& c : crafted) {
        SCOPED_TRACE(c.name);
        // Only the foreign case is read with other keys; the rest use the installation's own, so
        // their rejection comes from the content alone.
        const FileKeys& reader = c.result == DigestRecord::Foreign ? elsewhere : installation;
        EXPECT_EQ(DigestRecord::decode(c.bytes, reader, &record), c.result);
        EXPECT_EQ(record.size(), 0);
    }

    // A record copied into another installation is that installation's no record.
    ASSERT_TRUE(written.write(installDir));
    const QString other = root.filePath("other");
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(QFile::copy(DigestRecord::pathIn(installDir), DigestRecord::pathIn(other)));
    EXPECT_EQ(DigestRecord::read(other, &record), DigestRecord::Foreign);
    // A directory that does not exist gives Unreadable, while an existing directory without the
    // file gives Missing.
    EXPECT_EQ(DigestRecord::read(root.filePath("nowhere"), &record), DigestRecord::Unreadable);
    ASSERT_TRUE(QFile::remove(DigestRecord::pathIn(other)));
    EXPECT_EQ(DigestRecord::read(other, &record), DigestRecord::Missing);
}

// The record is written beside its place and renamed over it: a run that
// died while writing leaves its temporary file, a write that fails leaves
// nothing, and the old record reads as before either way.
TEST_F(DigestRecordTest, AnInterruptedWriteLeavesTheOldRecord)
{
    DigestRecord old;
    ASSERT_TRUE(old.set("a", keys, digestOf("old"), true));
    ASSERT_TRUE(old.write(installDir));
    const QByteArray oldBytes = readFile(DigestRecord::pathIn(installDir));

    // Died after writing half of the new one.
    DigestRecord next;
    // 2000 entries make the encoding large enough that a half or a third of it is a real partial
    // write.
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(next.set(QStringLiteral("dir/file%1").arg(i), keys, digestOf("new"), true));
    const QByteArray nextBytes = next.encode(installation);
    const QString temporary = DigestRecord::temporaryPathIn(installDir);
    // Stands for a run that died midway: a truncated file at the temporary path, never renamed.
    ASSERT_TRUE(writeFile(temporary, nextBytes.left(nextBytes.size() / 2)));
    DigestRecord record;
    // The read ignores the temporary file and still returns the old single entry.
    ASSERT_EQ(DigestRecord::read(installDir, &record), DigestRecord::Read);
    EXPECT_EQ(record.paths(), QStringList{"a"});

    // A write the file system refuses midway (the file size limit stands
    // for a full disk): the old record stays, the temporary file goes.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it makes
    // the oversized write fail with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A third of the new record's size, so the write starts and then fails partway.
    small.rlim_cur = rlim_t(nextBytes.size() / 3);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = next.write(installDir);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(DigestRecord::pathIn(installDir)), oldBytes);
    // The failed write removed its own temporary file.
    EXPECT_FALSE(QFile::exists(temporary));
    ASSERT_EQ(DigestRecord::read(installDir, &record), DigestRecord::Read);
    EXPECT_EQ(record.paths(), QStringList{"a"});

    // The next write that can finish replaces it whole.
    ASSERT_TRUE(writeFile(temporary, "left over"));
    ASSERT_TRUE(next.write(installDir));
    EXPECT_FALSE(QFile::exists(temporary));
    EXPECT_EQ(readFile(DigestRecord::pathIn(installDir)), nextBytes);
}

// Records that updaters wrote before records could vouch for a release still
// vouch for their entries.
TEST_F(DigestRecordTest, ARecordOfTheFirstFormatStillReads)
{
    const QByteArray digest = QCryptographicHash::hash("content", QCryptographicHash::Sha512);
    // The header is built by hand in the first format: the 8-byte magic, a 4-byte format version
    // 1, the installation's device and inode as 8 bytes each, then a 4-byte 1, 32 bytes in all.
    QByteArray content = QByteArray("QC3DGREC") + littleEndian<quint32>(1) +
                         littleEndian<quint64>(installation.device) +
                         littleEndian<quint64>(installation.inode) + littleEndian<quint32>(1);
    ASSERT_EQ(content.size(), DigestRecord::FirstVersionHeaderBytes);
    // One entry follows: a 2-byte path length of 8, the path, five 8-byte keys, one byte set to 1,
    // and the raw 64-byte SHA-512 digest.
    content += littleEndian<quint16>(8) + "bin/tool" + littleEndian<quint64>(keys.size) +
               littleEndian<quint64>(quint64(keys.mtimeNs)) +
               littleEndian<quint64>(quint64(keys.ctimeNs)) + littleEndian<quint64>(keys.inode) +
               littleEndian<quint64>(keys.device) + QByteArray(1, '\x01') + digest;
    DigestRecord record;
    ASSERT_EQ(DigestRecord::decode(sealed(content), installation, &record), DigestRecord::Read);
    QString found;
    EXPECT_TRUE(record.trustedDigest("bin/tool", keys, &found));
    EXPECT_EQ(found, QString::fromLatin1(digest.toHex()));
    // A first-format record carries no release, so its release version reads as 0.
    EXPECT_EQ(record.release().version, 0);
    // Nor does it vouch for any release.
    ASSERT_TRUE(writeFile(DigestRecord::pathIn(installDir), sealed(content)));
    int entries = -1;
    // Even when placed on disk, the first-format record does not vouch for release 1.
    EXPECT_FALSE(DigestRecord::stillHoldsRelease(installDir, digest, 1, &entries));
}

// A record that vouches for a release holds while every file it lists is as
// it was and no path the release deletes has come back.
TEST_F(DigestRecordTest, VouchesForAReleaseOnlyWhileAllOfItStillHolds)
{
    const QByteArray iniDigest = QCryptographicHash::hash("ini", QCryptographicHash::Sha512);
    const QString a = installDir + "/a";
    const QString b = installDir + "/dir/b";
    // Reads the real keys of a file, so here the entries match the files on disk, unlike the
    // invented keys of the other tests.
    auto keysOf = [](const QString& path) {
        FileKeys found;
        EXPECT_TRUE(FileKeys::of(path, &found));
        return found;
    };
    struct Case
    {
        const char* name;
        std::function<void()> change;
        QByteArray digest;
        int version;
        bool bTrustworthy;
        bool holds;
    };
    const QByteArray other = QCryptographicHash::hash("other", QCryptographicHash::Sha512);
    // Only the unchanged case holds. Any of these breaks it: a different ini digest or version, an
    // entry recorded as not trustworthy, the return of the absent path "gone", a missing file, or
    // a rewrite that keeps its old modification time.
    const Case cases[] = {
        {"as recorded", [] {}, iniDigest, 7, true, true},
        {"another product ini", [] {}, other, 7, true, false},
        {"another version", [] {}, iniDigest, 8, true, false},
        {"an entry not trustworthy", [] {}, iniDigest, 7, false, false},
        {"a deleted path came back", [&] { ASSERT_TRUE(writeFile(installDir + "/gone", "x")); },
         iniDigest, 7, true, false},
        {"a file gone", [&] { ASSERT_TRUE(QFile::remove(b)); }, iniDigest, 7, true, false},
        {"a file rewritten, its modification time set back",
         [&] {
             const FileKeys before = keysOf(a);
             ASSERT_TRUE(writeFile(a, "A"));
             // UTIME_OMIT leaves the access time alone while the modification time goes back to
             // its old value. The change time still moves, so the record sees the rewrite.
             const struct timespec times[2] = {
                 {0, UTIME_OMIT},
                 {time_t(before.mtimeNs / 1000000000), long(before.mtimeNs % 1000000000)}};
             ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(a).constData(), times, 0), 0);
         },
         iniDigest, 7, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt from scratch per case, so a file removed or written by one case cannot affect
        // the next.
        ASSERT_TRUE(QDir(installDir).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(installDir + "/dir"));
        ASSERT_TRUE(writeFile(a, "a") && writeFile(b, "b"));
        DigestRecord written;
        ASSERT_TRUE(written.set("a", keysOf(a), digestOf("a"), true));
        ASSERT_TRUE(written.set("dir/b", keysOf(b), digestOf("b"), c.bTrustworthy));
        DigestRecord::Release release;
        release.version = 7;
        release.iniDigest = iniDigest;
        release.absentPaths = QStringList{"gone"};
        ASSERT_TRUE(written.setRelease(release));
        ASSERT_TRUE(written.write(installDir));
        DigestRecord read;
        ASSERT_EQ(DigestRecord::read(installDir, &read), DigestRecord::Read);
        // The release reads back unchanged before any change is made.
        EXPECT_TRUE(read.release() == release);

        c.change();
        int entries = -1;
        EXPECT_EQ(DigestRecord::stillHoldsRelease(installDir, c.digest, c.version, &entries),
                  c.holds);
        // entries is 2, the files the release lists, when the release holds, and 0 otherwise.
        EXPECT_EQ(entries, c.holds ? 2 : 0);
    }

    // Nothing to vouch for without a version or a digest, nor with a deleted
    // path that leaves the installation.
    DigestRecord record;
    // Refused: version 0, a digest of 63 bytes instead of 64, and an absent path leaving the
    // installation. Each leaves the record without a release.
    const struct
    {
        int version;
        QByteArray digest;
        QStringList absent;
    } refused[] = {
        {0, iniDigest, {}},
        {7, iniDigest.left(63), {}},
        {7, iniDigest, {"../gone"}},
    };
    for (const auto& r : refused) {
        DigestRecord::Release release;
        release.version = r.version;
        release.iniDigest = r.digest;
        release.absentPaths = r.absent;
        EXPECT_FALSE(record.setRelease(release));
        EXPECT_EQ(record.release().version, 0);
    }
}

} // namespace
