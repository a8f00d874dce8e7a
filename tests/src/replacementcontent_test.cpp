// The new content of one replace-list entry: which writer makes it, that it is
// checked, what the journal learns, and what a failed patch reports when no
// whole file can be fetched in its place.
#include "installfixture.h"
#include "qtprinters.h"
#include "replacementcontenttaskspecification.h"
#include "rollback.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace install_test;

struct WriteCase
{
    const char* name;
    // Adds the entry's download; returns the entry and sets where its
    // content is to be written.
    std::function<ReplaceEntry(InstallFixture&, QString* target)> arrange;
    QByteArray expected;
    // Whether a file was written (and journalled), or the download already
    // was the target.
    bool written;
};

TEST(ReplacementContentTest, EachKindOfEntryEndsAsTheListedFileAtTheTarget)
{
    const QByteArray old = sampleContent(200, 1);
    const QByteArray content = QByteArray(old).replace("entry 3", "ENTRY 3");
    const WriteCase cases[] = {
        {"plain download, copied",
         [&](InstallFixture& f, QString* target) {
             ReplaceEntry e = f.addPlain("data/plain.txt", content);
             e.targetDigest = QString::fromLatin1(sha512Hex(content));
             *target = f.installDir() + "/plain.txt.new";
             return e;
         },
         content, true},
        {"plain download that already is the target",
         [&](InstallFixture& f, QString* target) {
             ReplaceEntry e = f.addPlain("data/plain.txt", content);
             e.targetDigest = QString::fromLatin1(sha512Hex(content));
             *target = f.tempDir() + "/data/plain.txt";
             return e;
         },
         content, false},
        {"LZMA2 container",
         [&](InstallFixture& f, QString* target) {
             *target = f.installDir() + "/packed.bin.new";
             return f.addLzma("lib/packed.bin", content);
         },
         content, true},
        {"gzip file",
         [&](InstallFixture& f, QString* target) {
             *target = f.installDir() + "/zipped.bin.new";
             return f.addGzip("lib/zipped.bin", content);
         },
         content, true},
        {"patch of the installed file",
         [&](InstallFixture& f, QString* target) {
             f.writeInstalled("bin/tool", old);
             *target = f.installDir() + "/bin/tool.new";
             return f.addPatch("bin/tool", old, content);
         },
         content, true},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture f(1);
        ASSERT_TRUE(f.isValid());
        QString target;
        const ReplaceEntry entry = c.arrange(f, &target);
        RollbackDataList journal;
        ReplacementContentTaskSpecification task(entry,
                                                 f.installDir() + '/' + entry.installedPath(),
                                                 target, &journal, f.config(), nullptr, 0.5);

        const TaskRun run = runTask(task);

        EXPECT_EQ(run.state, TASK_FINISHED) << run.messages.join('\n').toStdString();
        EXPECT_EQ(InstallFixture::readFile(target), c.expected);
        EXPECT_DOUBLE_EQ(task.weightedProgress, 0.5);
        ASSERT_EQ(journal.size(), c.written ? 1 : 0);
        if (c.written) {
            EXPECT_EQ(journal.first().op, FILE_CREATE);
            EXPECT_EQ(journal.first().path, target);
        }
    }
}

// The digest is what makes the content the listed file, whichever writer
// made it.
TEST(ReplacementContentTest, ContentThatIsNotTheListedFileFails)
{
    InstallFixture f(1);
    ASSERT_TRUE(f.isValid());
    ReplaceEntry entry = f.addGzip("lib/zipped.bin", "what the download holds");
    entry.targetDigest = QString::fromLatin1(sha512Hex("what the ini lists"));
    const QString target = f.installDir() + "/zipped.bin.new";
    RollbackDataList journal;
    ReplacementContentTaskSpecification task(entry, QString(), target, &journal, f.config(),
                                             nullptr, 1.0);

    const TaskRun run = runTask(task);

    EXPECT_EQ(run.state, TASK_FAILED);
    EXPECT_EQ(run.messages.filter("Signature check failed for").size(), 1)
        << run.messages.join('\n').toStdString();
    // The written file is in the journal, for the caller's undo.
    ASSERT_EQ(journal.size(), 1);
    EXPECT_EQ(journal.first().path, target);
}

struct FallbackCase
{
    const char* name;
    // Breaks the patch or what it leads to; may change the entry.
    std::function<void(InstallFixture&, ReplaceEntry&)> arrange;
    bool withManager;
    // The texts the task reports, in this order (as beginnings).
    QStringList expected;
};

// A failed patch holds its messages while the whole file might replace it;
// when that cannot be, every reason is reported, in order, the task fails
// without announcing a download, and nothing the attempt wrote is left.
TEST(ReplacementContentTest, FailedPatchWithoutAWholeFileReportsEveryReason)
{
    const QByteArray old = sampleContent(100, 2);
    const QByteArray content = sampleContent(120, 3);
    const QString refusal = "Refusing to save ../elsewhere/tool._lzma2_ outside the download "
                            "directory";
    const FallbackCase cases[] = {
        {"corrupt patch, no network to fetch the whole file with",
         [](InstallFixture& f, ReplaceEntry& e) {
             f.writeTemp(e.patchName, QByteArray(3000, 'x'));
         },
         false,
         {"Could not patch"}},
        {"corrupt patch, the whole file's name leaves the download directory",
         [](InstallFixture& f, ReplaceEntry& e) {
             f.writeTemp(e.patchName, QByteArray(3000, 'x'));
             e.name = "../elsewhere/tool._lzma2_";
         },
         true,
         {"Could not patch", refusal}},
        {"patch result is not the listed file, the whole file's name leaves the download "
         "directory",
         [](InstallFixture&, ReplaceEntry& e) {
             e.targetDigest = QString::fromLatin1(sha512Hex("another file"));
             e.name = "../elsewhere/tool._lzma2_";
         },
         true,
         {"Signature check failed for", refusal}},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFixture f(1);
        ASSERT_TRUE(f.isValid());
        f.writeInstalled("bin/tool", old);
        ReplaceEntry entry = f.addPatch("bin/tool", old, content);
        entry.wholeDigest = QString::fromLatin1(sha512Hex("the packed whole file"));
        entry.wholeSize = 100;
        c.arrange(f, entry);
        const QString target = f.installDir() + "/bin/tool.new";
        RollbackDataList journal;
        QNetworkAccessManager manager;
        ReplacementContentTaskSpecification task(entry, f.installDir() + "/bin/tool", target,
                                                 &journal, f.config(), nullptr, 1.0);
        if (c.withManager)
            task.setWholeFileSource(&manager);

        const TaskRun run = runTask(task);

        EXPECT_EQ(run.state, TASK_FAILED);
        ASSERT_EQ(run.messages.size(), c.expected.size()) << run.messages.join('\n').toStdString();
        for (int i = 0; i < c.expected.size(); ++i)
            EXPECT_TRUE(run.messages.at(i).startsWith(c.expected.at(i)))
                << run.messages.at(i).toStdString();
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_TRUE(journal.isEmpty());
    }
}

} // namespace
