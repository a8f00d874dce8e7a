// The single-instance guard between two real processes.
#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char *const RoleEnv = "QC3_TEST_SINGLE_INSTANCE_ROLE";

TEST(SingleInstanceServerName, IsTheIso3309ChecksumOfPathAndHome)
{
    // "123456789" is the standard check input; its CRC-16/X-25 is 0x906e.
    EXPECT_EQ(SingleInstanceChecker::serverName("/12:34/5", "/67:89"), "QC3ClientUpdate906e");
    // Only the program path is compared without regard to case.
    EXPECT_EQ(SingleInstanceChecker::serverName("/Opt/QC3/Update", "/home/u"),
              SingleInstanceChecker::serverName("/opt/qc3/update", "/home/u"));
    EXPECT_NE(SingleInstanceChecker::serverName("/opt/qc3/update", "/home/U"),
              SingleInstanceChecker::serverName("/opt/qc3/update", "/home/u"));
    // No leading zeros: a checksum below 0x1000 gives fewer than four digits.
    EXPECT_TRUE(SingleInstanceChecker::serverName("/opt/qc3/update", "/home/u")
                        .contains(QRegularExpression("^QC3ClientUpdate[1-9a-f][0-9a-f]{0,3}$")));
}

// Starts this test program as a second updater that sends "#" to the first.
int runSecondInstance()
{
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(RoleEnv, "second");
    second.setProcessEnvironment(environment);
    second.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=SingleInstanceSecond.SendsToRunningInstance"});
    QSignalSpy finished(&second, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    // The first instance keeps its event loop running while the second one waits.
    EXPECT_TRUE(finished.wait(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    return second.exitCode();
}

TEST(SingleInstance, SecondProcessReachesTheRunningOne)
{
    SingleInstanceChecker first;
    QSignalSpy activated(&first, &SingleInstanceChecker::otherInstanceActivate);

    EXPECT_EQ(runSecondInstance(), 0);

    if (activated.isEmpty()) {
        ASSERT_TRUE(activated.wait(5000));
    }
    EXPECT_EQ(activated.first().first().toString(), "#");
}

TEST(SingleInstance, SecondProcessAloneIsNotRefused)
{
    EXPECT_EQ(runSecondInstance(), 1);
}

TEST(SingleInstance, StaleSocketFileLeavesTheGuardSilent)
{
    // A crashed updater leaves its socket file behind with nobody listening.
    const QByteArray path = QFile::encodeName(QDir::tempPath() + "/" + SingleInstanceChecker::serverName());
    QLocalServer::removeServer(SingleInstanceChecker::serverName());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(path.size()), sizeof(address.sun_path));
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);

    SingleInstanceChecker starting;
    EXPECT_FALSE(SingleInstanceChecker::sendToRunningInstance("#"));
    EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(path)));
    QLocalServer::removeServer(SingleInstanceChecker::serverName());
}

TEST(SingleInstance, MessageEndsAtTheFirstZeroByte)
{
    SingleInstanceChecker running;
    QSignalSpy activated(&running, &SingleInstanceChecker::otherInstanceActivate);

    QLocalSocket client;
    client.connectToServer(SingleInstanceChecker::serverName());
    ASSERT_TRUE(client.waitForConnected(1000));
    client.write(QByteArray("raise\0ignored", 13));
    ASSERT_TRUE(client.waitForBytesWritten(1000));

    ASSERT_TRUE(activated.wait(5000));
    EXPECT_EQ(activated.first().first().toString(), "raise");
}

// The second process of the tests above; skipped in a normal run. Its exit
// code tells the first process whether the message was delivered.
TEST(SingleInstanceSecond, SendsToRunningInstance)
{
    if (qgetenv(RoleEnv) != "second")
        GTEST_SKIP() << "runs only as the second instance";
    ::exit(SingleInstanceChecker::sendToRunningInstance("#") ? 0 : 1);
}

} // namespace
