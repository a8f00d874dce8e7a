// Starting the new updater and the client: real detached processes that
// report where and how they were started.
#include "processtools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Writes its working directory, argument count and arguments, one a line,
// to $QC3_TEST_STARTED_REPORT; the rename makes the report appear complete.
const QByteArray ReportingScript =
        "#!/bin/sh\n"
        "out=\"$QC3_TEST_STARTED_REPORT\"\n"
        "{ pwd -P; echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.part\"\n"
        "mv \"$out.part\" \"$out\"\n";

class ProcessToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // A space in the path shows that nothing goes through a shell command line.
        m_programDir = m_dir.path() + "/new updater";
        ASSERT_TRUE(QDir().mkpath(m_programDir));
        m_report = m_dir.filePath("report");
        // The started program inherits this environment.
        qputenv("QC3_TEST_STARTED_REPORT", QFile::encodeName(m_report));
    }
    void TearDown() override { qunsetenv("QC3_TEST_STARTED_REPORT"); }

    void installScript(const QString &path)
    {
        QFile script(path);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(ReportingScript);
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // The started program's report: working directory, then the arguments.
    QStringList waitForReport()
    {
        if (!QTest::qWaitFor([&] { return QFileInfo::exists(m_report); }, 20000))
            return {};
        QFile file(m_report);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        lines.removeLast();  // after the final line end
        return lines;
    }

    QString canonical(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

    QTemporaryDir m_dir;
    QString m_programDir;
    QString m_report;
};

TEST_F(ProcessToolsTest, NewUpdaterStartsInItsDirectoryWithTheArguments)
{
    installScript(m_programDir + "/update");
    // Also the client's script lies there: it must not be the one started.
    installScript(m_programDir + "/qc3client_runscript.sh");

    const QStringList arguments = {"--clientupdate", "client_linux_amd64", "5", "3.0.5 beta", "#"};
    QString reason;
    EXPECT_TRUE(ProcessTools::startClientUpdater(m_programDir, arguments, &reason))
            << reason.toStdString();

    EXPECT_EQ(waitForReport(),
              QStringList({canonical(m_programDir), "5", "--clientupdate", "client_linux_amd64", "5",
                           "3.0.5 beta", "#"}));
}

// A new updater that cannot run is reported with the reason, so that the
// window does not close as if the hand-over had worked.
TEST_F(ProcessToolsTest, NewUpdaterThatCannotStartIsReported)
{
    const QString program = m_programDir + "/update";
    struct Case { const char *name; QFile::Permissions permissions; QString reason; };
    const Case cases[] = {
        {"missing", {}, program + " does not exist"},
        // No execute bit at all: exec refuses it for root as well.
        {"not executable", QFile::ReadOwner | QFile::WriteOwner, program + ": Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(program);
        if (c.permissions) {
            installScript(program);
            ASSERT_TRUE(QFile::setPermissions(program, c.permissions));
        }
        QString reason;
        EXPECT_FALSE(ProcessTools::startClientUpdater(m_programDir, {"--clientupdate"}, &reason));
        EXPECT_TRUE(reason.startsWith(c.reason)) << reason.toStdString();
    }
    QTest::qWait(200);
    EXPECT_FALSE(QFileInfo::exists(m_report));
}

TEST_F(ProcessToolsTest, ClientScriptStartsInTheInstallationWithoutArguments)
{
    installScript(m_programDir + "/qc3client_runscript.sh");
    installScript(m_programDir + "/update");
    ProcessTools::startQc3Client(m_programDir);
    EXPECT_EQ(waitForReport(), QStringList({canonical(m_programDir), "0"}));
}

} // namespace
