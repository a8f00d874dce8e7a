// The plan of a run from a product ini written by the test: which files are
// downloaded, replaced (whole or through a patch) and deleted, against real
// installed files.
#include "configuration.h"
#include "digestrecord.h"
#include "filekeys.h"
#include "fileserver.h"
#include "installedversion.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "releaseformat.h"
#include "settingschange.h"
#include "testtasks.h"
#include "updatelists.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace {

QString digestOf(const QByteArray& data)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

QStringList describe(const UpdateLists& lists)
{
    QStringList lines;
    for (const DownloadEntry& d : lists.downloads)
        lines << QStringLiteral("download %1:%2 %3 %4")
                     .arg(d.section, d.name, d.digest.left(8)).arg(d.size);
    for (const ReplaceEntry& r : lists.replacements)
        lines << QStringLiteral("replace %1:%2 -> %3 patch=%4 %5 %6")
                     .arg(r.section, r.name, r.installedPath(), r.patchName,
                          r.targetDigest.left(8))
                     .arg(r.targetSize);
    for (const DeleteEntry& e : lists.deletions)
        lines << QStringLiteral("delete %1%2").arg(e.path, e.recursive ? " recursive" : "");
    return lines;
}

class PlanTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath("install"));
        ASSERT_TRUE(QDir(root.path()).mkpath("temp"));
        changeSettings(&config, [this](ConfigurationSettings& s) {
            s.clientUpdate = 1;
            s.versionNr = 42;
            s.installDir = root.filePath("install");
            s.tempDir = root.filePath("temp");
        });
    }

    static void writeFile(const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void install(const QString& name, const QByteArray& content)
    {
        writeFile(config.installDir() + "/" + name, content);
    }
    // Files "a" and "lib/b", installed longer than a tick of the file
    // system's clock before the plan.
    void installSettled(const QByteArray& a, const QByteArray& b)
    {
        install("a", a);
        install("lib/b", b);
        QThread::msleep(1100);
    }
    void downloaded(const QString& name, const QByteArray& content)
    {
        writeFile(config.tempDir() + "/" + name, content);
    }
    // The ini of this run's release: its identity keys, then text.
    void writeIni(const QByteArray& text)
    {
        writeRawIni(QStringLiteral("product=%1\nversion=%2\n")
                        .arg(clientTypeName(config.clientUpdate() != 0))
                        .arg(config.versionNr())
                        .toUtf8() +
                    text);
    }
    void writeRawIni(const QByteArray& text)
    {
        const QString path =
            config.tempDir() + "/" + FileServer::productIniName(config.clientUpdate());
        writeFile(path, text);
        // The settings reader caches a file by its name, size and time: a
        // rewrite of the same size within the same millisecond would be
        // read as the old text.
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(QDateTime::currentDateTime().addSecs(++m_iniWrites),
                             QFileDevice::FileModificationTime);
    }
    int m_iniWrites = 0;

    struct Outcome
    {
        int state;
        QStringList messages;
    };
    Outcome run(UpdateLists* destination)
    {
        MakeDownloadReplaceListTaskSpecification task(&config, destination, nullptr, 1.0);
        QStringList messages;
        QObject::connect(&task, &TaskSpecification::message,
                         [&](const QString& text) { messages << text; });
        task.execute();
        waitForEnd(task);
        return {task.state, messages};
    }

    QTemporaryDir root;
    Configuration config;
};

// Line of a packed file: the download and the installed file it becomes.
QByteArray packedLine(const QString& key, const QByteArray& download, const QByteArray& target,
                      const QString& targetPath)
{
    return QStringLiteral("%1=%2::%3::%4::%5::%6\n")
        .arg(key, digestOf(download))
        .arg(download.size())
        .arg(digestOf(target))
        .arg(target.size())
        .arg(targetPath)
        .toUtf8();
}

QByteArray patchLine(const QString& key, const QByteArray& patch, const QByteArray& base,
                     const QString& targetPath)
{
    return packedLine(key, patch, base, targetPath);
}

QByteArray plainLine(const QString& key, const QByteArray& content, bool upper = false)
{
    const QString digest = upper ? digestOf(content).toUpper() : digestOf(content);
    return QStringLiteral("%1=%2::%3\n").arg(key, digest).arg(content.size()).toUtf8();
}

TEST_F(PlanTest, EachFileGetsTheRowOfTheDecisionTable)
{
    const QByteArray oldA = "old version A", newA = "new version A", packA = "packed A";
    const QByteArray patchA1 = "patch from other", patchA2 = "patch from old A";
    const QByteArray newB = "new B", packB = "packed B";
    const QByteArray current = "unchanged file";
    const QByteArray newC = "new C", stale = "stale C";
    const QByteArray newD = "new D";

    install("bin/a", oldA);          // a patch matches
    install("bin/c", stale);         // changed, no patch
    install("lib/current", current); // up to date
    // bin/b and d are missing.
    downloaded("b._lzma2_", packB);  // complete from an earlier run
    downloaded("d", "partial");      // corrupt download from an earlier run

    QByteArray ini = "[main]\n";
    ini += packedLine("a._lzma2_", packA, newA, "bin/a");
    ini += patchLine("a1_patch_", patchA1, "something else", "bin/a");
    ini += patchLine("a2_patch_", patchA2, oldA, "bin/a");
    ini += packedLine("b._lzma2_", packB, newB, "bin/b");
    ini += patchLine("b_patch_", "patch B", "base of b", "bin/b");
    ini += packedLine("c.gz", "packed C", newC, "bin/c");
    ini += plainLine("d", newD);
    ini += plainLine("lib/current", current, /*upper=*/true);
    // A patch of another section never applies here.
    ini += "[other]\n";
    ini += patchLine("c_patch_", "patch C", stale, "bin/c");
    // A section named like a path stays one section (and sorts first).
    ini += "[linux/x86]\n" + plainLine("e", newD);
    writeIni(ini);

    UpdateLists lists;
    const Outcome outcome = run(&lists);
    ASSERT_EQ(outcome.state, TASK_FINISHED) << outcome.messages.join('\n').toStdString();
    EXPECT_EQ(outcome.messages,
              (QStringList{"Compiling download and replace list for client",
                           "Installed files: 0 taken from the digest record, 3 read"}));

    const QString pA2 = digestOf(patchA2).left(8), tA = digestOf(newA).left(8);
    const QString pC = digestOf("packed C").left(8), tC = digestOf(newC).left(8);
    const QString tB = digestOf(newB).left(8), dD = digestOf(newD).left(8);
    EXPECT_EQ(describe(lists),
              (QStringList{
                  QStringLiteral("download linux/x86:e %1 5").arg(dD),
                  QStringLiteral("download main:a2_patch_ %1 %2").arg(pA2).arg(patchA2.size()),
                  QStringLiteral("download main:c.gz %1 8").arg(pC),
                  QStringLiteral("download main:d %1 5").arg(dD),
                  QStringLiteral("replace linux/x86:e -> e patch=  0"),
                  QStringLiteral("replace main:a._lzma2_ -> bin/a patch=a2_patch_ %1 13").arg(tA),
                  QStringLiteral("replace main:b._lzma2_ -> bin/b patch= %1 5").arg(tB),
                  QStringLiteral("replace main:c.gz -> bin/c patch= %1 5").arg(tC),
                  QStringLiteral("replace main:d -> d patch=  0"),
              }));
    EXPECT_FALSE(QFile::exists(config.tempDir() + "/lib/current"))
        << "a client run copies nothing";
}

TEST_F(PlanTest, UpdaterRunCopiesCurrentFilesIntoTheDownloadDirectory)
{
    changeSettings(&config, [&](ConfigurationSettings& s) { s.clientUpdate = 0; });
    install("update", "updater program");
    install("translations/update_de.qm", "translation");
    install("lib/changed.so", "old library");
    writeIni("[updater]\n" + plainLine("update", "updater program") +
             packedLine("translations/de._lzma2_", "packed", "translation",
                        "translations/update_de.qm") +
             plainLine("lib/changed.so", "new library"));

    UpdateLists lists;
    const Outcome outcome = run(&lists);
    ASSERT_EQ(outcome.state, TASK_FINISHED);
    EXPECT_EQ(outcome.messages.value(0), "Compiling download and replace list for updater");
    EXPECT_EQ(describe(lists).filter("replace"),
              QStringList{"replace updater:lib/changed.so -> lib/changed.so patch=  0"});

    auto copied = [&](const QString& name) {
        QFile file(config.tempDir() + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };
    EXPECT_EQ(copied("update"), "updater program");
    EXPECT_EQ(copied("translations/update_de.qm"), "translation");
    EXPECT_EQ(copied("lib/changed.so"), "<missing>");
}

TEST_F(PlanTest, DeleteSectionCodes)
{
    for (const char* name : {"nine", "ten", "eleven", "twelve", "thirteen", "text"})
        install(name, "x");
    ASSERT_TRUE(QDir(config.installDir()).mkpath("dir"));
    writeIni("[delete]\n"
             "dir=2\nnine=9\nten=10\neleven=11\ntwelve=12\nthirteen=13\ntext=abc\n"
             "missing=1\n");

    UpdateLists lists;
    ASSERT_EQ(run(&lists).state, TASK_FINISHED);
    EXPECT_EQ(describe(lists), (QStringList{"delete dir recursive", "delete nine",
                                            "delete text", "delete twelve"}));
}

TEST_F(PlanTest, UnusableProductIniFailsAndLeavesTheDestinationAlone)
{
    struct Case
    {
        const char* name;
        const char* ini; // nullptr: no file at all
        QString message;
    };
    const QString invalid = "Warning: product ini contains invalid line in section %1";
    const Case cases[] = {
        {"no file", nullptr, "No files in product ini"},
        {"sections without keys", "[main]\n[delete]\n", "No files in product ini"},
        {"three fields", "[main]\nf=abc::1::2\n", invalid.arg("main")},
        {"six fields", "[main]\nf=a::1::b::2::t::x\n", invalid.arg("main")},
        {"patch with two fields", "[a]\nf=abc::1\n[sec]\np_patch_=abc::1\n", invalid.arg("sec")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString ini = config.tempDir() + "/" + FileServer::productIniName(1);
        QFile::remove(ini);
        if (c.ini)
            writeIni(c.ini);
        UpdateLists lists;
        lists.deletions.append({"keep", false});
        const Outcome outcome = run(&lists);
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages.value(1), c.message);
        EXPECT_EQ(describe(lists), QStringList{"delete keep"});
    }
}

// A signed ini of another release must not be installed in place of this
// one: an ini that names another product or version, or does not name both
// (older publishers, whose inis could be replayed as any version), is
// refused before the plan is made.
TEST_F(PlanTest, IniNamingAnotherProductOrVersionIsRefused)
{
    changeSettings(&config, [&](ConfigurationSettings& s) { s.versionNr = 42; });
    const QByteArray content = "new\n";
    const QByteArray lines = "[main]\n" + plainLine("a.txt", content);
    const QString otherProduct =
        "The product ini is for update_linux_amd64, not for client_linux_amd64; "
        "nothing was changed";
    const QString noIdentity = "The product ini does not name its product and version, so it "
                               "could be another release; nothing was changed";
    struct Case
    {
        const char* name;
        int clientUpdate;
        QByteArray header;
        QString refusal; // empty: accepted
    };
    const Case cases[] = {
        {"no identity", 1, "", noIdentity},
        {"this client release", 1, "product=client_linux_amd64\nversion=42\n", ""},
        {"this updater release", 0, "product=update_linux_amd64\nversion=42\n", ""},
        {"only the version", 1, "version=42\n", noIdentity},
        {"only the product", 1, "product=client_linux_amd64\n", noIdentity},
        {"the updater's ini for the client", 1, "product=update_linux_amd64\nversion=42\n",
         otherProduct},
        {"the client's ini for the updater", 0, "product=client_linux_amd64\nversion=42\n",
         "The product ini is for client_linux_amd64, not for update_linux_amd64; nothing was "
         "changed"},
        {"an older release", 1, "product=client_linux_amd64\nversion=41\n",
         "The product ini is for version 41, not for version 42; nothing was changed"},
        {"a version that is no number", 1, "product=client_linux_amd64\nversion=42a\n",
         "The product ini is for version 42a, not for version 42; nothing was changed"},
        {"identity under the General header", 1,
         "[General]\nproduct=update_linux_amd64\nversion=42\n",
         otherProduct},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changeSettings(&config, [&](ConfigurationSettings& s) { s.clientUpdate = c.clientUpdate; });
        writeRawIni(c.header + lines);
        UpdateLists lists;
        lists.deletions.append({"keep", false});
        const Outcome outcome = run(&lists);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(outcome.state, TASK_FINISHED) << outcome.messages.join('\n').toStdString();
            EXPECT_EQ(lists.replacements.size(), 1);
            continue;
        }
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages.value(1), c.refusal);
        EXPECT_EQ(describe(lists), QStringList{"delete keep"});
    }
}

// The installed version is a floor for both runs (the updater's own release
// too) whatever named the version; only --allow-downgrade goes below it.
TEST_F(PlanTest, SignedVersionBelowTheInstalledOneIsRefusedUnlessAllowed)
{
    const QByteArray lines = "[main]\n" + plainLine("a.txt", "new\n");
    struct Case
    {
        const char* name;
        int clientUpdate;
        int recorded; // 0: no record
        bool allowDowngrade;
        QString message; // the plan's second message; empty: none beyond the first
        bool accepted;
    };
    const QString refused =
        "Version 42 is older than the installed version 43 and was refused; nothing was changed";
    const Case cases[] = {
        {"no record", 1, 0, false, "", true},
        {"an older record", 1, 41, false, "", true},
        {"the same version", 1, 42, false, "", true},
        {"a newer record", 1, 43, false, refused, false},
        {"the updater's release below the record", 0, 43, false, refused, false},
        {"a newer record, downgrade allowed", 1, 43, true,
         "Installing version 42 below the installed version 43, as --allow-downgrade asks", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changeSettings(&config, [&](ConfigurationSettings& s) {
            s.clientUpdate = c.clientUpdate;
            s.allowDowngrade = c.allowDowngrade;
        });
        QFile::remove(InstalledVersion::pathIn(config.installDir()));
        if (c.recorded > 0) {
            ASSERT_TRUE(InstalledVersion::write(config.installDir(), c.recorded));
        }
        writeIni(lines);
        UpdateLists lists;
        const Outcome outcome = run(&lists);
        EXPECT_EQ(outcome.state, c.accepted ? TASK_FINISHED : TASK_FAILED)
            << outcome.messages.join('\n').toStdString();
        if (!c.message.isEmpty()) {
            EXPECT_EQ(outcome.messages.value(1), c.message);
        }
        EXPECT_EQ(lists.releaseVersion, c.accepted ? 42 : 0);
        EXPECT_EQ(lists.replacements.size(), c.accepted ? 1 : 0);
    }
}

// Paths from the product ini must stay inside the installation and download
// directories: an updater run would otherwise copy, and a client run write or
// delete, files anywhere.
TEST_F(PlanTest, PathsLeavingTheDirectoriesAreRefused)
{
    changeSettings(&config, [&](ConfigurationSettings& s) { s.clientUpdate = 0; });
    const QString outside = root.filePath("outside");
    writeFile(outside + "/victim", "current");
    const QByteArray current = "current";
    const QString abs = outside + "/victim";

    struct Case
    {
        QByteArray ini;
        const char* section;
    };
    const Case cases[] = {
        {"[s]\n" + plainLine("../outside/victim", current), "s"},
        {"[s]\n" + plainLine("bin/../../outside/victim", current), "s"},
        {"[s]\n" + plainLine(abs, current), "s"},
        {"[s]\n" + packedLine("v.gz", "p", current, "../outside/victim"), "s"},
        {"[s]\n" + packedLine("v.gz", "p", current, abs), "s"},
        {"[s]\n" + packedLine("../v.gz", "p", current, "v"), "s"},
        {"[p]\n" + patchLine("../v_patch_", "p", current, "v"), "p"},
        {"[p]\n" + patchLine("v_patch_", "p", current, "../outside/victim"), "p"},
        {"[delete]\n../outside/victim=1\n", "delete"},
        {"[delete]\n" + abs.toUtf8() + "=1\n", "delete"},
        {"[delete]\n.=2\n", "delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini.toStdString());
        writeIni(c.ini);
        UpdateLists lists;
        const Outcome outcome = run(&lists);
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages.value(1),
                  QStringLiteral("Warning: product ini contains invalid line in section %1")
                      .arg(c.section));
        EXPECT_TRUE(describe(lists).isEmpty());
        EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QStringList{"victim"});
        EXPECT_EQ(QDir(root.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  (QStringList{"install", "outside", "temp"}));
    }
}

// Counts how often each file is hashed (the plan hashes on several threads).
class CountingFunc : public MakeDownloadReplaceListFunc
{
public:
    using MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc;
    QHash<QString, int> reads;

protected:
    QString fileDigest(const QString& path) override
    {
        {
            QMutexLocker locker(&mutex);
            ++reads[QFileInfo(path).fileName()];
        }
        return MakeDownloadReplaceListFunc::fileDigest(path);
    }

private:
    QMutex mutex;
};

TEST_F(PlanTest, EachFileIsHashedOncePerPlan)
{
    const QByteArray installed = "installed";
    install("big", installed);
    // Three patches that do not fit, then the up-to-date check, then the same
    // file again from a second line.
    QByteArray ini = "[main]\n";
    ini += packedLine("big.gz", "packed", installed, "big");
    ini += packedLine("big2.gz", "packed", "newer", "big");
    for (const char* key : {"x_patch_", "y_patch_", "z_patch_"})
        ini += patchLine(key, "p", "other base", "big");
    writeIni(ini);

    UpdateLists lists;
    CountingFunc func(&config, &lists);
    ASSERT_TRUE(func.run());
    EXPECT_EQ(func.reads.value("big"), 1);
    EXPECT_EQ(describe(lists).filter("replace"),
              QStringList{QStringLiteral("replace main:big2.gz -> big patch= %1 5")
                              .arg(digestOf("newer").left(8))});
}

// Holds every hash until `wanted` of them run at the same time (or a time
// limit passes), and records the most that ever ran at once.
class OverlapFunc : public MakeDownloadReplaceListFunc
{
public:
    OverlapFunc(Configuration* configuration, UpdateLists* lists, int wanted)
        : MakeDownloadReplaceListFunc(configuration, lists), wanted(wanted)
    {
    }
    int most = 0;
    bool onPlanThread = false;

protected:
    QString fileDigest(const QString& path) override
    {
        {
            QMutexLocker locker(&mutex);
            if (QThread::currentThread() == planThread)
                onPlanThread = true;
            ++inside;
            most = qMax(most, inside);
            changed.wakeAll();
            QDeadlineTimer limit(5000);
            while (inside < wanted && most < wanted && !limit.hasExpired())
                changed.wait(&mutex, limit);
        }
        const QString digest = MakeDownloadReplaceListFunc::fileDigest(path);
        QMutexLocker locker(&mutex);
        --inside;
        return digest;
    }

public:
    QThread* planThread = nullptr;

private:
    const int wanted;
    QMutex mutex;
    QWaitCondition changed;
    int inside = 0;
};

// The installed files are hashed on one worker per core, not one after
// another on the plan's thread, and the plan comes out as it would anyway.
TEST_F(PlanTest, InstalledFilesAreHashedOnEveryCore)
{
    const int cores = QThread::idealThreadCount();
    if (cores < 2)
        GTEST_SKIP() << "one core";
    QByteArray ini = "[main]\n";
    QStringList expected;
    for (int i = 0; i < 2 * cores; ++i) {
        const QString name = QStringLiteral("f%1").arg(i);
        const QByteArray content = QByteArray(1000 + i, char('a' + i));
        install(name, content);
        // Every other file is current; the others change.
        const QByteArray wanted = i % 2 ? content : content + "v2";
        ini += QStringLiteral("%1=%2::%3\n").arg(name, digestOf(wanted)).arg(wanted.size()).toUtf8();
        if (i % 2 == 0)
            expected << QStringLiteral("download main:%1 %2 %3")
                            .arg(name, digestOf(wanted).left(8))
                            .arg(wanted.size());
    }
    writeIni(ini);

    UpdateLists lists;
    OverlapFunc func(&config, &lists, cores);
    func.planThread = QThread::currentThread();
    ASSERT_TRUE(func.run());
    EXPECT_EQ(func.most, cores);
    EXPECT_FALSE(func.onPlanThread);
    expected.sort();
    QStringList downloads = describe(lists).filter("download");
    downloads.sort();
    EXPECT_EQ(downloads, expected);
}

// The keys stat() gives for an installed file now.
FileKeys keysOf(const QString& path)
{
    FileKeys keys;
    EXPECT_TRUE(FileKeys::of(path, &keys)) << path.toStdString();
    return keys;
}

// Sets the modification time of path back to what it was, as `touch -r` does.
bool setModificationTime(const QString& path, qint64 ns)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// A record that vouches for the digest the ini wants while the installed
// file holds something else: whenever the plan believes it, the stale file
// stays. Every change below must make the plan read the file instead.
TEST_F(PlanTest, RecordedDigestIsBelievedOnlyWhileEveryKeyStillMatches)
{
    const QByteArray wanted = "fresh content\n";
    const QByteArray stale = "stale content\n";
    const QString tool = config.installDir() + "/bin/tool";
    const QString record = DigestRecord::pathIn(config.installDir());
    auto lyingRecord = [&]() {
        DigestRecord lie;
        EXPECT_TRUE(lie.set("bin/tool", keysOf(tool), digestOf(wanted), true));
        return lie;
    };
    const QString believed = "Installed files: 1 taken from the digest record, 0 read";
    const QString read = "Installed files: 0 taken from the digest record, 1 read";
    struct Case
    {
        const char* name;
        // Runs after the file holds stale content and before the plan.
        std::function<void()> change;
        QString message;
    };
    const Case cases[] = {
        {"nothing changed", [&] { ASSERT_TRUE(lyingRecord().write(config.installDir())); },
         believed},
        {"rewritten, its modification time set back",
         [&] {
             ASSERT_TRUE(lyingRecord().write(config.installDir()));
             const FileKeys before = keysOf(tool);
             writeFile(tool, "other content\n");
             ASSERT_TRUE(setModificationTime(tool, before.mtimeNs));
             ASSERT_EQ(keysOf(tool).mtimeNs, before.mtimeNs);
         },
         read},
        {"replaced by a copy renamed over it, its modification time set back",
         [&] {
             ASSERT_TRUE(lyingRecord().write(config.installDir()));
             const FileKeys before = keysOf(tool);
             writeFile(tool + ".new", stale);
             ASSERT_TRUE(setModificationTime(tool + ".new", before.mtimeNs));
             ASSERT_TRUE(QFile::remove(tool));
             ASSERT_TRUE(QFile::rename(tool + ".new", tool));
         },
         read},
        {"the record of another installation",
         [&] {
             FileKeys elsewhere;
             ASSERT_TRUE(DigestRecord::installationKeys(config.installDir(), &elsewhere));
             ++elsewhere.inode;
             writeFile(record, lyingRecord().encode(elsewhere));
         },
         read},
        {"the record names a path outside the installation",
         [&] {
             DigestRecord lie = lyingRecord();
             ASSERT_TRUE(lie.set("up/tool", keysOf(tool), digestOf(wanted), true));
             FileKeys here;
             ASSERT_TRUE(DigestRecord::installationKeys(config.installDir(), &here));
             QByteArray bytes = lie.encode(here);
             bytes.chop(DigestRecord::ChecksumBytes);
             bytes.replace("up/tool", "../tool");
             writeFile(record, bytes + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
         },
         read},
        {"--verify",
         [&] {
             ASSERT_TRUE(lyingRecord().write(config.installDir()));
             changeSettings(&config, [](ConfigurationSettings& s) { s.verifyAll = true; });
         },
         read},
    };
    writeIni("[main]\n" + plainLine("bin/tool", wanted));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changeSettings(&config, [](ConfigurationSettings& s) { s.verifyAll = false; });
        install("bin/tool", stale);
        QFile::remove(record);
        c.change();
        UpdateLists lists;
        const Outcome outcome = run(&lists);
        ASSERT_EQ(outcome.state, TASK_FINISHED) << outcome.messages.join('\n').toStdString();
        EXPECT_EQ(outcome.messages.value(1), c.message);
        EXPECT_EQ(describe(lists).filter("replace").size(), c.message == read ? 1 : 0);
        // What the plan read goes into its record as what it found.
        DigestRecord::Entry entry;
        ASSERT_TRUE(lists.installedDigests.entry("bin/tool", &entry));
        if (c.message == read) {
            EXPECT_EQ(QString::fromLatin1(entry.digest.toHex()), digestOf(readFile(tool)));
        }
    }
}

// A record cut short anywhere is no record: the plan reads the file and
// finds it stale, however much of the lie survived.
TEST_F(PlanTest, TruncatedRecordIsNoRecord)
{
    const QByteArray wanted = "fresh content\n";
    install("tool", "stale content\n");
    writeIni("[main]\n" + plainLine("tool", wanted));
    DigestRecord lie;
    ASSERT_TRUE(lie.set("tool", keysOf(config.installDir() + "/tool"), digestOf(wanted), true));
    FileKeys here;
    ASSERT_TRUE(DigestRecord::installationKeys(config.installDir(), &here));
    const QByteArray bytes = lie.encode(here);
    for (int length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        writeFile(DigestRecord::pathIn(config.installDir()), bytes.left(length));
        UpdateLists lists;
        MakeDownloadReplaceListFunc func(&config, &lists);
        ASSERT_TRUE(func.run());
        EXPECT_EQ(lists.replacements.size(), 1);
    }
}

// An entry is trustworthy only when the file's change time lay more than a
// tick of the file system's clock before the plan read the file: a write in
// the same tick could leave every key as it was. Here the record is made to
// show exactly that: the file changed, and its keys are the entry's.
TEST_F(PlanTest, FileWrittenWithinATickOfItsHashIsReadAgain)
{
    const QByteArray settled = "settled long ago\n";
    const QByteArray fresh = "written just now\n";
    install("settled", settled);
    QThread::msleep(1100);
    install("fresh", fresh);
    writeIni("[main]\n" + plainLine("settled", settled) + plainLine("fresh", fresh));

    UpdateLists first;
    ASSERT_EQ(run(&first).state, TASK_FINISHED);
    DigestRecord::Entry entry;
    ASSERT_TRUE(first.installedDigests.entry("settled", &entry));
    EXPECT_TRUE(entry.trustworthy);
    ASSERT_TRUE(first.installedDigests.entry("fresh", &entry));
    EXPECT_FALSE(entry.trustworthy);

    // The same-tick write: new bytes, and the times the entry holds.
    const QString path = config.installDir() + "/fresh";
    writeFile(path, "written just now!");
    ASSERT_EQ(QFileInfo(path).size(), fresh.size());
    DigestRecord record = first.installedDigests;
    ASSERT_TRUE(record.set("fresh", keysOf(path), digestOf(fresh), entry.trustworthy));
    ASSERT_TRUE(record.write(config.installDir()));

    UpdateLists second;
    const Outcome outcome = run(&second);
    ASSERT_EQ(outcome.state, TASK_FINISHED);
    EXPECT_EQ(outcome.messages.value(1), "Installed files: 1 taken from the digest record, 1 read");
    EXPECT_EQ(describe(second).filter("replace"), QStringList{"replace main:fresh -> fresh patch=  0"});
}

// An updater run reads the record too, but only a client run's end writes
// it, so an updater run leaves no trace of its reading in the installation.
TEST_F(PlanTest, RecordSparesTheReadsOfBothRuns)
{
    const QByteArray content = "installed\n";
    install("update", content);
    const QString path = config.installDir() + "/update";
    for (int clientUpdate : {1, 0}) {
        SCOPED_TRACE(clientUpdate);
        changeSettings(&config, [&](ConfigurationSettings& s) { s.clientUpdate = clientUpdate; });
        writeIni("[main]\n" + plainLine("update", content));
        DigestRecord record;
        ASSERT_TRUE(record.set("update", keysOf(path), digestOf(content), true));
        ASSERT_TRUE(record.write(config.installDir()));
        const QStringList before = QDir(config.installDir()).entryList(QDir::Files);

        UpdateLists lists;
        CountingFunc func(&config, &lists);
        ASSERT_TRUE(func.run());
        EXPECT_EQ(func.reads.value("update"), 0);
        EXPECT_TRUE(lists.replacements.isEmpty());
        EXPECT_EQ(QDir(config.installDir()).entryList(QDir::Files), before);
    }
}

// The record as a client run's end keeps it after installing nothing: what
// the plan learnt, vouching for the release when it holds every file of it.
void keepRecordOf(const UpdateLists& lists, const QString& installDir)
{
    DigestRecord record = lists.installedDigests;
    if (lists.release.version > 0 && record.size() == lists.releaseFiles) {
        EXPECT_TRUE(record.setRelease(lists.release));
    }
    ASSERT_TRUE(record.write(installDir));
}

// Once the record vouches for the release, a plan of the same ini compares
// nothing and reads no installed file. A deleted path that came back, or a
// file changed behind the record's back with its modification time set back,
// sends the plan back to comparing file by file, which finds it.
TEST_F(PlanTest, ARecordThatVouchesForTheReleaseSparesEveryComparison)
{
    const QByteArray a = "a, as released\n";
    const QByteArray b = "b, as released\n";
    installSettled(a, b);
    writeIni("[delete]\nold=1\nkept=10\n[main]\n" + plainLine("a", a) + plainLine("lib/b", b));

    UpdateLists first;
    CountingFunc firstRun(&config, &first);
    ASSERT_TRUE(firstRun.run());
    EXPECT_EQ(firstRun.reads.value("a") + firstRun.reads.value("b"), 2);
    EXPECT_EQ(first.release.version, 42);
    EXPECT_EQ(first.release.absentPaths, QStringList{"old"});
    EXPECT_EQ(first.releaseFiles, 2);
    keepRecordOf(first, config.installDir());

    auto planAgain = [&](QStringList* plan) {
        UpdateLists lists;
        CountingFunc func(&config, &lists);
        EXPECT_TRUE(func.run());
        *plan = describe(lists);
        return func.reads.value("a") + func.reads.value("b");
    };
    QStringList plan;
    EXPECT_EQ(planAgain(&plan), 0);
    EXPECT_TRUE(plan.isEmpty()) << plan.join('\n').toStdString();

    install("old", "back again\n");
    EXPECT_EQ(planAgain(&plan), 0);
    EXPECT_EQ(plan, QStringList{"delete old"});
    ASSERT_TRUE(QFile::remove(config.installDir() + "/old"));

    const QString path = config.installDir() + "/a";
    const FileKeys before = keysOf(path);
    writeFile(path, "a, by hand!!!!\n");
    ASSERT_EQ(QFileInfo(path).size(), a.size());
    ASSERT_TRUE(setModificationTime(path, before.mtimeNs));
    EXPECT_EQ(planAgain(&plan), 1);
    EXPECT_EQ(plan, QStringList{QStringLiteral("download main:a %1 %2").arg(digestOf(a).left(8)).arg(a.size())} +
                        QStringList{"replace main:a -> a patch=  0"});

    // --verify believes no record.
    changeSettings(&config, [](ConfigurationSettings& s) { s.verifyAll = true; });
    install("a", a);
    EXPECT_EQ(planAgain(&plan), 2);
    EXPECT_TRUE(plan.isEmpty());
}

// The run after an update: the record vouches for the release, but the file
// the update wrote was recorded within a tick of being written. Only that
// file is read; while it still has its recorded digest the plan is empty and
// the record is kept anew, the file now trusted. A file that differs sends
// the plan to the comparison file by file, which takes that read as its own.
TEST_F(PlanTest, OnlyTheUnsettledFilesOfAVouchingRecordAreRead)
{
    const QByteArray a = "a, as released\n";
    const QByteArray b = "b, as released\n";
    installSettled(a, b);
    writeIni("[main]\n" + plainLine("a", a) + plainLine("lib/b", b));
    UpdateLists first;
    ASSERT_EQ(run(&first).state, TASK_FINISHED);
    auto recordWithAJustWritten = [&] {
        DigestRecord record = first.installedDigests;
        const QString path = config.installDir() + "/a";
        ASSERT_TRUE(record.set("a", keysOf(path), digestOf(readFile(path)), false));
        ASSERT_TRUE(record.setRelease(first.release));
        ASSERT_TRUE(record.write(config.installDir()));
    };
    recordWithAJustWritten();

    UpdateLists second;
    CountingFunc settle(&config, &second);
    ASSERT_TRUE(settle.run());
    EXPECT_EQ(settle.reads.value("a"), 1);
    EXPECT_EQ(settle.reads.value("b"), 0);
    EXPECT_TRUE(describe(second).isEmpty());
    EXPECT_FALSE(second.recordUnchanged);
    EXPECT_EQ(second.release.version, 42);
    DigestRecord::Entry entry;
    ASSERT_TRUE(second.installedDigests.entry("a", &entry));
    EXPECT_TRUE(entry.trustworthy);
    keepRecordOf(second, config.installDir());
    UpdateLists third;
    CountingFunc none(&config, &third);
    ASSERT_TRUE(none.run());
    EXPECT_EQ(none.reads.value("a") + none.reads.value("b"), 0);

    install("a", "a, by hand!!!!\n");
    recordWithAJustWritten();
    // The record believed the changed file's digest the release's; the read
    // tells otherwise.
    DigestRecord lie;
    ASSERT_EQ(DigestRecord::read(config.installDir(), &lie), DigestRecord::Read);
    ASSERT_TRUE(lie.set("a", keysOf(config.installDir() + "/a"), digestOf(a), false));
    ASSERT_TRUE(lie.write(config.installDir()));
    UpdateLists fourth;
    CountingFunc differs(&config, &fourth);
    ASSERT_TRUE(differs.run());
    EXPECT_EQ(differs.reads.value("a"), 1);
    EXPECT_EQ(describe(fourth).filter("replace"), QStringList{"replace main:a -> a patch=  0"});
}

// Two lines that install one file cannot both have their digest in it: a
// record of such a release vouches for none.
TEST_F(PlanTest, ReleaseWithTwoLinesForOneFileIsNotVouchedFor)
{
    install("big", "installed");
    writeIni("[main]\n" + packedLine("big.gz", "packed", "installed", "big") +
             packedLine("big2.gz", "packed", "installed", "big"));
    UpdateLists lists;
    ASSERT_EQ(run(&lists).state, TASK_FINISHED);
    EXPECT_EQ(lists.release.version, 0);
}

} // namespace
