// The version message decoding and the version query against a local server.
#include "UpdateMessage.pb.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "versionsparser.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>

namespace {

using com::quillcast::update::Versions;

struct ChannelEntry {
    std::string name;
    int number;
    std::string text;
};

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
    const QByteArray bytes = versionsMessage(
            12, {{"stable", 40, "3.40"}, {"beta", 41, "3.41 beta"}, {"beta", 99, "late"},
                 {"alpha", -3, "\xc3\xa4lpha"}});
    ParsedVersions parsed;
    ASSERT_EQ(parseVersions(bytes.constData(), std::size_t(bytes.size()), parsed), PARSE_VERSIONS_OK);

    EXPECT_EQ(parsed.licenseAgreementId, 12);
    EXPECT_EQ(parsed.channelNames, (std::vector<std::string>{"stable", "beta", "beta", "alpha"}));
    EXPECT_EQ(parsed.channels.at("beta"), std::make_pair(41, std::string("3.41 beta")));
    EXPECT_EQ(parsed.channels.at("alpha"), std::make_pair(-3, std::string("\xc3\xa4lpha")));
}

TEST(ParseVersions, LicenceAloneIsAnEmptyAnswer)
{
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
    const std::string partialBytes = partial.SerializePartialAsString();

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
        parsed.licenseAgreementId = 77;
        EXPECT_EQ(parseVersions(c.bytes.data(), c.bytes.size(), parsed), PARSE_VERSIONS_MALFORMED)
                << c.what;
        EXPECT_EQ(parsed.licenseAgreementId, 77) << c.what;
        EXPECT_TRUE(parsed.channelNames.empty()) << c.what;
    }

    ParsedVersions parsed;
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
        m_savedUrl = qgetenv("QC3_VERSION_URL");
        qputenv("QC3_VERSION_URL", (m_server.baseUrl() + "/qc3-client").toUtf8());
    }

    void TearDown() override
    {
        if (m_savedUrl.isNull())
            qunsetenv("QC3_VERSION_URL");
        else
            qputenv("QC3_VERSION_URL", m_savedUrl);
    }

    // Runs one query and returns the table it delivered.
    UpdateVersions query()
    {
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
    const quint16 port = m_server.port();
    m_server.stop();
    qputenv("QC3_VERSION_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port) + "/qc3-client");
    EXPECT_TRUE(query().isEmpty());
}

} // namespace
