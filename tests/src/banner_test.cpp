// The banner: UDP lookup against a local server, image download limits, the
// display and its cache in the temporary directory, and the link label.
#include "banner.h"
#include "bannercache.h"
#include "bannerdisplay.h"
#include "bannerdownload.h"
#include "testhttpserver.h"
#include "urlclicklabel.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

// Readable failure output.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Upper bound in milliseconds for every signal wait and qWaitFor in this file; a wait returns as
// soon as its condition holds, so the limit only matters when a test is about to fail.
const int WaitMs = 20000;

// Collects the program's log lines while it lives.
class LogCapture
{
public:
    // Keeps the handler that was installed before, so that the destructor can put it back and
    // messages reach it again once the capture ends.
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    // Returns a copy taken under the mutex, so callers can iterate without holding the lock while
    // the handler appends from whatever thread logs.
    static QStringList lines()
    {
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }
    // A substring test against each captured line, so a prefix such as "Banner size too large:
    // received" matches a longer log line.
    static bool contains(const QString &text)
    {
        for (const QString &line : lines())
            if (line.contains(text))
                return true;
        return false;
    }

private:
    // Ignores the message type and context and does not forward to the previous handler, so
    // messages are only collected, not printed, while the capture lives.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker lock(&s_mutex);
        s_lines.append(text);
    }

    static QtMessageHandler s_previous;
    static QMutex s_mutex;
    static QStringList s_lines;
};

QtMessageHandler LogCapture::s_previous = nullptr;
QMutex LogCapture::s_mutex;
QStringList LogCapture::s_lines;

// Points QDir::tempPath(), and with it the banner cache, at a fresh directory.
class PrivateTempDir
{
public:
    // Members initialise in declaration order: m_dir is created under the old TMPDIR, then the old
    // value and whether it was set are saved, before the body points TMPDIR at the new directory.
    PrivateTempDir() : m_oldTmpDir(qgetenv("TMPDIR")), m_hadTmpDir(qEnvironmentVariableIsSet("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
    }
    // Restores TMPDIR exactly, including the unset case; m_dir is destroyed after this body and
    // removes the directory with any cache files in it.
    ~PrivateTempDir()
    {
        if (m_hadTmpDir)
            qputenv("TMPDIR", m_oldTmpDir);
        else
            qunsetenv("TMPDIR");
    }
    // Also checks that QDir::tempPath() now resolves to the private directory, so a test never
    // writes into the shared temporary directory by mistake.
    bool isValid() const { return m_dir.isValid() && QDir::tempPath() == m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldTmpDir;
    bool m_hadTmpDir;
};

// Encodes a solid-colour image as PNG in memory: valid image data of a chosen size, and truncating
// it gives data that no longer decodes.
QByteArray pngBytes(int width, int height, QColor colour = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// True only if the file opened and every byte was written; WriteOnly truncates any existing
// content.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Yields an empty array when the file cannot be opened, so a missing file and an empty file read
// the same.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---------------------------------------------------------------- lookup

// A banner server on 127.0.0.1 that answers every request with the given datagrams.
class TestBannerServer : public QObject
{
public:
    // Binding to port 0 picks a free loopback port; if the bind fails, port() reports 0, which
    // each test asserts against before going on.
    explicit TestBannerServer(QList<QByteArray> replies) : m_replies(std::move(replies))
    {
        m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams()) {
                // The buffer is sized to the pending datagram so the whole request is read in one
                // call.
                QByteArray request(int(m_socket.pendingDatagramSize()), '\0');
                QHostAddress from;
                quint16 fromPort = 0;
                m_socket.readDatagram(request.data(), request.size(), &from, &fromPort);
                requests.append(request);
                // The hook runs before the replies are written, so anything it sends reaches the
                // client ahead of the server's own answer.
                if (beforeReplying)
                    beforeReplying(from, fromPort);
                for (const QByteArray &reply : m_replies)
                    m_socket.writeDatagram(reply, from, fromPort);
            }
        });
    }
    quint16 port() const { return m_socket.localPort(); }

    // Every datagram received, in arrival order.
    QList<QByteArray> requests;
    // Runs for each request before the replies go out.
    std::function<void(const QHostAddress &, quint16)> beforeReplying;

private:
    QUdpSocket m_socket;
    QList<QByteArray> m_replies;
};

// One lookup scenario: the datagrams the server sends back for each request and the two texts
// expected in the first bannerFound.
struct LookupCase {
    const char *name;
    QList<QByteArray> replies;
    QString bannerUrl;  // of the first bannerFound
    QString clickUrl;
};

// Prints the case name in failure output instead of the raw bytes of the struct.
void PrintTo(const LookupCase &c, std::ostream *out)
{
    *out << c.name;
}

class BannerLookup : public ::testing::TestWithParam<LookupCase>
{
};

TEST_P(BannerLookup, SendsTheRequestAndSplitsTheFirstWellFormedReply)
{
    const LookupCase &c = GetParam();
    TestBannerServer server(c.replies);
    ASSERT_NE(server.port(), 0);

    Banner banner;
    banner.setServer("127.0.0.1", server.port());
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();

    ASSERT_TRUE(found.wait(WaitMs));
    ASSERT_FALSE(server.requests.isEmpty());
    // The lookup request is exactly the two bytes 0x01 0x01.
    EXPECT_EQ(server.requests.first(), QByteArray("\x01\x01", 2));
    EXPECT_EQ(found.first().at(0).toString(), c.bannerUrl);
    EXPECT_EQ(found.first().at(1).toString(), c.clickUrl);
}

// Malformed replies come before a final "sentinel" reply: when the sentinel is
// the first banner found, the malformed ones produced none.
const QByteArray Sentinel = "http://127.0.0.1/s.jpg,https://example.org/s";

// Traced cases: a reply with exactly one comma splits into two empty texts and still counts as
// found; replies with no comma or two commas, and an empty reply, yield nothing, so the sentinel
// is found; bytes are read as Latin-1 and a trailing newline is kept; a reply of "u," plus 2000
// bytes keeps its first 1024 bytes, leaving "u" and 1024 - 2 = 1022 of 'k'.
INSTANTIATE_TEST_SUITE_P(
        Replies, BannerLookup,
        ::testing::Values(
                LookupCase{"TwoTexts", {"http://b.example/x.jpg,https://c.example/a b?q"},
                           "http://b.example/x.jpg", "https://c.example/a b?q"},
                LookupCase{"TrailingNewlineStays", {"http://b/x.jpg,https://c/\n"}, "http://b/x.jpg",
                           "https://c/\n"},
                LookupCase{"SingleComma", {","}, "", ""},
                LookupCase{"Latin1", {"http://b/x.jpg,https://c/\xe9"}, "http://b/x.jpg",
                           QString::fromLatin1("https://c/\xe9")},
                LookupCase{"NoCommaIsIgnored", {"http://b/x.jpg", Sentinel}, "http://127.0.0.1/s.jpg",
                           "https://example.org/s"},
                LookupCase{"TwoCommasAreIgnored", {"a,b,c", "", Sentinel}, "http://127.0.0.1/s.jpg",
                           "https://example.org/s"},
                LookupCase{"LongReplyCutAt1024", {"u," + QByteArray(2000, 'k')}, "u",
                           QString(1024 - 2, QLatin1Char('k'))}),
        [](const ::testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

// Anyone can send datagrams to the lookup's port, and a forged banner would
// lead a click anywhere: only the address and port the request went to are
// believed. The forgeries arrive first; the server's answer after them must
// still be the banner found.
TEST(BannerLookupSender, DatagramsFromOtherSendersAreIgnored)
{
    TestBannerServer server({Sentinel});
    ASSERT_NE(server.port(), 0);
    QUdpSocket otherPort;
    ASSERT_TRUE(otherPort.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QUdpSocket otherAddress;
    if (!otherAddress.bind(QHostAddress(QStringLiteral("127.0.0.2")), server.port()))
        GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    // Both forgeries are sent to the banner's socket before the server replies, so they arrive
    // first.
    server.beforeReplying = [&](const QHostAddress &to, quint16 port) {
        otherPort.writeDatagram("http://127.0.0.1/forged.jpg,https://forged.example/", to, port);
        otherAddress.writeDatagram("http://127.0.0.1/forged2.jpg,https://forged2.example/", to,
                                   port);
    };

    Banner banner;
    banner.setServer("127.0.0.1", server.port());
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();

    ASSERT_TRUE(found.wait(WaitMs));
    EXPECT_EQ(found.first().at(0).toString(), "http://127.0.0.1/s.jpg");
    EXPECT_EQ(found.first().at(1).toString(), "https://example.org/s");
}

// The setting is "host" or "host:port" in QC3_BANNER_HOST; the original value, or its absence, is
// put back by restore().
TEST(BannerServerSetting, EnvironmentNamesHostAndOptionalPort)
{
    TestBannerServer server({Sentinel});
    const QByteArray old = qgetenv("QC3_BANNER_HOST");
    const bool hadOld = qEnvironmentVariableIsSet("QC3_BANNER_HOST");
    auto restore = [&] {
        if (hadOld)
            qputenv("QC3_BANNER_HOST", old);
        else
            qunsetenv("QC3_BANNER_HOST");
    };

    // The configured server is what a Banner asks without further setup.
    qputenv("QC3_BANNER_HOST", "127.0.0.1:" + QByteArray::number(server.port()));
    {
        Banner banner;
        QSignalSpy found(&banner, &Banner::bannerFound);
        banner.run();
        EXPECT_TRUE(found.wait(WaitMs));
    }

    // Set but empty: no lookup at all.
    qputenv("QC3_BANNER_HOST", "");
    // A variable that is set but empty leaves the host empty, unlike an unset one.
    EXPECT_TRUE(Banner().host().isEmpty());
    restore();

    // From the cases: the port defaults to 2009, surrounding spaces are trimmed, and a port of 0,
    // above 65535 or not a number is refused; on refusal the outputs are still overwritten with an
    // empty host and 2009.
    struct Case { const char *setting; bool ok; const char *host; quint16 port; };
    const Case cases[] = {
            {"banner.example", true, "banner.example", 2009},
            {" banner.example:4000 ", true, "banner.example", 4000},
            {"banner.example:0", false, "", 2009},
            {"banner.example:70000", false, "", 2009},
            {"banner.example:http", false, "", 2009},
            {"", true, "", 2009},
    };
    for (const Case &c : cases) {
        QString host = "unchanged";
        quint16 port = 1;
        EXPECT_EQ(Banner::parseServerSetting(c.setting, &host, &port), c.ok) << c.setting;
        EXPECT_EQ(host, QString(c.host)) << c.setting;
        EXPECT_EQ(port, c.port) << c.setting;
    }
}

// ---------------------------------------------------------------- download

struct DownloadCase {
    const char *name;
    int size;
    bool sendContentLength;
    bool accepted;
    const char *logLine;  // expected on refusal
};

void PrintTo(const DownloadCase &c, std::ostream *out)
{
    *out << c.name;
}

class BannerImageDownload : public ::testing::TestWithParam<DownloadCase>
{
protected:
    // Starts the HTTP server before each case; a failed start ends the case at once.
    void SetUp() override { ASSERT_TRUE(m_server.start()); }

    TestHttpServer m_server;
    QNetworkAccessManager m_manager;
};

// 270000 bytes is accepted and 270001 refused; an announced size is refused from its header ("...:
// 270001"), an unannounced one only once too much has arrived ("...: received").
TEST_P(BannerImageDownload, AbandonsImagesLargerThan270000Bytes)
{
    const DownloadCase &c = GetParam();
    LogCapture log;
    TestHttpServer::Response response;
    response.body = QByteArray(c.size, 'b');
    response.sendContentLength = c.sendContentLength;
    m_server.setResponse("/banner.jpg", response);

    BannerDownload download(&m_manager);
    QSignalSpy found(&download, &BannerDownload::bannerFound);
    // The click URL carries a space and a non-ASCII letter to show it is handed on unchanged with
    // the image.
    download.onBannerFound(m_server.url("/banner.jpg").toString(), "https://example.org/ü x");
    ASSERT_TRUE(download.isDownloading());

    if (c.accepted) {
        ASSERT_TRUE(found.wait(WaitMs));
        EXPECT_EQ(found.first().at(0).toByteArray(), response.body);
        EXPECT_EQ(found.first().at(1).toString(), "https://example.org/ü x");
    } else {
        // An abandoned download is disconnected, so nothing can follow.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !download.isDownloading(); }, WaitMs));
        EXPECT_TRUE(found.isEmpty());
        EXPECT_TRUE(LogCapture::contains(c.logLine)) << LogCapture::lines().join('\n').toStdString();
    }
    EXPECT_FALSE(download.isDownloading());
}

INSTANTIATE_TEST_SUITE_P(
        Sizes, BannerImageDownload,
        ::testing::Values(DownloadCase{"AtLimitAnnounced", 270000, true, true, ""},
                          DownloadCase{"OverLimitAnnounced", 270001, true, false,
                                       "Banner size too large: 270001"},
                          DownloadCase{"SmallUnannounced", 1000, false, true, ""},
                          DownloadCase{"AtLimitUnannounced", 270000, false, true, ""},
                          DownloadCase{"OverLimitUnannounced", 600000, false, false,
                                       "Banner size too large: received"}),
        [](const ::testing::TestParamInfo<DownloadCase> &info) { return std::string(info.param.name); });

// Empty or blank text, plain words, a local file URL, a resource path and a data URL each leave
// the download idle, so no request is made for them.
TEST(BannerImageUrl, OnlyWebAddressesAreRequested)
{
    TestHttpServer server;
    ASSERT_TRUE(server.start());
    QNetworkAccessManager manager;
    BannerDownload download(&manager);
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("local.png"), pngBytes(4, 4)));

    for (const QString &url : {QString(), QString(" "), QString("no url at all"),
                               QUrl::fromLocalFile(dir.filePath("local.png")).toString(),
                               QString("qrc:/quillcast_logo.png"), QString("data:image/png;base64,AAAA")}) {
        download.onBannerFound(url, "https://example.org/");
        EXPECT_FALSE(download.isDownloading()) << url.toStdString();
    }
}

// The old response stalls after 10 bytes, so its download is still running when the newer answer
// arrives; waiting for requestReceived makes sure the old request really started.
TEST(BannerImageUrl, ANewerAnswerReplacesTheRunningDownload)
{
    TestHttpServer server;
    ASSERT_TRUE(server.start());
    TestHttpServer::Response stalled;
    stalled.body = QByteArray(1000, 's');
    stalled.stallAfterBytes = 10;
    server.setResponse("/old.jpg", stalled);
    server.setResponse("/new.jpg", 200, "new image");

    QNetworkAccessManager manager;
    BannerDownload download(&manager);
    QSignalSpy found(&download, &BannerDownload::bannerFound);
    QSignalSpy requested(&server, &TestHttpServer::requestReceived);
    download.onBannerFound(server.url("/old.jpg").toString(), "https://old.example/");
    ASSERT_TRUE(requested.wait(WaitMs));
    download.onBannerFound(server.url("/new.jpg").toString(), "https://new.example/");

    ASSERT_TRUE(found.wait(WaitMs));
    EXPECT_EQ(found.first().at(0).toByteArray(), "new image");
    EXPECT_EQ(found.first().at(1).toString(), "https://new.example/");
    // Releases the stalled connection so the server can shut down.
    server.closeAllConnections();
}

// ---------------------------------------------------------------- display and cache

class BannerCacheTest : public ::testing::Test
{
protected:
    // Failing here stops the test before any cache file could land in the shared temporary
    // directory.
    void SetUp() override { ASSERT_TRUE(m_temp.isValid()); }

    PrivateTempDir m_temp;
};

// Letters, digits and "-._~" stay as they are; everything else, including space, '/', ':', '?' and
// '%', is percent-encoded, with ü as its UTF-8 bytes C3 BC.
TEST_F(BannerCacheTest, ClickUrlIsStoredPercentEncodedUtf8)
{
    EXPECT_EQ(BannerCache::encodeClickUrl("Az09-._~ /:?%ü"), "Az09-._~%20%2F%3A%3F%25%C3%BC");
    EXPECT_EQ(BannerCache::decodeClickUrl("https%3A%2F%2Fx%2F%C3%BC"), "https://x/ü");
    // Text after a zero byte is not part of the URL.
    EXPECT_EQ(BannerCache::decodeClickUrl("https%3A%2F%2Fx%00rest"), "https://x");
}

TEST_F(BannerCacheTest, ShownBannerComesBackAtTheNextStart)
{
    // Spaces, non-ASCII letters, a query and a fragment check that the cached URL survives
    // encoding and decoding intact.
    const QString clickUrl = "https://shop.example/Bücher für Sie?q=ä ö&x=1#teil 2";
    UrlClickLabel label;
    label.setFixedSize(468, 60);
    ASSERT_TRUE(BannerDisplay::show(&label, pngBytes(468, 60), clickUrl));
    EXPECT_EQ(label.url(), clickUrl);
    // The tooltip names only scheme and host, not the path or query.
    EXPECT_EQ(label.toolTip(), "Click to open \"https://shop.example\"");
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(468, 60));

    EXPECT_EQ(readFile(BannerCache::clickUrlPath()), BannerCache::encodeClickUrl(clickUrl));
    // The cached image must not be readable by group or others.
    EXPECT_EQ(QFileInfo(BannerCache::imagePath()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());

    // The next start finds the cache without a lookup: the signal comes at once.
    QNetworkAccessManager manager;
    BannerDownload download(&manager);
    QSignalSpy found(&download, &BannerDownload::bannerFound);
    // With a cache present the signal is emitted synchronously, which is why the size is asserted
    // without waiting.
    download.getBanner();
    ASSERT_EQ(found.size(), 1);
    const QByteArray cachedImage = found.first().at(0).toByteArray();
    EXPECT_EQ(found.first().at(1).toString(), clickUrl);
    // A PNG was shown, yet the cached data decodes as JPG at the same size, so the image is stored
    // re-encoded.
    EXPECT_EQ(QImage::fromData(cachedImage, "JPG").size(), QSize(468, 60));

    // Shown again from the cache, it is re-encoded and stored again.
    UrlClickLabel next;
    EXPECT_TRUE(BannerDisplay::show(&next, cachedImage, clickUrl));
    EXPECT_EQ(next.url(), clickUrl);

    BannerCache::remove();
    EXPECT_FALSE(QFileInfo::exists(BannerCache::imagePath()));
    EXPECT_FALSE(QFileInfo::exists(BannerCache::clickUrlPath()));
}

// An empty array, an HTML page and a truncated PNG are each refused: the label keeps its URL and
// no cache file is written.
TEST_F(BannerCacheTest, DataThatIsNoImageChangesNothing)
{
    UrlClickLabel label;
    label.setUrl("https://before.example/");
    for (const QByteArray &data : {QByteArray(), QByteArray("<html>not found</html>"),
                                   pngBytes(10, 10).left(40)}) {
        EXPECT_FALSE(BannerDisplay::show(&label, data, "https://after.example/"));
        EXPECT_EQ(label.url(), "https://before.example/");
    }
    EXPECT_FALSE(QFileInfo::exists(BannerCache::imagePath()));
    EXPECT_FALSE(QFileInfo::exists(BannerCache::clickUrlPath()));
}

// The temporary directory is shared: whatever stands under the cache names and
// is not a plain file of this user is neither read nor written through.
TEST_F(BannerCacheTest, OnlyRegularFilesOfThisUserAreUsed)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString victim = elsewhere.filePath("victim");
    const QByteArray victimContent = pngBytes(8, 8);

    struct Kind {
        const char *name;
        std::function<bool(const QString &path)> plant;
    };
    // Each kind plants something other than a plain file of this user at a cache path; victim lies
    // outside the private temp directory and must never change.
    const Kind kinds[] = {
            {"symlink", [&](const QString &path) { return QFile::link(victim, path); }},
            {"dangling symlink",
             [&](const QString &path) { return QFile::link(elsewhere.filePath("missing"), path); }},
            {"fifo", [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0666) == 0; }},
            {"directory", [](const QString &path) { return QDir().mkdir(path); }},
            {"hard link", [&](const QString &path) {
                 return ::link(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()) == 0;
             }},
            {"file of another user", [](const QString &path) {
                 return writeFile(path, "https%3A%2F%2Fevil.example%2F")
                         && ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
             }},
    };
    // Only root can give a file to uid 65534, so that kind is skipped for other users.
    const bool root = ::geteuid() == 0;

    for (const Kind &kind : kinds) {
        if (QString(kind.name) == "file of another user" && !root)
            continue;  // only root can give a file away
        // Each kind is planted at one cache path at a time while the other path holds a valid
        // file, so a refusal can only come from the planted one.
        for (const QString &planted : {BannerCache::imagePath(), BannerCache::clickUrlPath()}) {
            SCOPED_TRACE(std::string(kind.name) + " at " + planted.toStdString());
            // Victim and both cache files are rewritten fresh each round, so one round's result
            // cannot carry into the next.
            QFile::remove(victim);
            ASSERT_TRUE(writeFile(victim, victimContent));
            ASSERT_TRUE(writeFile(BannerCache::imagePath(), pngBytes(4, 4)));
            ASSERT_TRUE(writeFile(BannerCache::clickUrlPath(), "https%3A%2F%2Fgood.example%2F"));
            QFile::remove(planted);
            ASSERT_TRUE(kind.plant(planted));

            const bool hardLink = QString(kind.name) == "hard link";
            QByteArray image;
            QString clickUrl;
            // A hard link to one's own file is still a file of this user; only
            // writing through it is refused.
            EXPECT_EQ(BannerCache::load(&image, &clickUrl), hardLink);

            UrlClickLabel label;
            // Showing a new banner must neither write into victim nor replace a symlink, and must
            // not create the dangling link's target.
            BannerDisplay::show(&label, pngBytes(20, 20), "https://new.example/");
            EXPECT_EQ(readFile(victim), victimContent);
            EXPECT_EQ(QFileInfo(planted).isSymLink(), QString(kind.name).contains("symlink"));
            EXPECT_FALSE(QFileInfo::exists(elsewhere.filePath("missing")));

            // remove() clears files, links and fifos; rmdir() clears the planted directory.
            QFile::remove(planted);
            QDir().rmdir(planted);
        }
    }
}

// ---------------------------------------------------------------- link label and logo

class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    // Every URL the desktop services handed over, in order.
    QList<QUrl> urls;
public slots:
    // Must be a slot, because setUrlHandler looks it up by the name "open"; the moc include at the
    // end of the file supplies it.
    void open(const QUrl &url) { urls.append(url); }
};

TEST(UrlClickLabelTest, OpensOnlyWebPages)
{
    OpenedUrls opened;
    // Every scheme tested is routed to the recorder, so nothing reaches a real browser or mail
    // client.
    const QStringList schemes = {"http", "https", "file", "ftp", "javascript", "mailto", "smb"};
    for (const QString &scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &opened, "open");

    struct Case { QString url; QString opened; };
    // Scheme and host are lowercased, a space becomes %20 and a newline %0A; other schemes, an
    // empty URL and an http URL with no host open nothing.
    const Case cases[] = {
            {"https://example.org/banner?x=1", "https://example.org/banner?x=1"},
            {"HTTP://Example.org/", "http://example.org/"},
            {"https://example.org/a b", "https://example.org/a%20b"},
            {"", ""},
            {"file:///etc/passwd", ""},
            {"ftp://example.org/", ""},
            {"javascript:alert(1)", ""},
            {"mailto:someone@example.org", ""},
            {"smb://host/share", ""},
            {"http:///nohost", ""},
            {"https://example.org/\n", "https://example.org/%0A"},
    };
    for (const Case &c : cases) {
        opened.urls.clear();
        UrlClickLabel label;
        label.setUrl(c.url);
        QTest::mouseClick(&label, Qt::LeftButton);
        QTest::mousePress(&label, Qt::RightButton);
        if (c.opened.isEmpty()) {
            EXPECT_TRUE(opened.urls.isEmpty()) << c.url.toStdString();
        } else {
            // The left click and the right press each open the URL once, hence two entries.
            ASSERT_EQ(opened.urls.size(), 2) << c.url.toStdString();
            EXPECT_EQ(opened.urls.first().toString(QUrl::FullyEncoded), c.opened);
        }
    }
    for (const QString &scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

TEST(Logo, IsCompiledIn)
{
    // Constructing the label first registers the resources, without which the pixmap below would
    // be null.
    UrlClickLabel label;  // registers the library's resources, as the window's form does
    const QPixmap logo(":/quillcast_logo.png");
    EXPECT_EQ(logo.size(), QSize(48, 48));
    EXPECT_TRUE(logo.hasAlphaChannel());
}

} // namespace

#include "banner_test.moc"
