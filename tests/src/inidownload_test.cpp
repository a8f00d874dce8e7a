// The product ini step against the test HTTP server: fresh downloads, files
// left by an earlier run, signatures that do not verify, failed downloads.
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "fileserver.h"
#include "inidownloadtaskspecification.h"
#include "peakmemory.h"
#include "settingschange.h"
#include "signaturecheck.h"
#include "testhttpserver.h"
#include "testtasks.h"
#include "verifykey.h"

#include <qcpatch/lzma_container.h>

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

const int Version = 42;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class IniDownloadTest : public ::testing::Test
{
public:
    static void SetUpTestSuite() { cryptoInit(); }

    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(server.start());
        changeSettings(&config, [this](ConfigurationSettings& s) {
            s.downloadBaseUrl = server.baseUrl() + QStringLiteral("/files/");
            s.clientUpdate = 1;
            s.versionNr = Version;
            s.tempDir = tmp.path();
        });

        const QByteArray pem = readFile(QStringLiteral(QC3_TEST_DATA_DIR) +
                                        "/../../keys/dev-signing-key.pem");
        QByteArray base64;
        for (const QByteArray& line : pem.split('\n')) {
            if (!line.startsWith("-----"))
                base64 += line.trimmed();
        }
        const QByteArray der = QByteArray::fromBase64(base64);
        ASSERT_NO_THROW(rsaImportKey(reinterpret_cast<const unsigned char*>(der.constData()),
                                     der.size(), &key));
        const std::string publicDer = rsaExportKey(&key, true);
        if (publicDer != std::string(reinterpret_cast<const char*>(VERIFY_KEY), VERIFY_KEY_LENGTH))
            GTEST_SKIP() << "this build does not trust the development key";
    }
    void TearDown() override { rsa_free(&key); }

    QByteArray sign(const QByteArray& data)
    {
        const std::string sig =
            rsaSign(&key, reinterpret_cast<const unsigned char*>(data.constData()), data.size());
        return QByteArray(sig.data(), int(sig.size()));
    }
    static QByteArray pack(const QByteArray& content)
    {
        qcpatch::ByteSink sink;
        EXPECT_TRUE(qcpatch::PackLzmaBuffer(reinterpret_cast<const uint8_t*>(content.constData()),
                                            size_t(content.size()), false, &sink));
        return QByteArray(reinterpret_cast<const char*>(sink.Data()), int(sink.Length()));
    }

    QString iniName() const { return FileServer::productIniName(config.clientUpdate()); }
    QString local(const QString& suffix) const { return tmp.filePath(iniName() + suffix); }
    QString served(const QString& suffix) const
    {
        return QStringLiteral("/files/%1/%2%3").arg(Version).arg(iniName(), suffix);
    }
    void serve(const QByteArray& ini, const QByteArray& signature)
    {
        server.setResponse(served("._lzma2_"), 200, pack(ini));
        server.setResponse(served(".sig"), 200, signature);
    }
    void leave(const QString& suffix, const QByteArray& content)
    {
        QFile file(local(suffix));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    int requests(const QString& suffix) const { return server.requestsFor(served(suffix)).size(); }

    struct Outcome
    {
        int state;
        QStringList messages;
        qreal lastProgress;
        QList<qreal> firstWeights; // subtask weights of the first attempt
    };
    Outcome run(int timeoutMs = 30000)
    {
        IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.5);
        Outcome outcome{TASK_IDLE, {}, -1.0, {}};
        QObject::connect(&task, &TaskSpecification::message,
                         [&](const QString& text) { outcome.messages << text; });
        QObject::connect(&task, &TaskSpecification::updateProgress,
                         [&](qreal p) { outcome.lastProgress = p; });
        task.execute();
        for (const TaskSpecification* subtask : task.getSubtasks())
            outcome.firstWeights << subtask->weight;
        if (task.state == TASK_RUNNING) {
            QEventLoop loop;
            QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
            QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
            QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        outcome.state = task.state;
        return outcome;
    }

    QTemporaryDir tmp;
    TestHttpServer server;
    QNetworkAccessManager manager;
    Configuration config;
    rsa_key key;
};

const QByteArray kIni = "[main]\nfile=abc::3\n";

TEST_F(IniDownloadTest, WhatTheFirstAttemptFetchesDependsOnTheFilesLeftBefore)
{
    struct Case
    {
        const char* name;
        bool leaveIni;
        bool leaveSig;
        int containerRequests;
        int sigRequests;
        QList<qreal> weights;
    };
    const Case cases[] = {
        {"nothing left", false, false, 1, 1, {0.3333, 1.0, 0.3333, 1.0 - 2 * 0.3333}},
        {"ini and signature left", true, true, 0, 0, {1.0}},
        {"only the signature left", false, true, 1, 0, {0.3333, 1.0, 1.0 - 0.3333}},
        {"only the ini left", true, false, 0, 1, {0.3333, 1.0 - 0.3333}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "._lzma2_", ".sig"})
            QFile::remove(local(suffix));
        server.clearRequests();
        serve(kIni, sign(kIni));
        if (c.leaveIni)
            leave("", kIni);
        if (c.leaveSig)
            leave(".sig", sign(kIni));

        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FINISHED);
        EXPECT_EQ(outcome.messages.value(0), "Download / check product ini");
        EXPECT_TRUE(outcome.messages.filter("Could not").isEmpty());
        EXPECT_DOUBLE_EQ(outcome.lastProgress, 0.5);
        ASSERT_EQ(outcome.firstWeights.size(), c.weights.size());
        for (int i = 0; i < c.weights.size(); ++i)
            EXPECT_NEAR(outcome.firstWeights[i], c.weights[i], 1e-9) << i;
        EXPECT_EQ(requests("._lzma2_"), c.containerRequests);
        EXPECT_EQ(requests(".sig"), c.sigRequests);
        EXPECT_EQ(readFile(local("")), kIni);
    }
}

TEST_F(IniDownloadTest, SignatureThatDoesNotVerifyLeadsToFreshDownloads)
{
    // An earlier run left an ini whose signature belongs to other content.
    leave("", "[main]\nfile=old::3\n");
    leave(".sig", sign("something else"));
    serve(kIni, sign(kIni));

    const Outcome outcome = run();
    EXPECT_EQ(outcome.state, TASK_FINISHED);
    EXPECT_EQ(outcome.firstWeights, QList<qreal>{1.0}) << "the first attempt trusts the files";
    EXPECT_EQ(outcome.messages.filter("Signature check failed for"),
              QStringList{QStringLiteral("Signature check failed for %1").arg(local(""))});
    EXPECT_EQ(outcome.messages.filter("Could not verify"),
              QStringList{"Could not verify the product ini file. Retrying"});
    EXPECT_EQ(requests("._lzma2_"), 1);
    EXPECT_EQ(requests(".sig"), 1);
    EXPECT_EQ(readFile(local("")), kIni);
}

TEST_F(IniDownloadTest, ServerThatNeverSendsAValidSignatureEndsTheStep)
{
    serve(kIni, sign("other content"));
    const Outcome outcome = run(120000);
    EXPECT_EQ(outcome.state, TASK_FAILED);
    EXPECT_EQ(outcome.messages.last(), "Could not verify the product ini file. Aborting");
    // Every failed verification but the last one was followed by fresh downloads.
    EXPECT_EQ(requests("._lzma2_"), IniDownloadTaskSpecification::MaxVerifyFailures + 1);
}

TEST_F(IniDownloadTest, FailedDownloadOrUnpackFailsTheStep)
{
    struct Case
    {
        const char* name;
        int containerStatus;
        QByteArray containerBody;
        QString lastMessage;
    };
    const Case cases[] = {
        {"container missing on the server", 404, "",
         QStringLiteral("Unable to download %1").arg(FileServer::productIniContainerName(1))},
        {"container corrupt", 200, "not a container",
         QStringLiteral("Could not unpack '%1' to '%2': the container does not unpack to a text "
                        "of at most %3 bytes: not lzma file")
             .arg(local("._lzma2_"), local(""))
             .arg(IniDownloadTaskSpecification::MaxTextSize)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(kIni, sign(kIni));
        server.setResponse(served("._lzma2_"), c.containerStatus, c.containerBody);
        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages.last(), c.lastMessage)
            << outcome.messages.join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(local("")));
    }
}

// A hostile file server offers far more than a product ini, its container or
// its signature can be: each download is cut off at its cap as it streams,
// nothing is unpacked or kept, and the step fails.
TEST_F(IniDownloadTest, OversizedFilesAreCutOffAsTheyStream)
{
    const qint64 gigabyte = qint64(1) << 30;
    TestHttpServer::Response announced;
    announced.generatedBodySize = gigabyte;
    TestHttpServer::Response endless = announced;
    endless.sendContentLength = false;
    TestHttpServer::Response longSignature;
    longSignature.body = sign(kIni) + "x";

    const QString container = FileServer::productIniContainerName(1);
    const QString signature = FileServer::productIniSignatureName(1);
    struct Case
    {
        const char* name;
        QString suffix;
        TestHttpServer::Response response;
        QString refused;
    };
    const Case cases[] = {
        {"container of a gigabyte announced", "._lzma2_", announced, container},
        {"container without end", "._lzma2_", endless, container},
        {"signature of a gigabyte announced", ".sig", announced, signature},
        {"signature without end", ".sig", endless, signature},
        {"signature one byte too long", ".sig", longSignature, signature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "._lzma2_", ".sig"})
            QFile::remove(local(suffix));
        server.clearRequests();
        serve(kIni, sign(kIni));
        server.setResponse(served(c.suffix), c.response);
        const qint64 sentBefore = server.bytesSent();
        const qint64 peakBefore = peakResidentBytes();

        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages.last(), QStringLiteral("Unable to download %1").arg(c.refused));
        EXPECT_EQ(requests(c.suffix), 1) << "a refused size is not asked for again";
        EXPECT_FALSE(QFile::exists(local(c.suffix)));
        if (c.suffix == "._lzma2_") {
            EXPECT_FALSE(QFile::exists(local("")));
        }
        printAttackCost(c.name, server.bytesSent() - sentBefore,
                        peakResidentBytes() - peakBefore);
        EXPECT_LT(server.bytesSent() - sentBefore, 64 << 20);
        EXPECT_LT(peakResidentBytes() - peakBefore, 64 << 20);
    }
}

// Containers that would unpack to more than an ini may hold are refused
// before the engine allocates their text: a real one a line over the cap, and
// a small one that declares 4 GiB.
TEST_F(IniDownloadTest, ContainerBeyondTheTextCapIsNotUnpacked)
{
    const QByteArray line = "[files]\nlong/path/of/a/file=" + QByteArray(128, 'a') + "::1\n";
    const QByteArray tooLong = line.repeated(int(IniDownloadTaskSpecification::MaxTextSize /
                                                 line.size()) + 1);
    // Magic, crc 0, plain, then a blob: dictionary property, declared size
    // 2^32 - 1, and a few bytes of stream.
    const QByteArray huge = QByteArray::fromHex("e9aea83f0001" "18" "ffffffff0f") +
                            QByteArray(64, '\x5d');
    const QString refused =
        QStringLiteral("the container does not unpack to a text of at most %1 bytes")
            .arg(IniDownloadTaskSpecification::MaxTextSize);
    struct Case
    {
        const char* name;
        QByteArray container;
        quint64 declared; // the text size the container claims
    };
    const Case cases[] = {
        {"text one line over the cap", pack(tooLong), quint64(tooLong.size())},
        {"4 GiB declared", huge, 0xffffffffu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(local(""));
        serve(kIni, sign(kIni));
        server.setResponse(served("._lzma2_"), 200, c.container);
        const qint64 peakBefore = peakResidentBytes();

        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_TRUE(outcome.messages.contains(
            QStringLiteral("Product ini %1: %2").arg(local("._lzma2_"), refused)))
            << outcome.messages.join('\n').toStdString();
        // The engine's reason follows, refusing the declared size.
        EXPECT_EQ(outcome.messages.last(),
                  QStringLiteral("Could not unpack '%1' to '%2': %3: could not decompress file: "
                                 "LZMA2 unpack size of %4 bytes exceeds the limit of %5 bytes")
                      .arg(local("._lzma2_"), local(""), refused)
                      .arg(c.declared)
                      .arg(IniDownloadTaskSpecification::MaxTextSize))
            << outcome.messages.join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(local("")));
        printAttackCost(c.name, c.container.size(), peakResidentBytes() - peakBefore);
        EXPECT_LT(peakResidentBytes() - peakBefore, 8 << 20);
    }
}

// A signature of another length than the key's is never accepted; too short
// a one fails every verification, and the step gives up after a few.
TEST_F(IniDownloadTest, ShortSignatureIsRefusedAfterAFewAttempts)
{
    server.setResponse(served("._lzma2_"), 200, pack(kIni));
    server.setResponse(served(".sig"), 200, sign(kIni).left(127));
    const Outcome outcome = run();
    EXPECT_EQ(outcome.state, TASK_FAILED);
    EXPECT_EQ(outcome.messages.last(), "Could not verify the product ini file. Aborting");
    EXPECT_EQ(requests(".sig"), IniDownloadTaskSpecification::MaxVerifyFailures + 1);
}

} // namespace
