// Links inside an installation: the run writes and deletes through a linked
// directory only when the link and its directory are the running user's alone;
// otherwise it refuses before anything changes, inside the installation or out.
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "installfixture.h"
#include "qtprinters.h"
#include "settingschange.h"
#include "testtasks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace install_test;

// A uid that is not the test's: the nobody account's.
constexpr uid_t OtherUser = 65534;

// An installation, a directory outside it and the run's deletions.
struct Scene
{
    // The installation comes from the fixture; away is an unrelated temporary directory that plays
    // the outside location.
    InstallFixture f{1};
    QTemporaryDir away;
    QList<DeleteEntry> deletions;

    QString inside(const QString& path) const { return f.installDir() + "/" + path; }
    QString outside(const QString& path) const { return away.filePath(path); }

    // Moves an installed directory to the outside and leaves a link in its place.
    void moveOut(const QString& dir)
    {
        // After the move the directory gets mode 0755, so it starts as the user's alone. Cases
        // then loosen its mode or change its owner.
        ASSERT_TRUE(QDir().rename(inside(dir), outside(dir)));
        ASSERT_EQ(::chmod(QFile::encodeName(outside(dir)).constData(), 0755), 0);
        ASSERT_TRUE(QFile::link(outside(dir), inside(dir)));
    }
    void giveAway(const QString& path) const
    {
        // lchown changes a link itself rather than its target, which lets a case give away the
        // link inside the installation. The call needs privileges to hand a path to another uid,
        // and the assertion fails without them.
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), OtherUser, OtherUser), 0);
    }
    void setMode(const QString& path, mode_t mode) const
    {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }
};

struct Case
{
    const char* name;
    std::function<void(Scene&)> arrange;
    // The refusal for a scene whose outside directory is `away`; empty: the run installs.
    std::function<QString(const QString& away)> refusal;
    // Where the new data/config.xml must land when the run installs, relative to
    // the outside directory; null: inside the installation only.
    const char* writtenOutside = nullptr;
};

// GoogleTest prints a parameter with this instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// For example, linkRefusal("data", away + "/data", "another user could change") gives "The
// installation's directory 'data' is a link to '<away>/data', which another user could change;
// nothing was changed".
QString linkRefusal(const QString& link, const QString& target, const char* why)
{
    return QStringLiteral("The installation's directory '%1' is a link to '%2', which %3; "
                          "nothing was changed")
        .arg(link, target, QLatin1String(why));
}

const QByteArray OldConfig = sampleContent(20, 1);
const QByteArray NewConfig = sampleContent(25, 2);
const QByteArray Added = sampleContent(10, 3);
const QByteArray Plugin = sampleContent(15, 4);

// Changes nothing, so the plain installation is used as the fixture built it.
void installs(Scene&) {}

const Case Cases[] = {
    {"PlainInstallation", installs, nullptr},
    {"OwnDataFolderOnAnotherDisk", [](Scene& s) { s.moveOut("data"); }, nullptr, "data"},
    {"LinkToAnotherUsersDirectory",
     [](Scene& s) {
         s.moveOut("data");
         s.giveAway(s.outside("data"));
     },
     [](const QString& away) {
         return linkRefusal("data", away + "/data", "another user could change");
     }},
    {"LinkToWorldWritableDirectory",
     [](Scene& s) {
         s.moveOut("data");
         // A directory of the user's own, but writable by everyone, is refused just as one owned
         // by another user.
         s.setMode(s.outside("data"), 0777);
     },
     [](const QString& away) {
         return linkRefusal("data", away + "/data", "another user could change");
     }},
    {"LinkToGroupWritableDirectory",
     [](Scene& s) {
         s.moveOut("data");
         // Group write alone is enough to be refused.
         s.setMode(s.outside("data"), 0775);
     },
     [](const QString& away) {
         return linkRefusal("data", away + "/data", "another user could change");
     }},
    {"LinkOfAnotherUserToOwnDirectory",
     [](Scene& s) {
         s.moveOut("data");
         // Here the link is given away while its target stays the user's, and that is refused too.
         s.giveAway(s.inside("data"));
     },
     [](const QString& away) {
         return linkRefusal("data", away + "/data", "another user could change");
     }},
    {"LinkToAFileWhereADirectoryIsNeeded",
     [](Scene& s) {
         InstallFixture::writeFile(s.outside("notes"), "a file");
         ASSERT_TRUE(QDir(s.inside("data")).removeRecursively());
         // The data directory is replaced by a link to a regular file.
         ASSERT_TRUE(QFile::link(s.outside("notes"), s.inside("data")));
     },
     [](const QString& away) {
         return linkRefusal("data", away + "/notes", "is not a directory");
     }},
    {"RecursiveDeletionBeyondAnotherUsersLink",
     [](Scene& s) {
         s.moveOut("plugins");
         s.giveAway(s.outside("plugins"));
         // The deletion goes through the link to plugins/old, so the refusal comes from crossing
         // the link.
         s.deletions << DeleteEntry{"plugins/old", true};
     },
     [](const QString& away) {
         return linkRefusal("plugins", away + "/plugins", "another user could change");
     }},
    // A listed link is deleted as a link, whoever owns what it points to.
    {"RecursiveDeletionOfTheLinkItself",
     [](Scene& s) {
         s.moveOut("plugins");
         s.giveAway(s.outside("plugins"));
         s.deletions << DeleteEntry{"plugins", true};
     },
     nullptr},
    {"InstallationReachedThroughALink",
     [](Scene& s) {
         // The installation directory itself is configured as a link path outside; the run
         // installs through it.
         const QString link = s.outside("installation");
         ASSERT_TRUE(QFile::link(s.f.installDir(), link));
         changeSettings(s.f.config(), [&](ConfigurationSettings& c) { c.installDir = link; });
     },
     nullptr},
};

class InstallationBoundaryTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(InstallationBoundaryTest, RunInstallsOrRefusesBeforeAnyChange)
{
    const Case& c = GetParam();
    Scene s;
    ASSERT_TRUE(s.f.isValid());
    ASSERT_TRUE(s.away.isValid());
    s.f.writeInstalled("data/config.xml", OldConfig, 0644);
    s.f.writeInstalled("plugins/old/a.so", Plugin, 0644);
    s.f.addLzma("data/config.xml", NewConfig);
    s.f.addPlain("data/added.txt", Added);
    s.f.writeProductIni();
    // ASSERT inside arrange only returns from the lambda, so its fatal failures have to be caught
    // here.
    ASSERT_NO_FATAL_FAILURE(c.arrange(s));
    const QString installDir = s.f.installDir();
    // Both trees are snapshotted so a refusal can be shown to have changed nothing on either side.
    const InstallTree insideBefore = installTreeOf(installDir);
    const InstallTree outsideBefore = installTreeOf(s.away.path());

    // As the main task sequences them.
    FileReplaceListTaskSpecification replacement(&s.f.entries, s.f.config(), nullptr, 1.0);
    // The deletions are handed to the replacement too, so a link that only the deletions cross is
    // refused before anything is written. The deletion task runs only after the replacement
    // finishes.
    replacement.setDeleteList(&s.deletions);
    const TaskRun replaced = runTask(replacement);

    if (c.refusal) {
        EXPECT_EQ(replaced.state, TASK_FAILED);
        EXPECT_TRUE(replaced.messages.contains(c.refusal(s.away.path())))
            << replaced.messages.join('\n').toStdString();
        EXPECT_EQ(installTreeOf(installDir), insideBefore);
        EXPECT_EQ(installTreeOf(s.away.path()), outsideBefore);
        return;
    }
    ASSERT_EQ(replaced.state, TASK_FINISHED) << replaced.messages.join('\n').toStdString();
    FileDeleteListTaskSpecification deletion(&s.deletions, s.f.config(), nullptr, 1.0);
    const TaskRun deleted = runTask(deletion);
    ASSERT_EQ(deleted.state, TASK_FINISHED) << deleted.messages.join('\n').toStdString();

    EXPECT_EQ(InstallFixture::readFile(installDir + "/data/config.xml"), NewConfig);
    EXPECT_EQ(InstallFixture::readFile(installDir + "/data/added.txt"), Added);
    for (const DeleteEntry& entry : qAsConst(s.deletions))
    {
        const QFileInfo left(installDir + "/" + entry.path);
        // exists() follows a link and misses one whose target is gone; isSymLink() catches a link
        // that was left behind.
        EXPECT_FALSE(left.exists() || left.isSymLink()) << entry.path.toStdString();
    }
    if (c.writtenOutside) {
        const QString dir = s.outside(c.writtenOutside);
        EXPECT_EQ(InstallFixture::readFile(dir + "/config.xml"), NewConfig);
        EXPECT_EQ(InstallFixture::readFile(dir + "/added.txt"), Added);
        return;
    }
    // In the remaining cases nothing outside may change. For example, deleting the plugins link
    // must leave plugins/old in place in the outside directory.
    EXPECT_EQ(installTreeOf(s.away.path()), outsideBefore);
}

// Each test instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Links, InstallationBoundaryTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
