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
#include <functional>
#include <sys/resource.h>

namespace {

QString digestOf(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

QByteArray littleEndian16(quint16 value)
{
    uchar bytes[2];
    qToLittleEndian(value, bytes);
    return QByteArray(reinterpret_cast<const char*>(bytes), 2);
}

// The content of a record (without its checksum) with a checksum that fits it.
QByteArray sealed(const QByteArray& content)
{
    return content + QCryptographicHash::hash(content, QCryptographicHash::Sha256);
}

QByteArray unsealed(const QByteArray& record)
{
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
        ASSERT_TRUE(written.set("bin/tool", keys, digest.toUpper(), c.trustworthy));
        ASSERT_TRUE(written.write(installDir));
        DigestRecord record;
        ASSERT_EQ(DigestRecord::read(installDir, &record), DigestRecord::Read);
        FileKeys now = keys;
        c.change(now);
        QString found;
        EXPECT_EQ(record.trustedDigest("bin/tool", now, &found), c.vouched);
        EXPECT_EQ(found, c.vouched ? digest : QString());
        EXPECT_FALSE(record.trustedDigest("bin/other", keys, &found));

        // Moved to the next plan's record only when it vouches, and then
        // held there, trusted, and no longer here.
        DigestRecord next;
        QByteArray moved;
        EXPECT_EQ(record.moveTrustedTo("bin/tool", now, &next, &moved), c.vouched);
        EXPECT_EQ(QString::fromLatin1(moved.toHex()), c.vouched ? digest : QString());
        EXPECT_EQ(next.trustedDigest("bin/tool", now, &found), c.vouched);
        EXPECT_EQ(record.size(), c.vouched ? 0 : 1);
    }
}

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
    EXPECT_TRUE(record.set(QString(DigestRecord::MaxPathBytes, 'p'), keys, digest, true));
}

// Many paths dropped at once drop the same entries as one path at a time: the
// path itself and what lies below it, never a neighbour that merely shares
// its first letters.
TEST_F(DigestRecordTest, DroppingManyPathsDropsWhatLiesBelowEach)
{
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
    const QByteArray bytes = written.encode(installation);
    ASSERT_EQ(bytes.size(), DigestRecord::HeaderBytes + DigestRecord::ChecksumBytes +
                                2 * (DigestRecord::EntryBytesWithoutPath + 10));
    DigestRecord record;
    ASSERT_EQ(DigestRecord::decode(bytes, installation, &record), DigestRecord::Read);
    ASSERT_EQ(record.paths(), (QStringList{"data/a.bin", "data/b.bin"}));

    // Cut short anywhere, or any byte changed.
    for (int length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(DigestRecord::decode(bytes.left(length), installation, &record),
                  DigestRecord::Corrupt);
        EXPECT_EQ(record.size(), 0);
        QByteArray flipped = bytes;
        flipped[length] = char(flipped.at(length) ^ 0x20);
        EXPECT_EQ(DigestRecord::decode(flipped, installation, &record), DigestRecord::Corrupt);
        EXPECT_EQ(record.size(), 0);
    }

    // Sealed with a fitting checksum, and still not ours or not sound.
    const QByteArray content = unsealed(bytes);
    const int firstPath = DigestRecord::HeaderBytes;
    const int entryBytes = DigestRecord::EntryBytesWithoutPath + 10;
    auto withFirstPath = [&](const QByteArray& path) {
        return sealed(content.left(firstPath) + littleEndian16(quint16(path.size())) + path +
                      content.mid(firstPath + 2 + 10));
    };
    QByteArray countTwice = content;
    countTwice.replace(28, 4, QByteArray("\x03\x00\x00\x00", 4));
    QByteArray versionTwo = content;
    versionTwo[8] = 2;
    QByteArray unknownFlag = content;
    unknownFlag[firstPath + entryBytes - 64 - 1] = 3;
    FileKeys elsewhere = installation;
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
        {"another format version", sealed(versionTwo), DigestRecord::Corrupt},
        {"a flag this version does not know", sealed(unknownFlag), DigestRecord::Corrupt},
    };
    for (const auto& c : crafted) {
        SCOPED_TRACE(c.name);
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
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(next.set(QStringLiteral("dir/file%1").arg(i), keys, digestOf("new"), true));
    const QByteArray nextBytes = next.encode(installation);
    const QString temporary = DigestRecord::temporaryPathIn(installDir);
    ASSERT_TRUE(writeFile(temporary, nextBytes.left(nextBytes.size() / 2)));
    DigestRecord record;
    ASSERT_EQ(DigestRecord::read(installDir, &record), DigestRecord::Read);
    EXPECT_EQ(record.paths(), QStringList{"a"});

    // A write the file system refuses midway (the file size limit stands
    // for a full disk): the old record stays, the temporary file goes.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = rlim_t(nextBytes.size() / 3);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = next.write(installDir);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(DigestRecord::pathIn(installDir)), oldBytes);
    EXPECT_FALSE(QFile::exists(temporary));
    ASSERT_EQ(DigestRecord::read(installDir, &record), DigestRecord::Read);
    EXPECT_EQ(record.paths(), QStringList{"a"});

    // The next write that can finish replaces it whole.
    ASSERT_TRUE(writeFile(temporary, "left over"));
    ASSERT_TRUE(next.write(installDir));
    EXPECT_FALSE(QFile::exists(temporary));
    EXPECT_EQ(readFile(DigestRecord::pathIn(installDir)), nextBytes);
}

} // namespace
