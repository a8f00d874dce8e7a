// Installing a client release into a real installation directory: what the
// tree looks like after a successful list, and that every kind of failure or a
// cancellation leaves it exactly as it was (paths, contents and modes).
#include "filedeletelisttaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "installfixture.h"
#include "installjournal.h"
#include "installrecovery.h"
#include "qtprinters.h"
#include "testtasks.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace install_test;

bool executableByAll(int mode)
{
    return (mode & 0111) == 0111;
}

// The installation every test starts from, and the release that replaces
// parts of it.
struct Release
{
    QByteArray oldClient = executableContent();
    QByteArray newClient = oldClient + sampleContent(50, 1);
    QByteArray oldPatched = sampleContent(2000, 2);
    QByteArray newPatched = QByteArray(oldPatched).replace("entry 1", "ENTRY 1");
    QByteArray oldConfig = sampleContent(20, 3);
    QByteArray newConfig = sampleContent(25, 4);
    QByteArray oldUpdate = sampleContent(300, 5);
    QByteArray newUpdate = sampleContent(310, 6);
    QByteArray library = sampleContent(400, 7);
    QByteArray versioned = sampleContent(100, 8);
    QByteArray deep = sampleContent(30, 9);
    QByteArray plainNew = sampleContent(10, 10);
    QByteArray unchanged = sampleContent(10, 11);
    QByteArray linkedOld = sampleContent(60, 12);
    QByteArray linkedNew = sampleContent(70, 13);

    void install(InstallFixture& f) const
    {
        f.writeInstalled("qc3client_linux_amd64", oldClient, 0700);
        f.writeInstalled("data/patched.bin", oldPatched, 0600);
        f.writeInstalled("data/config.xml", oldConfig, 0640);
        f.writeInstalled("update", oldUpdate, 0777);
        f.writeInstalled("unchanged.txt", unchanged, 0644);
        // A listed name that is a link: the link is replaced, its target is
        // not a listed file and stays as it is.
        f.writeInstalled("lib/libcompat.so.2", linkedOld, 0644);
        ASSERT_TRUE(QFile::link("libcompat.so.2", f.installDir() + "/lib/libcompat.so"));
    }

    // Changed (LZMA2, gzip, plain, patch), new (in present and in new
    // directories), and an unchanged file that is not listed.
    void publish(InstallFixture& f) const
    {
        f.addLzma("qc3client_linux_amd64", newClient);
        f.addPatch("data/patched.bin", oldPatched, newPatched);
        f.addPlain("data/config.xml", newConfig);
        f.addGzip("update", newUpdate);
        f.addGzip("lib/libquill.so.5", library);
        f.addLzma("lib/libquill.so.5.1", versioned);
        f.addLzma("share/a/b/deep.txt", deep);
        f.addPlain("share/notes.txt", plainNew);
        f.addGzip("lib/libcompat.so", linkedNew);
    }
};

class FileReplaceTest : public ::testing::Test
{
public:
    void SetUp() override { ASSERT_TRUE(f.isValid()); }

    TaskRun install()
    {
        FileReplaceListTaskSpecification task(&f.entries, f.config(), nullptr, 0.4);
        return runTask(task);
    }

    InstallFixture f{1};
    Release release;
};

TEST_F(FileReplaceTest, ReleaseIsInstalledWithNothingLeftBeside)
{
    release.install(f);
    release.publish(f);
    f.writeProductIni();
    const InstallTree before = installTreeOf(f.installDir());

    const TaskRun run = install();

    ASSERT_EQ(run.state, TASK_FINISHED) << run.messages.join('\n').toStdString();
    const QString dir = f.installDir() + "/";
    struct Expected
    {
        const char* path;
        QByteArray content;
    };
    const Expected files[] = {
        {"qc3client_linux_amd64", release.newClient},
        {"data/patched.bin", release.newPatched},
        {"data/config.xml", release.newConfig},
        {"update", release.newUpdate},
        {"lib/libquill.so.5", release.library},
        {"lib/libquill.so.5.1", release.versioned},
        {"share/a/b/deep.txt", release.deep},
        {"share/notes.txt", release.plainNew},
        {"unchanged.txt", release.unchanged},
        {"lib/libcompat.so", release.linkedNew},
        {"lib/libcompat.so.2", release.linkedOld},
    };
    for (const Expected& e : files)
        EXPECT_EQ(InstallFixture::readFile(dir + e.path), e.content) << e.path;

    // Executables and libraries runnable but writable only by the owner; a
    // replaced file keeps its mode; a new one keeps the mode it was written with.
    EXPECT_EQ(InstallFixture::modeOf(dir + "qc3client_linux_amd64"), 0755);
    EXPECT_EQ(InstallFixture::modeOf(dir + "update"), 0755);
    EXPECT_EQ(InstallFixture::modeOf(dir + "lib/libquill.so.5"), 0755);
    EXPECT_FALSE(executableByAll(InstallFixture::modeOf(dir + "lib/libquill.so.5.1")));
    EXPECT_EQ(InstallFixture::modeOf(dir + "data/patched.bin"), 0600);
    EXPECT_EQ(InstallFixture::modeOf(dir + "data/config.xml"), 0640);
    EXPECT_FALSE(QFileInfo(dir + "lib/libcompat.so").isSymLink());

    // No staged or kept files anywhere: the tree holds exactly the release.
    const InstallTree after = installTreeOf(f.installDir());
    QStringList expectedPaths = before.entries.keys();
    for (const Expected& e : files)
        expectedPaths << e.path;
    expectedPaths << "share" << "share/a" << "share/a/b";
    expectedPaths.removeDuplicates();
    expectedPaths.sort();
    EXPECT_EQ(after.entries.keys(), expectedPaths);
}

TEST_F(FileReplaceTest, EmptyListFinishesAtOnce)
{
    const TaskRun run = install();
    EXPECT_EQ(run.state, TASK_FINISHED);
    EXPECT_EQ(run.messages, QStringList{"Starting file updates"});
}

// Each case adds one fault to the release; whatever had been installed or
// created before the fault shows up is undone.
TEST_F(FileReplaceTest, FailureLeavesInstallationAsItWas)
{
    struct Case
    {
        const char* name;
        std::function<void(InstallFixture&, const Release&)> fault;
        const char* expectedText;
    };
    const Case cases[] = {
        {"wrong digest after unpacking",
         [](InstallFixture& f, const Release&) {
             f.addLzma("data/other.bin", sampleContent(40, 20));
             f.entries.last().targetDigest = QString::fromLatin1(sha512Hex("something else"));
         },
         "Signature check failed for"},
        {"patch against another base",
         [](InstallFixture& f, const Release& r) {
             f.writeInstalled("bin/tool", r.oldConfig);
             f.addPatch("bin/tool", r.oldPatched, r.newPatched);
         },
         "Could not patch"},
        {"corrupt container",
         [](InstallFixture& f, const Release&) {
             f.addLzma("data/broken.bin", sampleContent(300, 21));
             QFile file(f.tempDir() + "/data/broken.bin._lzma2_");
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.resize(file.size() / 2);
         },
         "Could not unpack"},
        {"plain download with the wrong content",
         [](InstallFixture& f, const Release&) {
             f.addPlain("data/plain.txt", sampleContent(5, 22));
             f.writeTemp("data/plain.txt", "tampered");
         },
         "Signature check failed for"},
        {"plain file the product ini does not list",
         [](InstallFixture& f, const Release&) {
             f.writeTemp("data/unlisted.txt", "x");
             ReplaceEntry entry;
             entry.section = "files";
             entry.name = "data/unlisted.txt";
             f.entries << entry;
         },
         "No digest known for 'data/unlisted.txt'"},
        {"target is a directory",
         [](InstallFixture& f, const Release&) {
             QDir().mkpath(f.installDir() + "/data/adir");
             f.addGzip("data/adir", "content");
         },
         "Could not replace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture fixture(1);
        release.install(fixture);
        release.publish(fixture);
        c.fault(fixture, release);
        fixture.writeProductIni();
        const InstallTree before = installTreeOf(fixture.installDir());

        FileReplaceListTaskSpecification task(&fixture.entries, fixture.config(), nullptr, 0.4);
        const TaskRun run = runTask(task);

        EXPECT_EQ(run.state, TASK_FAILED);
        EXPECT_EQ(installTreeOf(fixture.installDir()), before);
        EXPECT_TRUE(run.messages.filter(c.expectedText).size() == 1)
            << run.messages.join('\n').toStdString();
        EXPECT_TRUE(run.messages.contains("rolling back file updates"));
        // Only warnings would tell of an undo that did not work.
        EXPECT_TRUE(run.messages.filter("warning").isEmpty())
            << run.messages.join('\n').toStdString();
    }
}

// Two replacements run at once; the second fails while the first may still be
// writing. The first then completes, and is undone with the rest.
TEST_F(FileReplaceTest, FailureBesideARunningReplacementUndoesBoth)
{
    release.install(f);
    f.writeInstalled("big.bin", sampleContent(100, 30));
    f.addLzma("big.bin", sampleContent(60000, 31));
    f.addGzip("data/extra.bin", "not what the digest says");
    f.entries.last().targetDigest = QString::fromLatin1(sha512Hex("x"));
    release.publish(f);
    f.writeProductIni();
    const InstallTree before = installTreeOf(f.installDir());

    const TaskRun run = install();

    EXPECT_EQ(run.state, TASK_FAILED);
    EXPECT_EQ(installTreeOf(f.installDir()), before);
    EXPECT_TRUE(run.messages.filter("warning").isEmpty())
        << run.messages.join('\n').toStdString();
}

// Cancelled once some files are in place and another is being written.
TEST_F(FileReplaceTest, CancellationLeavesInstallationAsItWas)
{
    release.install(f);
    release.publish(f);
    f.writeProductIni();
    const InstallTree before = installTreeOf(f.installDir());

    FileReplaceListTaskSpecification task(&f.entries, f.config(), nullptr, 0.4);
    QStringList messages;
    QObject::connect(&task, &TaskSpecification::message,
                     [&](const QString& text) { messages << text; });
    int replacementsDone = 0;
    task.execute();
    for (TaskSpecification* sub : task.getSubtasks()) {
        auto* replacement = qobject_cast<FileReplaceTaskSpecification*>(sub);
        if (!replacement)
            continue;
        QObject::connect(replacement, &TaskSpecification::finished, &task, [&] {
            if (++replacementsDone == 3)
                task.cancel();
        });
    }
    waitForEnd(task);

    EXPECT_EQ(task.state, TASK_CANCELED);
    // Two replacements run at a time and pool work is not interrupted, so the
    // one running beside the third may still finish; no further one starts.
    ASSERT_GT(f.entries.size(), 4);
    EXPECT_GE(replacementsDone, 3);
    EXPECT_LE(replacementsDone, 4);
    EXPECT_EQ(installTreeOf(f.installDir()), before);
    EXPECT_TRUE(messages.contains("rolling back file updates"));
    EXPECT_TRUE(messages.filter("warning").isEmpty()) << messages.join('\n').toStdString();
}

// After success nothing is left to undo: a reset keeps the new release.
TEST_F(FileReplaceTest, ResetAfterSuccessKeepsTheRelease)
{
    release.install(f);
    release.publish(f);
    f.writeProductIni();

    FileReplaceListTaskSpecification task(&f.entries, f.config(), nullptr, 0.4);
    ASSERT_EQ(runTask(task).state, TASK_FINISHED);
    const InstallTree installed = installTreeOf(f.installDir());
    task.reset();

    EXPECT_EQ(task.state, TASK_IDLE);
    EXPECT_EQ(installTreeOf(f.installDir()), installed);
}

// Copies a tree as it is at this moment: links as links, modes kept. Files
// that a pool worker renames or removes meanwhile are skipped, as a crash
// would find them gone.
void copyTreeAsIs(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + '/' + QDir(from).relativeFilePath(path);
        const QFileInfo info(path);
        if (info.isSymLink()) {
            char link[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), link, sizeof link - 1);
            if (n > 0) {
                link[n] = '\0';
                ::symlink(link, QFile::encodeName(target).constData());
            }
        } else if (info.isDir()) {
            QDir().mkpath(target);
        } else {
            // Read and written plainly: QFile::copy syncs every copy.
            QFile in(path);
            QFile out(target);
            if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
                out.write(in.readAll());
        }
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISLNK(st.st_mode))
            ::chmod(QFile::encodeName(target).constData(), st.st_mode & 07777);
    }
}

// What a kill at one step of an installation leaves: the installation and
// the journal, copied at that step.
struct CrashPoints
{
    QString installDir;
    QString journalPath;
    QString snapshots;
    QStringList steps;

    static CrashPoints* current;
    static void take(const char* step)
    {
        CrashPoints* self = current;
        const QString dir = self->snapshots + '/' + QString::number(self->steps.size());
        self->steps << QString::fromLatin1(step);
        copyTreeAsIs(self->installDir, dir + "/install");
        if (QFileInfo::exists(self->journalPath))
            InstallFixture::writeFile(dir + "/journal", InstallFixture::readFile(self->journalPath));
    }
};
CrashPoints* CrashPoints::current = nullptr;

// The installation of a release, stopped after each of its steps in turn: a
// recovery of what each stop left makes the installation exactly old or
// exactly new, with nothing beside it. Again on a file system without hard
// links, where old files are kept as copies.
TEST_F(FileReplaceTest, StopAtAnyStepIsRecoveredToTheOldOrTheNewRelease)
{
    for (const bool hardLinks : {true, false}) {
        SCOPED_TRACE(hardLinks ? "with hard links" : "without hard links");
        InstallFixture fixture(1);
        release.install(fixture);
        fixture.writeInstalled("obsolete/old.txt", "obsolete");
        release.publish(fixture);
        fixture.writeProductIni();
        const InstallTree before = installTreeOf(fixture.installDir());
        QList<DeleteEntry> deletions;
        DeleteEntry obsolete;
        obsolete.path = "obsolete";
        obsolete.recursive = true;
        deletions << obsolete;

        QTemporaryDir snapshots;
        CrashPoints points{fixture.installDir(), InstallJournal::pathIn(fixture.tempDir()),
                           snapshots.path(), {}};
        CrashPoints::current = &points;
        InstallJournal::setCheckpointHook(&CrashPoints::take);
        FileInstallTaskSpecification::setHardLinksUsed(hardLinks);
        FileReplaceListTaskSpecification replace(&fixture.entries, fixture.config(), nullptr, 0.4);
        replace.setDeleteList(&deletions);
        const TaskRun replaced = runTask(replace);
        FileDeleteListTaskSpecification remove(&deletions, fixture.config(), nullptr, 0.1);
        const TaskRun removed = runTask(remove);
        InstallJournal::setCheckpointHook(nullptr);
        FileInstallTaskSpecification::setHardLinksUsed(true);
        ASSERT_EQ(replaced.state, TASK_FINISHED) << replaced.messages.join('\n').toStdString();
        ASSERT_EQ(removed.state, TASK_FINISHED);
        const InstallTree after = installTreeOf(fixture.installDir());
        EXPECT_FALSE(QFileInfo::exists(points.journalPath));
        ASSERT_FALSE(points.steps.isEmpty());

        bool sawOld = false;
        bool sawNew = false;
        for (int i = 0; i < points.steps.size(); ++i) {
            SCOPED_TRACE(QStringLiteral("stopped after step %1, %2").arg(i).arg(points.steps.at(i))
                             .toStdString());
            QDir(fixture.installDir()).removeRecursively();
            QFile::remove(points.journalPath);
            const QString snapshot = snapshots.path() + '/' + QString::number(i);
            copyTreeAsIs(snapshot + "/install", fixture.installDir());
            if (QFileInfo::exists(snapshot + "/journal"))
                InstallFixture::writeFile(points.journalPath,
                                          InstallFixture::readFile(snapshot + "/journal"));

            InstallRecovery::recover(fixture.tempDir(), fixture.installDir(), Reporter());

            const InstallTree recovered = installTreeOf(fixture.installDir());
            EXPECT_TRUE(recovered == before || recovered == after)
                << ::testing::PrintToString(recovered);
            EXPECT_FALSE(QFileInfo::exists(points.journalPath));
            sawOld = sawOld || recovered == before;
            sawNew = sawNew || recovered == after;
        }
        // The steps span the whole installation: from before the first
        // change to after the commit.
        EXPECT_TRUE(sawOld && sawNew);
    }
}

TEST(FileReplaceNames, ExecutablesAndLibraries)
{
    struct Case
    {
        const char* path;
        bool executable;
    };
    const Case cases[] = {
        {"update", true},
        {"bin/qc3client_linux_x86", true},
        {"qc3client_runscript.sh", true},
        {"lib/libQt5Core.so.5", true},
        {"lib/libfoo.so", true},
        {"lib/libfoo.so.5.1", false},
        {"lib/libfoo.1.so", false},
        {"Update", false},
        {"update.ini", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileReplaceTaskSpecification::isExecutable(c.path), c.executable) << c.path;
}

} // namespace
