// The version message decoding and the version query against a local server.
#include "UpdateMessage.pb.h"
#include "httpdownloader.h"
#include "protobufhelper.h"
#include "peakmemory.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "versionsparser.h"

#include <QMutex>
#include <QPointer>
#include <QTemporaryFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using com::quillcast::update::Versions;

struct ChannelEntry {
    std::string name;
    int number;
    std::string text;
};

// Serializes a Versions message with the given licence id and the channels in the given order;
// duplicate names are sent as they are, which the parser tests rely on.
QByteArray versionsMessage(int licenseAgreementId, const std::vector<ChannelEntry> &channels)
{
    Versions versions;
    versions.set_licenseagreementid(licenseAgreementId);
    for (const ChannelEntry &entry : channels) {
        auto *channel = versions.add_channels();
        channel->set_name(entry.name);
        channel->set_version_number(entry.number);
        channel->set_version_string(entry.text);
    }
    const std::string bytes = versions.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

TEST(ParseVersions, DecodesChannelsInOrderAndKeepsFirstOfDuplicates)
{
    // Both "beta" entries are sent: channelNames keeps every name in order, duplicates included,
    // while the channels map keeps the first, 41, not 99.
    const QByteArray bytes = versionsMessage(
            12, {{"stable", 40, "3.40"}, {"beta", 41, "3.41 beta"}, {"beta", 99, "late"},
                 {"alpha", -3, "\xc3\xa4lpha"}});
    ParsedVersions parsed;
    ASSERT_EQ(parseVersions(bytes.constData(), std::size_t(bytes.size()), parsed), PARSE_VERSIONS_OK);

    EXPECT_EQ(parsed.licenseAgreementId, 12);
    EXPECT_EQ(parsed.channelNames, (std::vector<std::string>{"stable", "beta", "beta", "alpha"}));
    EXPECT_EQ(parsed.channels.at("beta"), std::make_pair(41, std::string("3.41 beta")));
    // A negative number and UTF-8 text pass through the parser unchanged.
    EXPECT_EQ(parsed.channels.at("alpha"), std::make_pair(-3, std::string("\xc3\xa4lpha")));
}

TEST(ParseVersions, LicenceAloneIsAnEmptyAnswer)
{
    // A message with a licence id and no channel still parses as OK, with both collections empty.
    const QByteArray bytes = versionsMessage(7, {});
    ParsedVersions parsed;
    ASSERT_EQ(parseVersions(bytes.constData(), std::size_t(bytes.size()), parsed), PARSE_VERSIONS_OK);
    EXPECT_EQ(parsed.licenseAgreementId, 7);
    EXPECT_TRUE(parsed.channelNames.empty());
    EXPECT_TRUE(parsed.channels.empty());
}

TEST(ParseVersions, RejectsIncompleteOrForeignBytesAndLeavesTheRecord)
{
    // A channel without its required version text.
    Versions partial;
    partial.set_licenseagreementid(1);
    auto *channel = partial.add_channels();
    channel->set_name("stable");
    channel->set_version_number(5);
    // SerializePartialAsString writes the message although version_string is missing;
    // SerializeAsString would not accept it.
    const std::string partialBytes = partial.SerializePartialAsString();

    // Dropping the last two bytes leaves a truncated message.
    const std::string complete = versionsMessage(1, {{"stable", 5, "5"}}).toStdString();
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty input", std::string()},
        {"channel without version_string", partialBytes},
        {"not a message", std::string("<html>Not Found</html>")},
        {"cut short", complete.substr(0, complete.size() - 2)},
    };
    for (const auto &c : cases) {
        ParsedVersions parsed;
        // Preset to a marker value: a rejected input must leave the record exactly as it was.
        parsed.licenseAgreementId = 77;
        EXPECT_EQ(parseVersions(c.bytes.data(), c.bytes.size(), parsed), PARSE_VERSIONS_MALFORMED)
                << c.what;
        EXPECT_EQ(parsed.licenseAgreementId, 77) << c.what;
        EXPECT_TRUE(parsed.channelNames.empty()) << c.what;
    }

    ParsedVersions parsed;
    // A null pointer is reported as no data, a code distinct from malformed, whatever length comes
    // with it.
    EXPECT_EQ(parseVersions(nullptr, 10, parsed), PARSE_VERSIONS_NO_DATA);
}

TEST(DecodeVersions, WritesNumbersAsUnsignedText)
{
    const UpdateVersions versions = UpdateChecker::decodeVersions(
            versionsMessage(1, {{"stable", 40, "3.40"}, {"beta", -3, "broken"}, {"stable", 1, "x"}}));
    EXPECT_EQ(versions.size(), 2);
    EXPECT_EQ(versions.value("stable"), qMakePair(QString("40"), QString("3.40")));
    // A negative number must not become a usable version.
    EXPECT_EQ(versions.value("beta"), qMakePair(QString("4294967293"), QString("broken")));
}

class VersionQueryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start());
        // The checker's URL comes from QC3_VERSION_URL; the old value is saved so TearDown can put
        // it back.
        m_savedUrl = qgetenv("QC3_VERSION_URL");
        qputenv("QC3_VERSION_URL", (m_server.baseUrl() + "/qc3-client").toUtf8());
    }

    void TearDown() override
    {
        // qgetenv gives a null array only for an unset variable, so a variable that was set but
        // empty is restored as empty instead of removed.
        if (m_savedUrl.isNull())
            qunsetenv("QC3_VERSION_URL");
        else
            qputenv("QC3_VERSION_URL", m_savedUrl);
    }

    // Runs one query and returns the table it delivered.
    UpdateVersions query()
    {
        // QPointer turns null once the checker is deleted, which is how its self-removal is
        // observed.
        QPointer<UpdateChecker> checker = new UpdateChecker;
        QSignalSpy answered(checker.data(), &UpdateChecker::update_available);
        checker->checkForUpdate();
        EXPECT_TRUE(answered.wait(20000));
        if (answered.isEmpty())
            return UpdateVersions();
        // The checker removes itself once it has answered.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(checker.isNull());
        EXPECT_EQ(answered.count(), 1);
        // The table is the first argument of the single update_available emission.
        return answered.first().first().value<UpdateVersions>();
    }

    TestHttpServer m_server;
    QByteArray m_savedUrl;
};

TEST_F(VersionQueryTest, ValidAnswerBecomesTheTable)
{
    m_server.setResponse("/qc3-client", 200,
                         versionsMessage(3, {{"stable", 40, "3.40"}, {"beta", 41, "3.41 beta"}}));

    const UpdateVersions versions = query();

    EXPECT_EQ(versions.size(), 2);
    EXPECT_EQ(versions.value("stable"), qMakePair(QString("40"), QString("3.40")));
    EXPECT_EQ(versions.value("beta"), qMakePair(QString("41"), QString("3.41 beta")));
    // Exactly one GET for the configured path: no retry and no other request.
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests.first().method, "GET");
    EXPECT_EQ(requests.first().target, "/qc3-client");
}

TEST_F(VersionQueryTest, FailuresGiveAnEmptyTable)
{
    TestHttpServer::Response cutShort;
    cutShort.body = versionsMessage(3, {{"stable", 40, "3.40"}});
    cutShort.closeAfterBytes = cutShort.body.size() / 2;

    const struct {
        const char *what;
        TestHttpServer::Response response;
    } cases[] = {
        {"404 with a valid message as body",
         [] { TestHttpServer::Response r; r.status = 404; r.body = versionsMessage(3, {{"stable", 40, "3.40"}}); return r; }()},
        {"undecodable body", [] { TestHttpServer::Response r; r.body = "<html>hello</html>"; return r; }()},
        {"empty body", TestHttpServer::Response()},
        {"connection closed mid-body", cutShort},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_server.setResponse("/qc3-client", c.response);
        EXPECT_TRUE(query().isEmpty());
    }
}

TEST_F(VersionQueryTest, UnreachableServerGivesAnEmptyTable)
{
    // Stopping the server frees its port, so the query goes to an address where nothing listens.
    const quint16 port = m_server.port();
    m_server.stop();
    qputenv("QC3_VERSION_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port) + "/qc3-client");
    EXPECT_TRUE(query().isEmpty());
}

// Size bytes of zeros, gzip-compressed (about a thousandth of their size),
// made in small pieces so that the test itself never holds them.
QByteArray gzippedZeros(qint64 size)
{
    z_stream stream = {};
    // windowBits 15 + 16 makes zlib write a gzip wrapper instead of a zlib one; level 9 packs the
    // zeros as tightly as it can.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // One shared megabyte of zeros is fed again and again: 60 MiB takes sixty pieces, and the last
    // is sent with Z_FINISH.
    static const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    int result = Z_OK;
    for (qint64 left = size; result == Z_OK;) {
        const qint64 piece = qMin<qint64>(left, zeros.size());
        left -= piece;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(piece);
        // Output is drained 64 KiB at a time until deflate leaves room in the buffer, meaning it
        // needs more input or has finished.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0 && result == Z_OK);
    }
    deflateEnd(&stream);
    // Only a stream that reached its end counts; any zlib error gives an empty array.
    return result == Z_STREAM_END ? out : QByteArray();
}

// A valid answer that an unknown field pads to exactly size bytes.
QByteArray paddedAnswer(int size)
{
    QByteArray answer = versionsMessage(3, {{"stable", 40, "3.40"}});
    // Field 15, length-delimited, with a three-byte length.
    const int padding = size - answer.size() - 4;
    // 15 * 8 + 2 = 122 = 0x7a: field number 15, wire type 2.
    answer += char(0x7a);
    answer += char((padding & 0x7f) | 0x80);
    answer += char(((padding >> 7) & 0x7f) | 0x80);
    answer += char(padding >> 14);
    // The parser skips an unknown field, so the padded answer still decodes to stable, 40, "3.40".
    answer += QByteArray(padding, 'p');
    return answer;
}

// A hostile version server: an answer is taken only while it stays within
// 64 KiB, and a compressed one is never inflated behind the cap's back.
// Each ends the query with an empty table, which the window reports.
TEST_F(VersionQueryTest, OversizedEndlessOrInflatingAnswersAreRefused)
{
    TestHttpServer::Response announced;
    // 1 << 30 bytes, a gigabyte, announced with its length; endless sends the same without a
    // length, so only counting the arriving bytes can stop it.
    announced.generatedBodySize = qint64(1) << 30;
    TestHttpServer::Response endless = announced;
    endless.sendContentLength = false;
    TestHttpServer::Response oneOver;
    oneOver.body = paddedAnswer(int(HTTPDownloader::MaxAnswerSize) + 1);
    // No length header: the one extra byte can be noticed only while counting.
    oneOver.sendContentLength = false;
    TestHttpServer::Response inflating;
    // 60 << 20 bytes of zeros shrink to a small body; the gzip header means a client that inflated
    // it would hold 60 MiB.
    inflating.body = gzippedZeros(60 << 20);
    inflating.headers = {{"Content-Encoding", "gzip"}};
    // Small enough to pass the cap as it arrives.
    ASSERT_LT(inflating.body.size(), HTTPDownloader::MaxAnswerSize);

    // Right at the cap the same answer is taken.
    TestHttpServer::Response atTheCap;
    // Exactly MaxAnswerSize bytes are taken, so the cap is inclusive; one byte more is refused
    // below.
    atTheCap.body = paddedAnswer(int(HTTPDownloader::MaxAnswerSize));
    atTheCap.sendContentLength = false;
    m_server.setResponse("/qc3-client", atTheCap);
    EXPECT_EQ(query().value("stable"), qMakePair(QString("40"), QString("3.40")));

    const struct {
        const char *what;
        TestHttpServer::Response response;
    } cases[] = {
        {"a gigabyte announced", announced},
        {"a gigabyte without a length", endless},
        {"one byte over the cap", oneOver},
        {"60 MiB of zeros as gzip", inflating},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_server.setResponse("/qc3-client", c.response);
        // Bytes sent and peak resident memory are measured around each query; under 64 MiB sent
        // shows the download was cut off long before a gigabyte, and memory is judged only where
        // it can be measured meaningfully.
        const qint64 sentBefore = m_server.bytesSent();
        const qint64 peakBefore = peakResidentBytes();
        EXPECT_TRUE(query().isEmpty());
        printAttackCost(c.what, m_server.bytesSent() - sentBefore,
                        peakResidentBytes() - peakBefore);
        EXPECT_LT(m_server.bytesSent() - sentBefore, 64 << 20);
        if (peakMemoryIsMeaningful()) {
            EXPECT_LT(peakResidentBytes() - peakBefore, 32 << 20);
        }
    }
}

// An answer that stops coming, or trickles on, ends at the time-out with a
// reason instead of keeping the run waiting.
TEST_F(VersionQueryTest, StalledAnswerEndsAtTheTimeOut)
{
    const QByteArray answer = versionsMessage(3, {{"stable", 40, "3.40"}});
    TestHttpServer::Response stalled;
    stalled.body = answer;
    stalled.stallAfterBytes = answer.size() / 2;
    TestHttpServer::Response trickling;
    trickling.body = answer;
    trickling.chunkSize = 1;
    // At 100 ms per byte, any answer longer than five bytes needs more than the 500 ms allowed.
    trickling.chunkIntervalMs = 100;

    const struct {
        const char *what;
        TestHttpServer::Response response;
    } cases[] = {
        {"half an answer, then nothing", stalled},
        {"a byte every 100 ms", trickling},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_server.setResponse("/qc3-client", c.response);
        // Used directly, with the same size cap and a 500 ms time-out, so the failure reason can
        // be read from its own signal.
        auto *downloader = new HTTPDownloader(QNetworkRequest(m_server.url("/qc3-client")),
                                              HTTPDownloader::MaxAnswerSize, 500);
        QSignalSpy failed(downloader, &HTTPDownloader::download_failed);
        QSignalSpy answered(downloader, &HTTPDownloader::download_available);
        downloader->start();
        ASSERT_TRUE(answered.wait(20000));
        EXPECT_EQ(answered.count(), 1);
        // Even on time-out download_available fires once, with empty data, beside one
        // download_failed carrying the reason.
        EXPECT_TRUE(answered.first().first().toByteArray().isEmpty());
        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed.first().first().toString(), "no complete answer within 500 ms");
        // Drops the stalled connection so it does not linger into the next case.
        m_server.closeAllConnections();
    }
}

// A failed query names the URL and the reason in one line, once; an answer
// that decodes says nothing.
TEST_F(VersionQueryTest, FailedQueryNamesTheUrlAndTheReasonInOneLine)
{
    const QString url = m_server.baseUrl() + "/qc3-client";
    const struct {
        const char *what;
        TestHttpServer::Response response;
        QString reason;
    } cases[] = {
        {"404", [] { TestHttpServer::Response r; r.status = 404; r.body = "gone"; return r; }(),
         "Error transferring"},
        {"undecodable body", [] { TestHttpServer::Response r; r.body = "<html>hello</html>"; return r; }(),
         "the answer (18 bytes) is not a version message"},
        {"empty body", TestHttpServer::Response(), "the answer is empty"},
        {"no channel", [] { TestHttpServer::Response r; r.body = versionsMessage(3, {}); return r; }(),
         "the answer lists no channel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_server.setResponse("/qc3-client", c.response);
        auto *checker = new UpdateChecker;
        QSignalSpy failed(checker, &UpdateChecker::query_failed);
        QSignalSpy answered(checker, &UpdateChecker::update_available);
        checker->checkForUpdate();
        ASSERT_TRUE(answered.wait(20000));
        // Each failure yields exactly one query_failed line naming the URL and the reason, with no
        // line break.
        ASSERT_EQ(failed.count(), 1);
        const QString line = failed.first().first().toString();
        EXPECT_TRUE(line.startsWith("Version query to " + url + " failed: ")) << line.toStdString();
        EXPECT_TRUE(line.contains(c.reason)) << line.toStdString();
        EXPECT_FALSE(line.contains('\n')) << line.toStdString();
        // Destroys checkers that scheduled their own deletion before the next case.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    m_server.setResponse("/qc3-client", 200, versionsMessage(3, {{"stable", 40, "3.40"}}));
    auto *checker = new UpdateChecker;
    QSignalSpy failed(checker, &UpdateChecker::query_failed);
    QSignalSpy answered(checker, &UpdateChecker::update_available);
    checker->checkForUpdate();
    ASSERT_TRUE(answered.wait(20000));
    // A decodable answer emits no query_failed at all.
    EXPECT_TRUE(failed.isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Filled by captureQtMessage; the mutex guards it because Qt may call the handler from any thread.
QStringList g_qtMessages;
QMutex g_qtMessagesMutex;

void captureQtMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&g_qtMessagesMutex);
    g_qtMessages << text;
}

// Whatever the process writes to stderr while it lives.
class StderrCapture
{
public:
    // Redirects descriptor 2 into a temporary file; stderr is flushed first so earlier buffered
    // output still reaches the real stream. If the file cannot be opened nothing is redirected.
    StderrCapture()
    {
        if (!m_file.open())
            return;
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    // Restores the original descriptor once, since m_saved back at -1 makes later calls skip it,
    // then returns everything written meanwhile; the destructor calls it so stderr comes back even
    // when a test ends early.
    QByteArray restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

// The library's complaint about a message it cannot take goes to the update
// log (Qt's message handler), not to stderr.
TEST(ProtobufLog, GoesToTheUpdateLogNotToStderr)
{
    Versions partial;
    partial.set_licenseagreementid(1);
    auto *channel = partial.add_channels();
    channel->set_name("stable");
    channel->set_version_number(40);
    // version_string, a required field, is missing.
    const std::string bytes = partial.SerializePartialAsString();

    // The protobuf log is routed first, then the list is cleared, the capturing handler installed
    // and stderr redirected, so the library's complaint can land only in one of the two places
    // watched.
    ProtobufHelper::routeLogToUpdateLog();
    {
        QMutexLocker locker(&g_qtMessagesMutex);
        g_qtMessages.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(captureQtMessage);
    StderrCapture stderrCapture;
    ParsedVersions parsed;
    const int result = parseVersions(bytes.data(), bytes.size(), parsed);
    // stderr is restored before the previous handler, undoing the setup in reverse order.
    const QByteArray written = stderrCapture.restore();
    qInstallMessageHandler(previous);

    EXPECT_EQ(result, PARSE_VERSIONS_MALFORMED);
    EXPECT_TRUE(written.isEmpty()) << written.toStdString();
    QMutexLocker locker(&g_qtMessagesMutex);
    // Exactly one captured message reports the missing field, and one carries the library's
    // prefix.
    EXPECT_EQ(g_qtMessages.filter("missing required fields").size(), 1) << g_qtMessages.join('\n').toStdString();
    EXPECT_EQ(g_qtMessages.filter("libprotobuf").size(), 1);
}

} // namespace
