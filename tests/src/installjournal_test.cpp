// The installation journal on disk and the recovery from it: what survives a
// torn or altered journal, and which installation a start after a crash makes
// of each state an interrupted installation can leave.
#include "installjournal.h"
#include "installrecovery.h"
#include "installfixture.h"
#include "qtprinters.h"
#include "testtasks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <unistd.h>

namespace {

using namespace install_test;

// A line as the journal writes it, for journals no writer of ours would make.
QByteArray journalLine(const QByteArray& text)
{
    // Builds a line the reader accepts as whole: the zlib CRC-32 of the text, in lowercase hex
    // left-padded with zeros to eight digits, follows a space and ends the line. A checksum of
    // 0x1a2b, for example, is written as "00001a2b". With correct checksums, the cases below test
    // the reader's rules on content rather than on damage.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.constData()),
                            uInt(text.size()));
    return text + ' ' + QByteArray::number(qulonglong(crc), 16).rightJustified(8, '0') + '\n';
}

// Each test gets a fresh temporary root holding an install directory and a download directory. The
// journal lives in the download directory, at the path InstallJournal::pathIn gives for it.
class InstallJournalTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        // Both directories must exist before begin is called on them.
        ASSERT_TRUE(QDir().mkpath(installDir()) && QDir().mkpath(downloadDir()));
    }

    QString installDir() const { return root.filePath("install"); }
    QString downloadDir() const { return root.filePath("download"); }
    QString journalPath() const { return InstallJournal::pathIn(downloadDir()); }
    QString installed(const QString& path) const { return installDir() + '/' + path; }
    QByteArray journalBytes() const { return InstallFixture::readFile(journalPath()); }
    void writeJournalBytes(const QByteArray& bytes) const
    {
        InstallFixture::writeFile(journalPath(), bytes);
    }

    QTemporaryDir root;
};

TEST_F(InstallJournalTest, RecordsReadBackInOrder)
{
    // The file exists before begin, so its stage record is marked as replacing an old file; the
    // other staged path has no file behind it.
    InstallFixture::writeFile(installed("a b.txt"), "installed");
    InstallJournal journal;
    // Paths with a space, a newline and a percent sign check that the journal's encoding of paths
    // survives a round trip through the file.
    ASSERT_TRUE(journal.begin(downloadDir(), installDir(), {"new", "new/sub"},
                              {"a b.txt", "new/sub/f\n%x"}))
        << journal.error().toStdString();
    EXPECT_TRUE(journal.replacesOldFile("a b.txt"));
    EXPECT_FALSE(journal.replacesOldFile("new/sub/f\n%x"));
    DeleteEntry tree;
    tree.path = "olddir";
    tree.recursive = true;
    DeleteEntry file;
    file.path = "old.txt";
    // The deletions are written after the stage records and are followed by the commit record.
    ASSERT_TRUE(journal.recordCommit({tree, file}));

    const InstallJournal::Contents read = InstallJournal::read(journalPath());
    ASSERT_TRUE(read.valid);
    // The installation directory is stored in cleaned form, so it is compared with QDir::cleanPath
    // of what was given.
    EXPECT_EQ(read.installDir, QDir::cleanPath(installDir()));
    EXPECT_EQ(read.token, journal.token());
    QStringList described;
    for (const InstallJournal::Record& record : read.records)
        described << QStringLiteral("%1 %2 %3").arg(record.kind).arg(record.path).arg(record.flag);
    // Each record reads as kind, path, flag. Kind 0 is a directory to create, kind 1 is a staged
    // file whose flag says whether an old file existed, kind 2 is a deletion whose flag says it is
    // recursive, and kind 3 is the commit, with an empty path.
    const QStringList expected = {"0 new 0",     "0 new/sub 0",  "1 a b.txt 1", "1 new/sub/f\n%x 0",
                                  "2 olddir 1", "2 old.txt 0", "3  0"};
    EXPECT_EQ(described, expected);
    EXPECT_TRUE(read.committed());
    // One journal per download directory: a second would hide the first.
    InstallJournal second;
    EXPECT_FALSE(second.begin(downloadDir(), installDir(), {}, {"x"}));
}

// Whatever follows the first torn or altered line is not believed; a journal
// whose first line is not whole was never acted on.
TEST_F(InstallJournalTest, TornOrAlteredLinesEndWhatIsRead)
{
    InstallJournal journal;
    // The journal has a header, two stage records and a commit. Splitting on newlines puts them at
    // indexes 0 to 3, with an empty piece after the final newline.
    ASSERT_TRUE(journal.begin(downloadDir(), installDir(), {}, {"a", "b"}));
    ASSERT_TRUE(journal.recordCommit({}));
    journal.close();
    const QByteArray whole = journalBytes();
    const QList<QByteArray> lines = whole.split('\n');
    const QByteArray header = lines.at(0) + '\n';
    const QByteArray stageA = lines.at(1) + '\n';
    const QByteArray stageB = lines.at(2) + '\n';
    const QByteArray commit = lines.at(3) + '\n';

    QByteArray altered = stageB;
    // Replacing "none" with "old " keeps the length but breaks the checksum, so the reader must
    // reject the line on content alone.
    altered.replace("none", "old ");
    struct Case
    {
        const char* name;
        QByteArray bytes;
        bool valid;
        int records;
        bool committed;
    };
    // The record counts leave out the header and include the commit. Reading stops at the first
    // line that is torn, altered, outside the installation or unknown, and nothing after it
    // counts, so a commit after a bad line is not believed. Only a bad header makes the whole
    // journal invalid.
    const Case cases[] = {
        {"whole", whole, true, 3, true},
        {"commit torn", header + stageA + stageB + commit.left(commit.size() - 1), true, 2, false},
        {"commit half written", header + stageA + stageB + commit.left(3), true, 2, false},
        {"stage altered", header + stageA + altered + commit, true, 1, false},
        {"header torn", header.left(header.size() / 2), false, 0, false},
        {"empty", QByteArray(), false, 0, false},
        {"path leaving the installation",
         header + journalLine("stage ..%2Fetc%2Fpasswd old") + commit, true, 0, false},
        {"absolute path", header + journalLine("delete %2Fetc tree") + commit, true, 0, false},
        {"unknown record", header + journalLine("chmod a 777") + commit, true, 0, false},
        {"bad token", journalLine("qc3-install-journal 1 %2Fx zz") + commit, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeJournalBytes(c.bytes);
        const InstallJournal::Contents read = InstallJournal::read(journalPath());
        // A journal file exists in every case, even the empty one, so present holds throughout.
        EXPECT_TRUE(read.present);
        EXPECT_EQ(read.valid, c.valid);
        EXPECT_EQ(read.records.size(), c.records);
        EXPECT_EQ(read.committed(), c.committed);
    }
}

TEST_F(InstallJournalTest, PathsOutsideTheInstallationAreRefused)
{
    // Parent steps, absolute paths, empty segments, "." segments and the empty path are all
    // refused. begin must refuse them before it writes anything, so no journal file appears.
    for (const char* path : {"../x", "/etc/passwd", "a/../../x", "a//b", "./a", ""}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(InstallJournal::isSafeRelativePath(path));
        InstallJournal journal;
        EXPECT_FALSE(journal.begin(downloadDir(), installDir(), {}, {QString::fromUtf8(path)}));
        EXPECT_FALSE(QFileInfo::exists(journalPath()));
    }
    EXPECT_TRUE(InstallJournal::isSafeRelativePath("lib/libfoo.so.5"));
}

// An installation of changed.txt (changed) and newdir/new.txt (new, in a new
// directory) that deletes obsolete.txt, taken step by step as far as a crash
// let it get.
struct Scene
{
    // Sets up the old installation: a file outside the update, a file to change (mode 0640), a
    // file to delete and a name in the journal's style from another token. The old snapshot is
    // taken after all of them are written.
    Scene()
    {
        QDir().mkpath(installDir());
        QDir().mkpath(downloadDir());
        write("kept.txt", "not part of the update");
        write("changed.txt", "old content", 0640);
        write("obsolete.txt", "obsolete");
        // A name like ours from another installation's token is not ours.
        write("kept.txt.qc3-new-00000000000000aa", "user's");
        old = installTreeOf(installDir());
    }

    QString installDir() const { return root.filePath("install"); }
    QString downloadDir() const { return root.filePath("download"); }
    QString journalPath() const { return InstallJournal::pathIn(downloadDir()); }
    QString installed(const QString& path) const { return installDir() + '/' + path; }
    // Staged and backup names depend on the journal's token, so they are only meaningful after
    // begin has run.
    QString staged(const QString& path) const { return journal.stagedPathOf(path); }
    QString backup(const QString& path) const { return journal.backupPathOf(path); }

    void write(const QString& path, const QByteArray& content, int mode = 0644)
    {
        InstallFixture::writeFile(installed(path), content);
        ::chmod(QFile::encodeName(installed(path)).constData(), mode_t(mode));
    }

    // Each step below first runs the one before it, so every state contains all the earlier ones.
    void begin()
    {
        ASSERT_TRUE(journal.begin(downloadDir(), installDir(), {"newdir"},
                                  {"changed.txt", "newdir/new.txt"}));
    }
    void stage()
    {
        begin();
        ASSERT_TRUE(QDir().mkpath(installed("newdir")));
        InstallFixture::writeFile(staged("changed.txt"), "new content");
        ::chmod(QFile::encodeName(staged("changed.txt")).constData(), 0640);
        InstallFixture::writeFile(staged("newdir/new.txt"), "new file");
    }
    // The old file is hard-linked to its backup name before the staged file is renamed over it.
    // That way changed.txt exists under one of the two names at every moment.
    void replaceChanged()
    {
        stage();
        ASSERT_EQ(::link(QFile::encodeName(installed("changed.txt")).constData(),
                         QFile::encodeName(backup("changed.txt")).constData()), 0);
        ASSERT_EQ(::rename(QFile::encodeName(staged("changed.txt")).constData(),
                           QFile::encodeName(installed("changed.txt")).constData()), 0);
    }
    void replaceAll()
    {
        replaceChanged();
        ASSERT_TRUE(QFile::rename(staged("newdir/new.txt"), installed("newdir/new.txt")));
    }
    // Recording the commit is the point after which recovery must finish the update instead of
    // undoing it.
    void commit()
    {
        replaceAll();
        DeleteEntry obsolete;
        obsolete.path = "obsolete.txt";
        ASSERT_TRUE(journal.recordCommit({obsolete}));
    }

    // The installation a finished update leaves.
    InstallTree newTree() const
    {
        // The expected result is built in a separate directory: the untouched files are copied,
        // changed.txt gets the new content with its old mode, the new file goes into newdir, and
        // obsolete.txt is absent.
        QTemporaryDir other;
        const QString dir = other.path();
        for (const char* path : {"kept.txt", "kept.txt.qc3-new-00000000000000aa"})
            QFile::copy(installDir() + '/' + path, dir + '/' + path);
        InstallFixture::writeFile(dir + "/changed.txt", "new content");
        ::chmod(QFile::encodeName(dir + "/changed.txt").constData(), 0640);
        InstallFixture::writeFile(dir + "/newdir/new.txt", "new file");
        ::chmod(QFile::encodeName(dir + "/kept.txt").constData(), 0644);
        ::chmod(QFile::encodeName(dir + "/kept.txt.qc3-new-00000000000000aa").constData(), 0644);
        // The snapshot is taken while the temporary directory still exists; it is removed when the
        // function returns.
        return installTreeOf(dir);
    }

    QTemporaryDir root;
    InstallJournal journal;
    InstallTree old;
    // Supplies the message reporter through which recovery reports what it does.
    ManualTask reporter;
};

TEST(InstallRecovery, EachInterruptedStateEndsOldOrNewWithNothingLeft)
{
    struct Case
    {
        const char* name;
        std::function<void(Scene&)> reach;
        InstallRecovery::Outcome outcome;
    };
    // Every state before the commit rolls back to the old tree. Once the commit is recorded,
    // recovery rolls forward, even when part of the forward work was already done.
    const Case cases[] = {
        {"journal begun", [](Scene& s) { s.begin(); }, InstallRecovery::RolledBack},
        {"staged, with temporaries of unfinished writes",
         [](Scene& s) {
             s.stage();
             // Leftover .part temporaries named after the staged file must also go, because the
             // result has to equal the old tree exactly.
             InstallFixture::writeFile(s.staged("changed.txt") + ".0123456789abcdef.part", "ha");
             InstallFixture::writeFile(s.staged("changed.txt") + ".01.part.part-1-2-3", "h");
         },
         InstallRecovery::RolledBack},
        {"copy of the old file half made",
         [](Scene& s) {
             s.stage();
             InstallFixture::writeFile(s.backup("changed.txt") + ".part", "old");
         },
         InstallRecovery::RolledBack},
        {"one file replaced", [](Scene& s) { s.replaceChanged(); }, InstallRecovery::RolledBack},
        {"all files in place, not committed", [](Scene& s) { s.replaceAll(); },
         InstallRecovery::RolledBack},
        {"committed", [](Scene& s) { s.commit(); }, InstallRecovery::RolledForward},
        {"committed, backup removed, deletion done",
         [](Scene& s) {
             s.commit();
             QFile::remove(s.backup("changed.txt"));
             QFile::remove(s.installed("obsolete.txt"));
         },
         InstallRecovery::RolledForward},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        c.reach(s);
        // Closes the journal so the file is left on disk as an interrupted run would leave it.
        s.journal.close();
        const InstallTree wanted =
            c.outcome == InstallRecovery::RolledBack ? s.old : s.newTree();

        // A second call finds no journal and returns NothingFound, so recovery is done once.
        EXPECT_EQ(InstallRecovery::recover(s.downloadDir(), s.installDir(), s.reporter.messageReporter()),
                  c.outcome);
        EXPECT_EQ(installTreeOf(s.installDir()), wanted);
        EXPECT_FALSE(QFileInfo::exists(s.journalPath()));
        // Done once, nothing is left to do.
        EXPECT_EQ(InstallRecovery::recover(s.downloadDir(), s.installDir(), s.reporter.messageReporter()),
                  InstallRecovery::NothingFound);
    }
}

// A recovery stopped after any of its own steps (as a kill during a start
// would stop it) is completed by the next start, to the same end.
int g_recoveryStepsLeft = 0;
// Thrown from the checkpoint hook to leave recover at a chosen checkpoint.
struct StopRecovery
{
};

// Throws at the step-th checkpoint. The counter is global, so it is set again before each run.
void countOrStop(const char*)
{
    if (--g_recoveryStepsLeft == 0)
        throw StopRecovery();
}

TEST(InstallRecovery, StoppedRecoveryIsCompletedByTheNext)
{
    // The inner loop raises the stopping step until a recovery runs through without reaching it.
    // At that point every checkpoint of that recovery has been tried.
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "completing" : "undoing");
        bool stopped = true;
        for (int step = 1; stopped; ++step) {
            SCOPED_TRACE(step);
            Scene s;
            if (committed)
                s.commit();
            else
                s.replaceAll();
            s.journal.close();
            g_recoveryStepsLeft = step;
            InstallJournal::setCheckpointHook(&countOrStop);
            stopped = false;
            try {
                InstallRecovery::recover(s.downloadDir(), s.installDir(), Reporter());
            } catch (const StopRecovery&) {
                stopped = true;
            }
            // The hook is cleared so the following recovery runs to its end and later tests are
            // not stopped.
            InstallJournal::setCheckpointHook(nullptr);

            // The recovery that follows may return RolledBack, RolledForward or NothingFound,
            // depending on where the first one stopped, but never Incomplete.
            EXPECT_NE(InstallRecovery::recover(s.downloadDir(), s.installDir(), Reporter()),
                      InstallRecovery::Incomplete);
            EXPECT_EQ(installTreeOf(s.installDir()), committed ? s.newTree() : s.old);
            EXPECT_FALSE(QFileInfo::exists(s.journalPath()));
            // Guards against a loop that never ends if recovery keeps reaching new checkpoints.
            ASSERT_LT(step, 100);
        }
    }
}

TEST(InstallRecovery, JournalOfAnotherInstallationIsLeftAlone)
{
    Scene s;
    s.replaceChanged();
    s.journal.close();
    const InstallTree interrupted = installTreeOf(s.installDir());
    QTemporaryDir other;

    // The journal names a different installation directory than the one given, so recover reports
    // Foreign and leaves both the files and the journal untouched.
    EXPECT_EQ(InstallRecovery::recover(s.downloadDir(), other.path(), s.reporter.messageReporter()),
              InstallRecovery::Foreign);
    EXPECT_EQ(installTreeOf(s.installDir()), interrupted);
    EXPECT_TRUE(QFileInfo::exists(s.journalPath()));
}

// An old file that cannot be put back is the only copy left: it stays, and
// so does the journal, for the next start to try again.
TEST(InstallRecovery, UndoThatFailsKeepsTheBackupAndTheJournal)
{
    Scene s;
    s.replaceChanged();
    s.journal.close();
    // A directory where the file was: the rename back cannot replace it.
    ASSERT_TRUE(QFile::remove(s.installed("changed.txt")));
    ASSERT_TRUE(QDir().mkpath(s.installed("changed.txt/blocker")));
    QSignalSpy spy(&s.reporter, &TaskSpecification::message);

    EXPECT_EQ(InstallRecovery::recover(s.downloadDir(), s.installDir(), s.reporter.messageReporter()),
              InstallRecovery::Incomplete);
    EXPECT_TRUE(QFileInfo::exists(s.backup("changed.txt")));
    EXPECT_TRUE(QFileInfo::exists(s.journalPath()));
    QStringList texts;
    for (const QList<QVariant>& args : spy)
        texts << args.at(0).toString();
    EXPECT_FALSE(texts.filter("warning: could not restore").isEmpty()) << texts.join('\n').toStdString();

    // Once the obstacle is gone, the next recovery completes the undo from the kept backup and
    // journal.
    ASSERT_TRUE(QDir(s.installed("changed.txt")).removeRecursively());
    EXPECT_EQ(InstallRecovery::recover(s.downloadDir(), s.installDir(), s.reporter.messageReporter()),
              InstallRecovery::RolledBack);
    EXPECT_EQ(installTreeOf(s.installDir()), s.old);
}

TEST(InstallRecovery, JournalWithATornFirstLineIsDropped)
{
    Scene s;
    // A header cut short is treated as a journal never acted on: it is deleted and the
    // installation is not touched.
    InstallFixture::writeFile(s.journalPath(), "qc3-install-jour");
    EXPECT_EQ(InstallRecovery::recover(s.downloadDir(), s.installDir(), s.reporter.messageReporter()),
              InstallRecovery::NothingFound);
    EXPECT_FALSE(QFileInfo::exists(s.journalPath()));
    EXPECT_EQ(installTreeOf(s.installDir()), s.old);
}

} // namespace
