// The elementary file operations on real files: what they do on disk, what they
// journal and the texts they leave in the details log.
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "filecopytaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "rollback.h"
#include "testtasks.h"
#include "updatelists.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace {

class FileOperationsTest : public ::testing::Test
{
public:
    // The file written here keeps the temporary directory from ever being empty, so it is never
    // removed by tasks that delete emptied parent directories.
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // Keeps removals of empty parents from climbing out of the test directory.
        makeFile("keep");
    }

    QString at(const QString& name) const { return tmp.filePath(name); }
    // Creates any missing parent directories first, so nested names such as "victim/inner/f" work.
    // A failed open aborts only this helper, through ASSERT_TRUE, and the test goes on.
    void makeFile(const QString& name, const QByteArray& content = "x")
    {
        QDir().mkpath(QFileInfo(at(name)).absolutePath());
        QFile file(at(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    void makeDir(const QString& name) { ASSERT_TRUE(QDir().mkpath(at(name))); }
    bool exists(const QString& name) const { return QFileInfo::exists(at(name)); }
    // An unreadable or missing file yields an empty array, so comparing it with non-empty expected
    // content fails instead of throwing.
    QByteArray content(const QString& name) const
    {
        QFile file(at(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs a task to its end signal and collects its messages.
    struct Outcome
    {
        int state;
        QStringList messages;
    };
    // The message handler and both spies are attached before execute(), because fast tasks emit
    // their messages and their end signal inside execute() itself. Exactly one of finished or
    // canceled must fire.
    static Outcome run(TaskSpecification& task)
    {
        QStringList messages;
        QObject::connect(&task, &TaskSpecification::message,
                         [&](const QString& text) { messages << text; });
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        waitForEnd(task);
        EXPECT_EQ(finished.count() + canceled.count(), 1);
        return {task.state, messages};
    }

    // Renders each journal entry as "op oldPath path". An entry with an empty old path shows two
    // spaces, e.g. "2  /tmp/x/a/b". In these tests renames record op 0, copies op 1 and directory
    // creation op 2.
    static QStringList describe(const RollbackDataList& journal)
    {
        QStringList lines;
        for (const RollbackData& entry : journal)
            lines << QStringLiteral("%1 %2 %3").arg(entry.op).arg(entry.oldPath, entry.path);
        return lines;
    }

    // Every test gets a fresh directory that is deleted with the fixture.
    QTemporaryDir tmp;
};

// Because "a" already exists, only "a/b" and "a/b/c" are created and journalled, outer one first.
// The rollback removes "c" and then "b", and leaves "a" in place.
TEST_F(FileOperationsTest, NestedDirectoryCreationIsJournalledOutsideInAndUndoneInsideOut)
{
    makeDir("a");
    RollbackDataList journal;
    DirCreateTaskSpecification task(at("a/b/c"), &journal, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);

    task.execute();
    // This count is checked straight after execute() with no waiting, which proves the task ended
    // synchronously.
    EXPECT_EQ(finished.count(), 1) << "fast operations end inside execute()";
    EXPECT_TRUE(QFileInfo(at("a/b/c")).isDir());
    EXPECT_EQ(describe(journal), QStringList({QStringLiteral("2  %1").arg(at("a/b")),
                                              QStringLiteral("2  %1").arg(at("a/b/c"))}));

    EXPECT_TRUE(journal.rollback(Reporter()));
    EXPECT_FALSE(exists("a/b"));
    EXPECT_TRUE(exists("a"));
}

// Each case gives its own setup, target path, expected state and expected messages. All cases
// share one temporary directory, so files made by earlier cases are still present in later ones.
TEST_F(FileOperationsTest, DirectoryCreationOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(FileOperationsTest&)> setUp;
        std::function<QString(FileOperationsTest&)> path;
        int state;
        std::function<QStringList(FileOperationsTest&)> messages;
    };
    const Case cases[] = {
        {"already there", [](FileOperationsTest& t) { t.makeDir("here"); },
         [](FileOperationsTest& t) { return t.at("here"); }, TASK_FINISHED,
         [](FileOperationsTest&) { return QStringList(); }},
        {"a file in the way", [](FileOperationsTest& t) { t.makeFile("file"); },
         [](FileOperationsTest& t) { return t.at("file"); }, TASK_FAILED,
         [](FileOperationsTest& t) {
             return QStringList{
                 QStringLiteral(
                     "Could not create dir '%1' because it already exists and is not a dir")
                     .arg(t.at("file"))};
         }},
        {"a file in the way of a parent, reported once",
         [](FileOperationsTest& t) { t.makeFile("file"); },
         [](FileOperationsTest& t) { return t.at("file/x/y"); }, TASK_FAILED,
         [](FileOperationsTest& t) {
             // The blocking file itself is named once, not the requested "file/x/y" or each level
             // below it.
             return QStringList{
                 QStringLiteral(
                     "Could not create dir '%1' because it already exists and is not a dir")
                     .arg(t.at("file"))};
         }},
        {"a bare relative name", [](FileOperationsTest&) {},
         [](FileOperationsTest&) { return QStringLiteral("qc3-bare-name"); }, TASK_FAILED,
         [](FileOperationsTest&) { return QStringList{"Could not create dir qc3-bare-name"}; }},
        {"a relative path names the whole path when its top is missing",
         [](FileOperationsTest&) {},
         [](FileOperationsTest&) { return QStringLiteral("qc3-missing/inner"); }, TASK_FAILED,
         [](FileOperationsTest&) {
             return QStringList{"Could not create dir qc3-missing/inner"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp(*this);
        RollbackDataList journal;
        DirCreateTaskSpecification task(c.path(*this), &journal, nullptr, 1.0);
        const Outcome outcome = run(task);
        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(outcome.messages, c.messages(*this));
        // No case journals anything: "already there" creates nothing, and the others fail.
        EXPECT_TRUE(journal.isEmpty());
    }
    // The relative creation that failed must not leave its top directory behind in the working
    // directory.
    EXPECT_FALSE(QFileInfo::exists("qc3-missing"));
}

TEST_F(FileOperationsTest, CopyOnThePoolJournalsTheTarget)
{
    makeFile("src", "payload");
    RollbackDataList journal;
    // The journal pointer comes first here, unlike the directory task. A weight of 0.5 is what the
    // completed progress must reach.
    FileCopyTaskSpecification task(&journal, at("src"), at("dst"), nullptr, 0.5);

    const Outcome outcome = run(task);
    EXPECT_EQ(outcome.state, TASK_FINISHED);
    EXPECT_DOUBLE_EQ(task.weightedProgress, 0.5);
    EXPECT_EQ(content("dst"), QByteArray("payload"));
    // A copy journals only its target, with an empty old path.
    EXPECT_EQ(describe(journal), QStringList{QStringLiteral("1  %1").arg(at("dst"))});
}

TEST_F(FileOperationsTest, CopyNeverOverwrites)
{
    makeFile("src", "new");
    makeFile("dst", "old");
    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, at("src"), at("dst"), nullptr, 1.0);

    const Outcome outcome = run(task);
    EXPECT_EQ(outcome.state, TASK_FAILED);
    EXPECT_EQ(outcome.messages,
              QStringList{QStringLiteral("Could not copy '%1' to '%2'").arg(at("src"), at("dst"))});
    // The existing destination keeps its old bytes and nothing is journalled, so a rollback would
    // not remove a file the copy never made.
    EXPECT_EQ(content("dst"), QByteArray("old"));
    EXPECT_TRUE(journal.isEmpty());
}

TEST_F(FileOperationsTest, CopyWithoutJournalRecordsNothing)
{
    makeFile("src");
    // A null journal is accepted; the copy still happens.
    FileCopyTaskSpecification task(nullptr, at("src"), at("dst"), nullptr, 1.0);
    EXPECT_EQ(run(task).state, TASK_FINISHED);
    EXPECT_TRUE(exists("dst"));
}

TEST_F(FileOperationsTest, DeleteOutcomes)
{
    enum Kind { File, EmptyDirInEmptyParent, FullDir, Missing };
    struct Case {
        const char* name;
        Kind kind;
        bool recursive;
        bool failOnError;
        int state;
        // A null message means the task must emit nothing at all.
        const char* message; // %1 is the path
        // Whether the path still exists after the task.
        bool remains;
    };
    const Case cases[] = {
        {"file", File, false, true, TASK_FINISHED, "Deleted file '%1'", false},
        {"missing, tolerated", Missing, false, false, TASK_FINISHED, nullptr, false},
        {"missing, strict", Missing, false, true, TASK_FAILED, "Could not delete '%1'", false},
        {"empty directory takes its empty parent along", EmptyDirInEmptyParent, false, true,
         TASK_FINISHED, "Deleted directory '%1'", false},
        {"full directory, not recursive, tolerated", FullDir, false, false, TASK_FINISHED,
         nullptr, true},
        {"full directory, not recursive, strict", FullDir, false, true, TASK_FAILED,
         "Could not delete '%1'", true},
        {"full directory, recursive", FullDir, true, true, TASK_FINISHED,
         "Recursively deleted directory '%1'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString path;
        switch (c.kind) {
        case File:
            makeFile("victim");
            path = at("victim");
            break;
        case EmptyDirInEmptyParent:
            makeDir("parent/victim");
            path = at("parent/victim");
            break;
        case FullDir:
            // makeFile creates "victim" and "victim/inner" as parents of "f", so the directory is
            // not empty.
            makeFile("victim/inner/f");
            path = at("victim");
            break;
        case Missing:
            path = at("victim");
            break;
        }
        // Argument order: fail-on-error flag, path, recursive flag.
        FileDeleteTaskSpecification task(c.failOnError, path, c.recursive, nullptr, 1.0);
        const Outcome outcome = run(task);
        EXPECT_EQ(outcome.state, c.state);
        const QStringList expected =
            c.message ? QStringList{QString::fromLatin1(c.message).arg(path)} : QStringList();
        EXPECT_EQ(outcome.messages, expected);
        EXPECT_EQ(QFileInfo::exists(path), c.remains);
        // Removing "parent/victim" also empties "parent", which is removed in turn. The climb
        // stops at the temporary root because "keep" is still there.
        if (c.kind == EmptyDirInEmptyParent) {
            EXPECT_FALSE(exists("parent"));
        }
        // Clears leftovers so the next case starts without "victim". In the tolerated
        // full-directory case the tree is still there and must go.
        QDir(at("victim")).removeRecursively();
    }
}

TEST_F(FileOperationsTest, RecursiveDeleteOfALinkKeepsWhatItPointsTo)
{
    makeFile("elsewhere/precious");
    ASSERT_TRUE(QFile::link(at("elsewhere"), at("link")));
    FileDeleteTaskSpecification task(true, at("link"), true, nullptr, 1.0);
    EXPECT_EQ(run(task).state, TASK_FINISHED);
    // isSymLink is checked rather than exists because QFileInfo::exists follows links. A link left
    // behind whose target had been deleted would also report false.
    EXPECT_FALSE(QFileInfo(at("link")).isSymLink());
    EXPECT_TRUE(exists("elsewhere/precious"));
}

// Names are joined to installDir. "missing.txt" is absent and "kept" is a full directory deleted
// non-recursively, yet the task still finishes. Only the recursive "plugins" entry goes with its
// contents.
TEST_F(FileOperationsTest, DeleteListResolvesAgainstTheInstallationAndNeverFails)
{
    makeFile("install/old.txt");
    makeFile("install/plugins/a/b");
    makeFile("install/kept/inner");
    ConfigurationSettings settings;
    settings.installDir = at("install");
    Configuration configuration(settings);
    const QList<DeleteEntry> list{{"old.txt", false}, {"missing.txt", false},
                                  {"kept", false}, {"plugins", true}};
    FileDeleteListTaskSpecification task(&list, &configuration, nullptr, 1.0);

    const Outcome outcome = run(task);
    EXPECT_EQ(outcome.state, TASK_FINISHED);
    // Guards first() below against an empty list.
    ASSERT_FALSE(outcome.messages.isEmpty());
    EXPECT_EQ(outcome.messages.first(), QStringLiteral("Starting deleting files"));
    EXPECT_FALSE(exists("install/old.txt"));
    EXPECT_FALSE(exists("install/plugins"));
    EXPECT_TRUE(exists("install/kept/inner"));
}

TEST_F(FileOperationsTest, EmptyDeleteListFinishesInsideExecute)
{
    ConfigurationSettings settings;
    settings.installDir = at("install");
    Configuration configuration(settings);
    const QList<DeleteEntry> list;
    FileDeleteListTaskSpecification task(&list, &configuration, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    EXPECT_EQ(finished.count(), 1);
    ASSERT_EQ(messages.count(), 1);
    // The first argument of the only message emission.
    EXPECT_EQ(messages.at(0).at(0).toString(), QStringLiteral("Starting deleting files"));
}

TEST_F(FileOperationsTest, DeleteListCanRunAgainAfterReset)
{
    makeFile("install/first");
    ConfigurationSettings settings;
    settings.installDir = at("install");
    Configuration configuration(settings);
    // The task holds a pointer to this list, so reassigning it below changes what the second run
    // deletes.
    QList<DeleteEntry> list{{"first", false}};
    FileDeleteListTaskSpecification task(&list, &configuration, nullptr, 1.0);
    ASSERT_EQ(run(task).state, TASK_FINISHED);

    makeFile("install/second");
    list = {{"second", false}};
    // reset() readies the task for another run; without it the second execute() would start from
    // the first run's end state.
    task.reset();
    EXPECT_EQ(run(task).state, TASK_FINISHED);
    EXPECT_FALSE(exists("install/second"));
    // Subtasks are rebuilt per run rather than accumulated, so only "second" is present.
    EXPECT_EQ(task.getSubtasks().size(), 1);
}

TEST_F(FileOperationsTest, RenameCreatesOneMissingLevelAndIsUndoneByTheJournal)
{
    makeFile("old", "content");
    RollbackDataList journal;
    // "newdir" does not exist, so the rename has to create that one level itself.
    FileRenameTaskSpecification task(at("old"), at("newdir/new"), &journal, nullptr, 1.0);

    EXPECT_EQ(run(task).state, TASK_FINISHED);
    EXPECT_EQ(content("newdir/new"), QByteArray("content"));
    // A rename journals both the old and the new path, which lets the rollback move the file back.
    EXPECT_EQ(describe(journal),
              QStringList{QStringLiteral("0 %1 %2").arg(at("old"), at("newdir/new"))});

    EXPECT_TRUE(journal.rollback(Reporter()));
    EXPECT_EQ(content("old"), QByteArray("content"));
}

TEST_F(FileOperationsTest, FailedRenameNamesBothPaths)
{
    RollbackDataList journal;
    FileRenameTaskSpecification task(at("absent"), at("new"), &journal, nullptr, 1.0);
    const Outcome outcome = run(task);
    EXPECT_EQ(outcome.state, TASK_FAILED);
    EXPECT_EQ(outcome.messages,
              QStringList{QStringLiteral("Could not rename '%1' to '%2'").arg(at("absent"), at("new"))});
    // A rename that failed leaves nothing to undo.
    EXPECT_TRUE(journal.isEmpty());
}

} // namespace
