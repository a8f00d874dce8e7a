// Update runs against Debian's nginx serving a release root the way the
// README's Publishing section configures it: nginx runs as a child of the test
// with its own configuration, pid file, logs and temporary paths in a private
// directory, on a free loopback port. A machine without nginx fails these
// tests (CI installs it); they never skip.
#include "configuration.h"
#include "enginedriver.h"
#include "qtprinters.h"
#include "releasebuilder.h"
#include "treehash.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int OldVersion = 1;
const int NewVersion = 2;

QString findNginx()
{
    // Not on a user's PATH on Debian: it lives in /usr/sbin.
    QString program = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(
                QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                          QStringLiteral("/usr/local/sbin")});
    return program;
}

// A port nobody listened on a moment ago; nginx may still lose it to another
// program, which start() handles by trying again.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// nginx serving `root` under /qc3/ on 127.0.0.1.
class NginxServer
{
public:
    explicit NginxServer(const QString& root) : m_Root(root) {}
    ~NginxServer() { stop(); }

    // Empty on success, else why nginx is not serving.
    QString start()
    {
        m_Program = findNginx();
        if (m_Program.isEmpty())
            return QStringLiteral("nginx not found (scripts/install-deps.sh installs it)");
        if (!m_Prefix.isValid())
            return QStringLiteral("no temporary directory for nginx");
        if (!QDir().mkpath(prefix("temp")))
            return QStringLiteral("cannot create nginx's temporary directory");
        QString why;
        for (int attempt = 0; attempt < 5; ++attempt) {
            why = startOnce();
            if (why.isEmpty())
                return why;
            stop();
            // Only a port taken in the meantime is worth another try.
            if (why.isEmpty() || !why.contains(QLatin1String("Address already in use")))
                break;
        }
        return why;
    }

    void stop()
    {
        if (m_Process.state() == QProcess::NotRunning)
            return;
        // SIGTERM to our own child: the master ends its workers and exits.
        m_Process.terminate();
        if (!m_Process.waitForFinished(10000)) {
            m_Process.kill();
            m_Process.waitForFinished(5000);
        }
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/qc3/").arg(m_Port); }
    // The same files at 2 MB/s, with or without range support.
    QString slowBaseUrl(bool ranges) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2/")
                .arg(m_Port)
                .arg(ranges ? QStringLiteral("slow") : QStringLiteral("slownorange"));
    }
    QString accessLog() const { return QString::fromUtf8(readTestFile(prefix("access.log"))); }
    QString errorLog() const { return QString::fromUtf8(readTestFile(prefix("error.log"))); }

private:
    QString prefix(const QString& name) const { return m_Prefix.path() + QLatin1Char('/') + name; }

    QString startOnce()
    {
        m_Port = freeLoopbackPort();
        if (m_Port == 0)
            return QStringLiteral("no free loopback port");
        QFile::remove(prefix("nginx.pid"));
        const QString conf = configuration();
        if (!writeTestFile(prefix("nginx.conf"), conf.toUtf8()))
            return QStringLiteral("cannot write the nginx configuration");

        m_Process.setProgram(m_Program);
        // -e: errors before the configuration is read go to our log too.
        m_Process.setArguments({QStringLiteral("-c"), prefix("nginx.conf"), QStringLiteral("-p"),
                                m_Prefix.path() + QLatin1Char('/'), QStringLiteral("-e"),
                                prefix("error.log"), QStringLiteral("-g"),
                                QStringLiteral("daemon off;")});
        m_Process.setProcessChannelMode(QProcess::MergedChannels);
        m_Process.start();
        if (!m_Process.waitForStarted(10000))
            return QStringLiteral("nginx did not start: ") + m_Process.errorString();

        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000) {
            if (m_Process.state() == QProcess::NotRunning) {
                return QStringLiteral("nginx exited: ")
                        + QString::fromLocal8Bit(m_Process.readAll()) + errorLog();
            }
            // Listening, and it is ours: the pid file names our child.
            const QByteArray pid = readTestFile(prefix("nginx.pid")).trimmed();
            if (pid == QByteArray::number(m_Process.processId())) {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, m_Port);
                if (socket.waitForConnected(1000))
                    return QString();
            }
            m_Process.waitForFinished(50);
        }
        return QStringLiteral("nginx did not listen within 15 s: ") + errorLog();
    }

    QString configuration() const
    {
        const QString temp = prefix("temp/");
        QString conf;
        // Workers of a root master run as "nobody", who cannot read a private
        // temporary directory.
        if (::geteuid() == 0)
            conf += QStringLiteral("user root;\n");
        conf += QStringLiteral(
                        "worker_processes 2;\n"
                        "pid %1;\n"
                        "error_log %2 info;\n"
                        "events { worker_connections 256; }\n"
                        "http {\n"
                        "    log_format plain '$request_method $uri $status $body_bytes_sent';\n"
                        "    access_log %3 plain;\n"
                        "    client_body_temp_path %4body;\n"
                        "    proxy_temp_path %4proxy;\n"
                        "    fastcgi_temp_path %4fastcgi;\n"
                        "    uwsgi_temp_path %4uwsgi;\n"
                        "    scgi_temp_path %4scgi;\n"
                        "    sendfile on;\n"
                        "    server {\n"
                        "        listen 127.0.0.1:%5;\n"
                        "        server_name files.quillcast.example;\n"
                        "        location /qc3/ {\n"
                        "            alias %6/;\n"
                        "            default_type application/octet-stream;\n"
                        "            types { }\n"
                        "            gzip off;\n"
                        "            location ~ /\\. { return 404; }\n"
                        "        }\n"
                        // The same files slowly, so that a run can be stopped
                        // mid-transfer; and without range support.
                        "        location /slow/ {\n"
                        "            alias %6/;\n"
                        "            default_type application/octet-stream;\n"
                        "            types { }\n"
                        "            gzip off;\n"
                        "            limit_rate 2m;\n"
                        "        }\n"
                        "        location /slownorange/ {\n"
                        "            alias %6/;\n"
                        "            default_type application/octet-stream;\n"
                        "            types { }\n"
                        "            gzip off;\n"
                        "            limit_rate 2m;\n"
                        "            max_ranges 0;\n"
                        "        }\n"
                        "    }\n"
                        "}\n")
                        .arg(prefix("nginx.pid"), prefix("error.log"), prefix("access.log"), temp)
                        .arg(m_Port)
                        .arg(m_Root);
        return conf;
    }

    QString m_Root;
    QString m_Program;
    QTemporaryDir m_Prefix;
    QProcess m_Process;
    quint16 m_Port = 0;
};

// Bytes that do not compress, so that the large download is large on the wire.
QByteArray noise(int size, unsigned seed)
{
    std::mt19937 generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator() & 0xff);
    return bytes;
}

// Version 1 installed; version 2 published with qc3-publish (a patch from
// version 1 for the changed program, new files in new folders, a deletion)
// and served by nginx.
class NginxEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox.isValid());
        if (!buildTrustsSigningKeys(defaultSigningKeys()))
            GTEST_SKIP() << "this build does not trust the development keys";

        const QString v1 = work("v1");
        const QString v2 = work("v2");
        ASSERT_TRUE(QDir().mkpath(v1) && QDir().mkpath(v2));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), v1 + "/qc3client_linux_amd64"));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/false"), v2 + "/qc3client_linux_amd64"));
        ::chmod(QFile::encodeName(v1 + "/qc3client_linux_amd64").constData(), 0755);
        ::chmod(QFile::encodeName(v2 + "/qc3client_linux_amd64").constData(), 0755);
        put(v1, "data/unchanged.txt", "the same in both\n", 0640);
        put(v2, "data/unchanged.txt", "the same in both\n");
        put(v1, "data/large.bin", noise(3 << 20, 1));
        put(v2, "data/large.bin", noise(5 << 20, 2));
        put(v1, "lib/libfoo.so.5", "library, version 1\n");
        put(v2, "lib/libfoo.so.5", "library, version 2\n");
        put(v2, "newdir/sub/new.txt", "a new file in new directories\n");
        put(v1, "old/obsolete.txt", "obsolete\n");

        ASSERT_TRUE(copyTree(v1, sandbox.installDir()));
        before = snapshotTree(sandbox.installDir());

        ReleaseBuilder::Options options;
        options.version = NewVersion;
        options.input = v2;
        options.previous = QStringList{v1};
        options.deletions = {{QStringLiteral("old/obsolete.txt"), 1}};
        ASSERT_TRUE(builder.publish(options)) << builder.lastOutput().toStdString();
        release = builder.release(NewVersion, true);
        ASSERT_TRUE(release.load());

        expected = work("expected");
        ASSERT_TRUE(copyTree(v1, expected));
        ASSERT_TRUE(copyTree(v2, expected));
        QFile::remove(expected + "/old/obsolete.txt");
        // A successful run records what it installed, and keeps the signed
        // ini that says so.
        put(expected, "qc3_installed_version", "2\n");
        ASSERT_TRUE(release.keepIn(expected));

        // nginx serves what the sandbox's own server would have served.
        const QString why = nginx.start();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        qputenv("QC3_DOWNLOAD_BASE_URL", nginx.baseUrl().toUtf8());
    }

    QString work(const QString& name) const { return sandbox.workDir() + QLatin1Char('/') + name; }

    void put(const QString& root, const QString& path, const QByteArray& content, int mode = 0644)
    {
        const QString full = root + QLatin1Char('/') + path;
        ASSERT_TRUE(writeTestFile(full, content)) << full.toStdString();
        ::chmod(QFile::encodeName(full).constData(), mode_t(mode));
    }

    std::unique_ptr<Configuration> clientConfiguration()
    {
        return sandbox.makeConfiguration(
                {"--clientupdate", "client_linux_amd64", QString::number(NewVersion), "2.0"});
    }

    // Requests of the access log as "METHOD URI STATUS".
    QStringList requests() const
    {
        QStringList lines;
        for (const QString& line : nginx.accessLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << line.section(QLatin1Char(' '), 0, 2);
        return lines;
    }

    // The URI nginx sees for a line of the release.
    QString uriOf(const QString& section, const QString& key) const
    {
        return QStringLiteral("/qc3/%1/%2/%3").arg(NewVersion).arg(section, key);
    }

    UpdaterSandbox sandbox;
    ReleaseBuilder builder{sandbox.serverRoot(), defaultPublisherProgram(), defaultSigningKeys()};
    PublishedRelease release{QString(), true, SigningKeys()};
    NginxServer nginx{sandbox.serverRoot()};
    TreeSnapshot before;
    QString expected;
};

TEST_F(NginxEndToEndTest, ClientRunInstallsTheNewVersion)
{
    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();

    EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString() << "\n"
                                       << nginx.accessLog().toStdString();
    EXPECT_EQ(driver.canceledCount, 0);
    EXPECT_TRUE(driver.errors.isEmpty()) << driver.errors.join('\n').toStdString();
    EXPECT_EQ(driver.engine()->state(), UpdateEngine::FINISHED);

    const TreeSnapshot after =
        snapshotTree(sandbox.installDir(), {QStringLiteral("qc3_installed_digests")}, false);
    const TreeSnapshot wanted = snapshotTree(expected, {}, false);
    EXPECT_EQ(after, wanted) << after.differences(wanted).join('\n').toStdString() << "\n"
                             << driver.log().toStdString();
    const QString install = sandbox.installDir();
    EXPECT_EQ(modeOf(install + "/data/unchanged.txt"), 0640);
    EXPECT_EQ(modeOf(install + "/qc3client_linux_amd64") & 0111, 0111);
    EXPECT_EQ(modeOf(install + "/newdir/sub/new.txt") & 0111, 0);
    EXPECT_FALSE(QFileInfo::exists(install + "/update.ini"));
    EXPECT_TRUE(sandbox.downloadDirs().isEmpty());

    // Everything came from nginx, each with status 200: the product ini's
    // container and both signatures, the program's patch, the changed and new
    // files.
    const QStringList served = requests();
    for (const QString& request : served)
        EXPECT_TRUE(request.startsWith(QStringLiteral("GET /qc3/%1/").arg(NewVersion))
                    && request.endsWith(QStringLiteral(" 200")))
                << request.toStdString();
    const QString ini = release.iniName();
    for (const char* suffix : {"._lzma2_", ".sig", ".ed25519"}) {
        EXPECT_TRUE(served.contains(
                QStringLiteral("GET /qc3/%1/%2%3 200").arg(NewVersion).arg(ini, suffix)))
                << suffix << "\n" << served.join('\n').toStdString();
    }
    QString section;
    QString key;
    ASSERT_TRUE(release.findLine("qc3client_linux_amd64", true, &section, &key));
    EXPECT_TRUE(served.contains("GET " + uriOf(section, key) + " 200")) << served.join('\n').toStdString();
    EXPECT_TRUE(driver.hasMessage("Patching qc3client_linux_amd64")) << driver.log().toStdString();
    for (const char* path : {"data/large.bin", "lib/libfoo.so.5", "newdir/sub/new.txt"}) {
        ASSERT_TRUE(release.findLine(path, false, &section, &key)) << path;
        EXPECT_TRUE(served.contains("GET " + uriOf(section, key) + " 200"))
                << path << "\n" << served.join('\n').toStdString();
    }
    // Unchanged files are not fetched.
    ASSERT_TRUE(release.findLine("data/unchanged.txt", false, &section, &key));
    EXPECT_FALSE(served.contains("GET " + uriOf(section, key) + " 200"));
}

// A file the ini lists but the server does not have: nginx answers 404, the
// run fails and the installation stays as it was.
TEST_F(NginxEndToEndTest, MissingFileOnTheServerLeavesTheInstallationAsItWas)
{
    QString section;
    QString key;
    ASSERT_TRUE(release.findLine("data/large.bin", false, &section, &key));
    ASSERT_TRUE(QFile::remove(release.servedPath(section, key)));

    auto configuration = clientConfiguration();
    EngineDriver driver(configuration.get());
    ASSERT_TRUE(driver.run()) << driver.log().toStdString();

    EXPECT_EQ(driver.finishedCount, 0) << driver.log().toStdString();
    EXPECT_EQ(driver.canceledCount, 1);
    const QString urlPath = section + QLatin1Char('/') + key;
    EXPECT_TRUE(driver.hasMessage(urlPath + QStringLiteral(" returned 404"))) << driver.log().toStdString();
    EXPECT_TRUE(driver.hasMessage(QStringLiteral("Unable to download ") + urlPath))
            << driver.log().toStdString();
    EXPECT_TRUE(requests().contains("GET " + uriOf(section, key) + " 404"))
            << nginx.accessLog().toStdString();
    const TreeSnapshot after = snapshotTree(sandbox.installDir(), {QStringLiteral("update.ini")});
    EXPECT_EQ(after, before) << before.differences(after).join('\n').toStdString() << "\n"
                             << driver.log().toStdString();
}

// A run stopped while the large file arrives keeps what arrived; the next
// run of the session asks nginx for the rest only (206), or, where nginx
// serves no ranges, gets the whole file; kept bytes that were spoiled on disk
// fail the digest and the file is fetched once more whole. Each ends with the
// new version installed.
TEST_F(NginxEndToEndTest, StoppedRunIsContinuedByTheNextRunOfTheSession)
{
    QString section;
    QString key;
    ASSERT_TRUE(release.findLine("data/large.bin", false, &section, &key));
    const QString uri = QStringLiteral("/%1/%2/%3").arg(NewVersion).arg(section, key);
    const qint64 size = QFileInfo(release.servedPath(section, key)).size();
    ASSERT_GT(size, 2 << 20);

    struct Case {
        const char* name;
        bool ranges;
        bool spoil;
        // The statuses nginx answers the second run's requests of the file with.
        QStringList statuses;
    };
    const Case cases[] = {
        {"the rest only", true, false, {"206"}},
        {"no ranges: the whole file", false, false, {"200"}},
        {"spoiled kept bytes: the rest, then the whole file", true, true, {"206", "200"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(sandbox.installDir()).removeRecursively());
        ASSERT_TRUE(copyTree(work("v1"), sandbox.installDir()));
        for (const QString& dir : sandbox.downloadDirs())
            QDir(dir).removeRecursively();
        QFile::remove(sandbox.configDir() + "/update.ini");
        const QString base = nginx.slowBaseUrl(c.ranges);
        const QString prefix = c.ranges ? "/slow" : "/slownorange";
        qputenv("QC3_DOWNLOAD_BASE_URL", base.toUtf8());

        const QString fileRequest = QStringLiteral("GET %1%2 ").arg(prefix, uri);
        const int requestsBefore = nginx.accessLog().count(fileRequest);

        // First run: stopped once a megabyte of the large file is on disk.
        qint64 kept = 0;
        {
            auto configuration = clientConfiguration();
            EngineDriver driver(configuration.get());
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, [&] {
                const QStringList dirs = sandbox.downloadDirs();
                if (dirs.isEmpty())
                    return;
                if (QFileInfo(dirs.first() + "/" + key).size() >= (1 << 20)) {
                    watch.stop();
                    driver.engine()->cancelUpdate();
                }
            });
            watch.start(20);
            ASSERT_TRUE(driver.run()) << driver.log().toStdString();
            ASSERT_EQ(driver.canceledCount, 1) << driver.log().toStdString();
            ASSERT_EQ(sandbox.downloadDirs().size(), 1);
            const QString partial = sandbox.downloadDirs().first() + "/" + key;
            kept = QFileInfo(partial).size();
            ASSERT_GE(kept, 1 << 20);
            ASSERT_LT(kept, size);
            if (c.spoil) {
                QFile file(partial);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                const QByteArray first = file.read(1);
                file.seek(0);
                file.write(QByteArray(1, char(~first.at(0))));
            }
        }
        // nginx logs the stopped transfer once it notices the closed
        // connection; the second run's requests are the lines after it.
        QElapsedTimer logged;
        logged.start();
        // An earlier case may have logged the same address: count, not find.
        while (nginx.accessLog().count(fileRequest) <= requestsBefore && logged.elapsed() < 15000)
            QThread::msleep(20);
        ASSERT_GT(nginx.accessLog().count(fileRequest), requestsBefore);
        const int logLinesBefore = requests().size();

        // Second run, same session.
        auto configuration = clientConfiguration();
        EngineDriver driver(configuration.get());
        ASSERT_TRUE(driver.run()) << driver.log().toStdString();
        EXPECT_EQ(driver.finishedCount, 1) << driver.log().toStdString();
        const TreeSnapshot after =
            snapshotTree(sandbox.installDir(), {QStringLiteral("qc3_installed_digests")}, false);
        const TreeSnapshot wanted = snapshotTree(expected, {}, false);
        EXPECT_EQ(after, wanted) << after.differences(wanted).join('\n').toStdString();

        // "METHOD URI STATUS BYTES" of the second run's requests of the file.
        QStringList statuses;
        qint64 sent = 0;
        const QStringList lines =
                nginx.accessLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(logLinesBefore);
        for (const QString& line : lines) {
            const QStringList parts = line.split(QLatin1Char(' '));
            if (parts.value(1) != prefix + uri)
                continue;
            statuses << parts.value(2);
            sent += parts.value(3).toLongLong();
        }
        EXPECT_EQ(statuses, c.statuses) << lines.join('\n').toStdString();
        const qint64 rest = size - kept;
        if (c.statuses == QStringList{"206"})
            EXPECT_EQ(sent, rest);
        else if (c.statuses == QStringList{"200"})
            EXPECT_EQ(sent, size);
        else
            EXPECT_EQ(sent, rest + size);
    }
}

} // namespace
