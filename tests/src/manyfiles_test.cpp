// An installation of thousands of small files, as a large client has: a
// release that changes one in fifty of them and adds a folder of new ones is
// installed whole, with no file left beside them, and one that fails at its
// last file leaves every one of them as it was. The old files' second names
// are all made before the first replacement and synced together, so a
// failure must take every one of them away again.
#include "filereplacelisttaskspecification.h"
#include "installfixture.h"
#include "installjournal.h"
#include "qtprinters.h"

#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

using namespace install_test;

namespace {

// count small files in folders of 100 under four top-level folders, as the
// scale benchmark lays them out.
QStringList writeManySmallFiles(InstallFixture& fixture, int count)
{
    static const char* const sections[] = {"data", "assets", "lib", "share"};
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("%1/d%2/f%3.txt")
                                 .arg(QLatin1String(sections[i % 4]))
                                 .arg(i / 400, 4, 10, QLatin1Char('0'))
                                 .arg(i, 6, 10, QLatin1Char('0'));
        fixture.writeInstalled(path, sampleContent(3 + i % 40, i));
        paths << path;
    }
    return paths;
}

TEST(ManyFilesTest, ReleaseOfManySmallFilesInstallsWholeOrNotAtAll)
{
    const int files = 3000;
    const int newFiles = 40;
    const struct {
        const char* what;
        bool lastFails;
    } cases[] = {
        {"every file installs", false},
        {"the last file fails its digest", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallFixture f{1};
        ASSERT_TRUE(f.isValid());
        const QStringList installed = writeManySmallFiles(f, files);
        QMap<QString, QByteArray> expected;
        for (int i = 7; i < installed.size(); i += 50) {
            expected.insert(installed.at(i), sampleContent(5 + i % 30, 100000 + i));
            f.addLzma(installed.at(i), expected.value(installed.at(i)));
        }
        for (int i = 0; i < newFiles; ++i) {
            const QString path = QStringLiteral("data/new/n%1.txt").arg(i);
            expected.insert(path, sampleContent(4, 200000 + i));
            f.addLzma(path, expected.value(path));
        }
        if (c.lastFails)
            f.entries.last().targetDigest = QString::fromLatin1(sha512Hex("something else"));
        f.writeProductIni();
        const InstallTree before = installTreeOf(f.installDir());

        FileReplaceListTaskSpecification task(&f.entries, f.config(), nullptr, 0.4);
        const TaskRun run = runTask(task);

        EXPECT_FALSE(QFile::exists(InstallJournal::pathIn(f.tempDir())));
        const InstallTree after = installTreeOf(f.installDir());
        if (c.lastFails) {
            EXPECT_EQ(run.state, TASK_FAILED);
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_EQ(run.state, TASK_FINISHED) << run.messages.join('\n').toStdString();
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            EXPECT_EQ(InstallFixture::readFile(f.installDir() + "/" + it.key()), it.value())
                << it.key().toStdString();
        // Nothing else changed, and nothing was left beside the files.
        QSet<QString> paths;
        for (auto it = after.entries.cbegin(); it != after.entries.cend(); ++it) {
            paths.insert(it.key());
            if (!expected.contains(it.key()) && !it.key().startsWith("data/new")) {
                EXPECT_EQ(it.value(), before.entries.value(it.key())) << it.key().toStdString();
            }
        }
        EXPECT_EQ(paths.size(), before.entries.size() + newFiles + 1) << "the new folder and files";
    }
}

} // namespace
