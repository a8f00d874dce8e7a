// Undoing the installation journal on real files: order, failures that do not stop
// the undo, and where the warnings go.
#include "rollback.h"
#include "testtasks.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

class RollbackTest : public ::testing::Test
{
public:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

    QString at(const QString& name) const { return tmp.filePath(name); }
    void makeFile(const QString& name)
    {
        QFile file(at(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    void makeDir(const QString& name) { ASSERT_TRUE(QDir().mkpath(at(name))); }
    bool exists(const QString& name) const { return QFileInfo::exists(at(name)); }

    static QStringList messages(const QSignalSpy& spy)
    {
        QStringList texts;
        for (const QList<QVariant>& args : spy)
            texts << args.at(0).toString();
        return texts;
    }

    QTemporaryDir tmp;
    ManualTask reporter;
};

TEST_F(RollbackTest, UndoesNewestFirstSoDirectoriesAreEmptyWhenTheirTurnComes)
{
    makeDir("d/sub");
    makeFile("d/f");
    makeFile("d/sub/renamed");
    RollbackDataList journal;
    journal << RollbackData(DIR_CREATE, at("d")) << RollbackData(FILE_CREATE, at("d/f"))
            << RollbackData(DIR_CREATE, at("d/sub"))
            << RollbackData(FILE_RENAME, at("outside"), at("d/sub/renamed"));
    QSignalSpy spy(&reporter, &TaskSpecification::message);

    EXPECT_TRUE(journal.rollback(reporter.messageReporter()));
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_FALSE(exists("d"));
    EXPECT_TRUE(exists("outside")) << "the rename was undone before its directory went";
    EXPECT_TRUE(spy.isEmpty());
}

TEST_F(RollbackTest, FailedUndoIsReportedAndTheRestIsStillUndone)
{
    struct Case {
        const char* name;
        std::function<RollbackData(RollbackTest&)> failing;
        std::function<QString(RollbackTest&)> warning;
    };
    const Case cases[] = {
        {"directory that is not empty",
         [](RollbackTest& t) {
             t.makeDir("d");
             t.makeFile("d/stray");
             return RollbackData(DIR_CREATE, t.at("d"));
         },
         [](RollbackTest& t) {
             return QStringLiteral("warning: rollback create dir %1 failed").arg(t.at("d"));
         }},
        {"file already gone",
         [](RollbackTest& t) { return RollbackData(FILE_CREATE, t.at("gone")); },
         [](RollbackTest& t) {
             return QStringLiteral("warning: rollback create file %1 failed").arg(t.at("gone"));
         }},
        {"renamed file already gone",
         [](RollbackTest& t) { return RollbackData(FILE_RENAME, t.at("old"), t.at("new")); },
         [](RollbackTest& t) {
             return QStringLiteral("warning: rollback rename %1 to %2 failed")
                 .arg(t.at("old"), t.at("new"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeFile("before");
        makeFile("after");
        RollbackDataList journal;
        journal << RollbackData(FILE_CREATE, at("before")) << c.failing(*this)
                << RollbackData(FILE_CREATE, at("after"));
        QSignalSpy spy(&reporter, &TaskSpecification::message);

        EXPECT_FALSE(journal.rollback(reporter.messageReporter()));
        EXPECT_TRUE(journal.isEmpty());
        EXPECT_FALSE(exists("before"));
        EXPECT_FALSE(exists("after"));
        EXPECT_EQ(messages(spy), QStringList{c.warning(*this)});
    }
}

TEST_F(RollbackTest, EmptyJournalSucceedsSilently)
{
    RollbackDataList journal;
    QSignalSpy spy(&reporter, &TaskSpecification::message);
    EXPECT_TRUE(journal.rollback(reporter.messageReporter()));
    EXPECT_TRUE(spy.isEmpty());
}

// Without a reporter the undo still runs to the end, and its warnings go
// nowhere (the debug log has the details of each failing call).
TEST_F(RollbackTest, UndoWithoutAReporterStillUndoesEverything)
{
    makeFile("kept");
    RollbackDataList journal;
    journal << RollbackData(FILE_CREATE, at("kept")) << RollbackData(FILE_CREATE, at("gone"));

    EXPECT_FALSE(journal.rollback(Reporter()));
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_FALSE(exists("kept"));
}

TEST_F(RollbackTest, AppendingAListKeepsOrderAndLeavesTheSourceAlone)
{
    RollbackDataList parent;
    parent << RollbackData(DIR_CREATE, at("d"));
    RollbackDataList child;
    child << RollbackData(FILE_CREATE, at("d/a")) << RollbackData(FILE_RENAME, at("o"), at("n"));

    parent += child;

    ASSERT_EQ(parent.size(), 3);
    EXPECT_EQ(child.size(), 2);
    EXPECT_EQ(parent.at(1).path, at("d/a"));
    EXPECT_EQ(parent.at(2).op, int(FILE_RENAME));
    EXPECT_EQ(parent.at(2).oldPath, at("o"));
    EXPECT_EQ(parent.at(2).path, at("n"));
}

} // namespace
