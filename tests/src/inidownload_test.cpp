// The product ini step against the test HTTP server: fresh downloads, files
// left by an earlier run, signatures that do not verify, failed downloads.
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "ed25519signer.h"
#include "fileserver.h"
#include "inidownloadtaskspecification.h"
#include "peakmemory.h"
#include "productini.h"
#include "releasesignature.h"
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

    // Order matters here: the server must be running before its baseUrl goes into the settings.
    // The keys are checked last, and a build whose embedded verify keys differ from the
    // development keys skips the test, since no signature made here could verify in it.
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

        // The PEM file is turned into DER by hand. Lines starting with "-----" are dropped, the
        // rest are trimmed and concatenated, and the result is base64-decoded.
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
        // The exported public half must be byte for byte equal to the first VERIFY_KEY_LENGTH
        // bytes of VERIFY_KEY.
        const std::string publicDer = rsaExportKey(&key, true);
        if (publicDer != std::string(reinterpret_cast<const char*>(VERIFY_KEY), VERIFY_KEY_LENGTH))
            GTEST_SKIP() << "this build does not trust the development key";
        // The Ed25519 seed gets the same treatment: its public key must be one of
        // ReleaseSignature::ed25519Keys(), or the test is skipped.
        ASSERT_TRUE(Ed25519Signer::parseSeedFile(
            readFile(QStringLiteral(QC3_TEST_DATA_DIR) + "/../../keys/dev-ed25519-signing-key"),
            &ed25519Seed));
        QByteArray ed25519Public;
        ASSERT_TRUE(Ed25519Signer::publicKeyOf(ed25519Seed, &ed25519Public));
        if (!ReleaseSignature::ed25519Keys().contains(ed25519Public))
            GTEST_SKIP() << "this build does not trust the development Ed25519 key";
    }
    void TearDown() override { rsa_free(&key); }

    // Returns the raw RSA signature over exactly these bytes, in the form the server sends as the
    // .sig file.
    QByteArray sign(const QByteArray& data)
    {
        const std::string sig =
            rsaSign(&key, reinterpret_cast<const unsigned char*>(data.constData()), data.size());
        return QByteArray(sig.data(), int(sig.size()));
    }
    // An empty seed means the fixture's own seed. A signing failure is recorded through EXPECT,
    // but the possibly empty signature is still returned, so the caller keeps running.
    QByteArray signEd25519(const QByteArray& data, const QByteArray& seed = QByteArray())
    {
        QByteArray sig;
        EXPECT_TRUE(Ed25519Signer::sign(data, seed.isEmpty() ? ed25519Seed : seed, &sig));
        return sig;
    }
    // Produces the ._lzma2_ container the server hands out, packed with the flag false. A packing
    // failure is recorded and whatever the sink holds is returned.
    static QByteArray pack(const QByteArray& content)
    {
        qcpatch::ByteSink sink;
        EXPECT_TRUE(qcpatch::PackLzmaBuffer(reinterpret_cast<const uint8_t*>(content.constData()),
                                            size_t(content.size()), false, &sink));
        return QByteArray(reinterpret_cast<const char*>(sink.Data()), int(sink.Length()));
    }

    // The name depends on clientUpdate, which SetUp sets to 1. That is why later tests call the
    // FileServer name helpers with 1.
    QString iniName() const { return FileServer::productIniName(config.clientUpdate()); }
    // Path in the temporary directory where the task keeps a file of that name; the suffix "" is
    // the unpacked ini itself.
    QString local(const QString& suffix) const { return tmp.filePath(iniName() + suffix); }
    QString served(const QString& suffix) const
    {
        // For example, served(".sig") is /files/42/<ini name>.sig, which is downloadBaseUrl
        // followed by the version directory.
        return QStringLiteral("/files/%1/%2%3").arg(Version).arg(iniName(), suffix);
    }
    // The ini, the RSA signature given and the ini's Ed25519 signature.
    void serve(const QByteArray& ini, const QByteArray& signature)
    {
        // The container carries the packed ini, while the Ed25519 signature is always made over
        // the unpacked ini. A test that passes a bad RSA signature therefore keeps a valid Ed25519
        // one, and tests needing a bad Ed25519 signature override that response afterwards.
        server.setResponse(served("._lzma2_"), 200, pack(ini));
        server.setResponse(served(".sig"), 200, signature);
        server.setResponse(served(".ed25519"), 200, signEd25519(ini));
    }
    void removeLocalFiles()
    {
        // Cases in one test share the temporary directory, so each case first removes whatever the
        // previous case left or downloaded.
        for (const char* suffix : {"", "._lzma2_", ".sig", ".ed25519"})
            QFile::remove(local(suffix));
    }
    void leave(const QString& suffix, const QByteArray& content)
    {
        // Writes a file as an earlier run would have left it; the data is flushed when the QFile
        // goes out of scope.
        QFile file(local(suffix));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Counts the requests the server recorded for that path since the last clearRequests.
    int requests(const QString& suffix) const { return server.requestsFor(served(suffix)).size(); }

    struct Outcome
    {
        int state;
        QStringList messages;
        qreal lastProgress;
        QList<qreal> firstWeights; // subtask weights of the first attempt
    };
    // A fresh task is built per call with the fixture's manager and configuration. After a
    // successful run, the tests expect the last reported progress to equal the 0.5 passed here.
    Outcome run(int timeoutMs = 30000)
    {
        IniDownloadTaskSpecification task(&manager, &config, nullptr, 0.5);
        Outcome outcome{TASK_IDLE, {}, -1.0, {}};
        QObject::connect(&task, &TaskSpecification::message,
                         [&](const QString& text) { outcome.messages << text; });
        QObject::connect(&task, &TaskSpecification::updateProgress,
                         [&](qreal p) { outcome.lastProgress = p; });
        task.execute();
        // The weights are read right after execute and before the event loop runs, so retries
        // cannot change what was recorded.
        for (const TaskSpecification* subtask : task.getSubtasks())
            outcome.firstWeights << subtask->weight;
        // A task that already finished or failed inside execute skips the loop. Otherwise the loop
        // ends on finished, canceled or the timeout, whichever comes first. After a timeout the
        // state is taken as it stands, which then fails the state expectations.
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
    QByteArray ed25519Seed;
};

// Every case serves this ini. Reading it back from local("") shows whether the step ended with the
// served content.
const QByteArray kIni = "[main]\nfile=abc::3\n";

// Builds the expected message list when one message is said once per attempt.
QStringList repeated(const QString& line, int times)
{
    QStringList lines;
    for (int i = 0; i < times; ++i)
        lines << line;
    return lines;
}

TEST_F(IniDownloadTest, WhatTheFirstAttemptFetchesDependsOnTheFilesLeftBefore)
{
    struct Case
    {
        const char* name;
        bool leaveIni;
        bool leaveSig;
        bool leaveEd25519;
        int containerRequests;
        int sigRequests;
        int ed25519Requests;
        QList<qreal> weights;
    };
    // Each file fetched adds an entry of 0.3333, and the final entry takes the rest so these sum
    // to 1. With nothing left: three downloads, then 1 - 0.9999 = 0.0001. With only the ini left:
    // two downloads, then 0.3334. A 1.0 entry appears only when the container is fetched. When
    // everything is left, a single subtask weighs 1.0.
    const Case cases[] = {
        {"nothing left", false, false, false, 1, 1, 1,
         {0.3333, 1.0, 0.3333, 0.3333, 1.0 - 3 * 0.3333}},
        {"ini and both signatures left", true, true, true, 0, 0, 0, {1.0}},
        {"only the signatures left", false, true, true, 1, 0, 0, {0.3333, 1.0, 1.0 - 0.3333}},
        {"only the ini left", true, false, false, 0, 1, 1, {0.3333, 0.3333, 1.0 - 2 * 0.3333}},
        {"ini and RSA signature left", true, true, false, 0, 0, 1, {0.3333, 1.0 - 0.3333}},
        {"ini and Ed25519 signature left", true, false, true, 0, 1, 0, {0.3333, 1.0 - 0.3333}},
    };
    // Files, request counts and responses are all reset, so the request counts below belong to
    // this case alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeLocalFiles();
        server.clearRequests();
        serve(kIni, sign(kIni));
        // Left files are valid for kIni. With all three left, no request is made and local("")
        // still reads kIni.
        if (c.leaveIni)
            leave("", kIni);
        if (c.leaveSig)
            leave(".sig", sign(kIni));
        if (c.leaveEd25519)
            leave(".ed25519", signEd25519(kIni));

        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FINISHED);
        EXPECT_EQ(outcome.messages.value(0), "Download / check product ini");
        // Any "Could not ..." message would mean a failed download or verification on the way,
        // even if the step finished.
        EXPECT_TRUE(outcome.messages.filter("Could not").isEmpty());
        EXPECT_DOUBLE_EQ(outcome.lastProgress, 0.5);
        ASSERT_EQ(outcome.firstWeights.size(), c.weights.size());
        for (int i = 0; i < c.weights.size(); ++i)
            EXPECT_NEAR(outcome.firstWeights[i], c.weights[i], 1e-9) << i;
        EXPECT_EQ(requests("._lzma2_"), c.containerRequests);
        EXPECT_EQ(requests(".sig"), c.sigRequests);
        EXPECT_EQ(requests(".ed25519"), c.ed25519Requests);
        EXPECT_EQ(readFile(local("")), kIni);
    }
}

// An earlier run left an ini with a signature that belongs to other content:
// the first attempt trusts the files, its check names the signature that
// fails, and the second attempt downloads all three files again.
TEST_F(IniDownloadTest, SignatureThatDoesNotVerifyLeadsToFreshDownloads)
{
    // The left ini differs from the served kIni, so local("") reading kIni at the end shows that
    // the second attempt downloaded it.
    const QByteArray oldIni = "[main]\nfile=old::3\n";
    struct Case
    {
        const char* name;
        QByteArray leftSig;
        QByteArray leftEd25519;
        QString said;
    };
    // Each case breaks one signature only. The other signature is valid for oldIni, so the broken
    // one is the only one named.
    const Case cases[] = {
        {"RSA signature of other content", sign("something else"), signEd25519(oldIni),
         QStringLiteral("The RSA signature %1 does not verify %2").arg(local(".sig"), local(""))},
        {"Ed25519 signature of other content", sign(oldIni), signEd25519("something else"),
         QStringLiteral("The Ed25519 signature %1 was made by none of the trusted keys, or over "
                        "other bytes")
             .arg(local(".ed25519"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeLocalFiles();
        server.clearRequests();
        leave("", oldIni);
        leave(".sig", c.leftSig);
        leave(".ed25519", c.leftEd25519);
        serve(kIni, sign(kIni));

        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FINISHED);
        // This is the same single weight as the case with all files left: at first nothing is
        // planned for download.
        EXPECT_EQ(outcome.firstWeights, QList<qreal>{1.0}) << "the first attempt trusts the files";
        // QStringList::filter is case-sensitive by default, so this picks only the lowercase
        // "signature" messages. The "Signature check failed" line is checked separately below.
        EXPECT_EQ(outcome.messages.filter("signature"), QStringList{c.said});
        EXPECT_EQ(outcome.messages.filter("Signature check failed for"),
                  QStringList{QStringLiteral("Signature check failed for %1").arg(local(""))});
        EXPECT_EQ(outcome.messages.filter("Could not verify"),
                  QStringList{"Could not verify the product ini file. Retrying"});
        // One request per file: the failed check on the left files leads to a single fresh
        // download of all three, and that download verifies.
        for (const char* suffix : {"._lzma2_", ".sig", ".ed25519"})
            EXPECT_EQ(requests(suffix), 1) << suffix;
        EXPECT_EQ(readFile(local("")), kIni);
    }
}

// Whichever signature the server never gets right, the step gives up after a
// few fresh attempts, each of which named it, and says that nothing changed.
TEST_F(IniDownloadTest, ServerThatNeverSendsAValidSignatureEndsTheStep)
{
    // A fresh seed unknown to the build. It shows that a signature over the right bytes by another
    // key gets the same message as one over other bytes.
    QByteArray otherSeed;
    ASSERT_TRUE(Ed25519Signer::makeSeed(&otherSeed));
    const QString edNotTrusted =
        QStringLiteral("The Ed25519 signature %1 was made by none of the trusted keys, or over "
                       "other bytes")
            .arg(local(".ed25519"));
    struct Case
    {
        const char* name;
        QString suffix;
        QByteArray served;
        QString said;
    };
    const Case cases[] = {
        {"RSA signature of other content", ".sig", sign("other content"),
         QStringLiteral("The RSA signature %1 does not verify %2").arg(local(".sig"), local(""))},
        {"Ed25519 signature of other content", ".ed25519", signEd25519("other content"),
         edNotTrusted},
        {"Ed25519 signature by another key", ".ed25519", signEd25519(kIni, otherSeed),
         edNotTrusted},
    };
    // No files are left in these cases, so every attempt downloads all three files and says the
    // message once. Both the message count and each request count equal this number.
    const int attempts = IniDownloadTaskSpecification::MaxVerifyFailures + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeLocalFiles();
        server.clearRequests();
        serve(kIni, sign(kIni));
        // Overrides one of the three responses installed by serve; the other two stay valid.
        server.setResponse(served(c.suffix), 200, c.served);
        // Several attempts, each with three downloads, can take longer than the default 30
        // seconds.
        const Outcome outcome = run(120000);
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages.last(),
                  "Could not verify the product ini file; nothing was changed. Aborting");
        EXPECT_EQ(outcome.messages.filter("signature"), repeated(c.said, attempts))
            << outcome.messages.join('\n').toStdString();
        // Every failed verification but the last one was followed by fresh downloads.
        for (const char* suffix : {"._lzma2_", ".sig", ".ed25519"})
            EXPECT_EQ(requests(suffix), attempts) << suffix;
    }
}

// A signature the server does not have: its download fails, and the step with
// it, saying which signature is missing and that nothing was changed.
TEST_F(IniDownloadTest, MissingSignatureFailsTheStepNamingIt)
{
    const struct {
        const char* name;
        QString suffix;
        QString scheme;
    } cases[] = {
        {"RSA signature", ".sig", "RSA"},
        {"Ed25519 signature", ".ed25519", "Ed25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeLocalFiles();
        server.clearRequests();
        serve(kIni, sign(kIni));
        // Only one signature is missing; the container and the other signature are still served.
        server.setResponse(served(c.suffix), 404, QByteArray());
        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FAILED);
        // The download message names the file without its directory.
        const QString name = iniName() + c.suffix;
        EXPECT_TRUE(outcome.messages.contains(QStringLiteral("Unable to download %1").arg(name)))
            << outcome.messages.join('\n').toStdString();
        EXPECT_EQ(outcome.messages.last(),
                  QStringLiteral("The product ini's %1 signature %2 could not be downloaded, so "
                                 "the ini is refused; nothing was changed")
                      .arg(c.scheme, name));
        EXPECT_TRUE(outcome.messages.filter("Signature check failed").isEmpty())
            << "no check runs without the signature";
        // A failed download leaves no local copy of that file.
        EXPECT_FALSE(QFile::exists(local(c.suffix)));
    }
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
    // This test neither removes files nor clears requests between cases. The first case's last
    // expectation checks that it leaves no local ini.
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
// its signatures can be: each download is cut off at its cap as it streams,
// nothing is unpacked or kept, and the step fails, naming a refused signature.
TEST_F(IniDownloadTest, OversizedFilesAreCutOffAsTheyStream)
{
    // announced sends a gigabyte with its length in the header; endless sends the same body
    // without Content-Length, so only the streaming cap can stop it. The long bodies exceed a real
    // signature by exactly one byte, which tests the cap at its edge.
    const qint64 gigabyte = qint64(1) << 30;
    TestHttpServer::Response announced;
    announced.generatedBodySize = gigabyte;
    TestHttpServer::Response endless = announced;
    endless.sendContentLength = false;
    TestHttpServer::Response longSignature;
    longSignature.body = sign(kIni) + "x";
    TestHttpServer::Response longEd25519;
    longEd25519.body = signEd25519(kIni) + "x";

    const QString container = FileServer::productIniContainerName(1);
    const QString signature = FileServer::productIniSignatureName(1);
    const QString ed25519 = FileServer::productIniEd25519SignatureName(1);
    struct Case
    {
        const char* name;
        QString suffix;
        TestHttpServer::Response response;
        QString refused;
        QString scheme;  // of a signature; empty for the container
    };
    const Case cases[] = {
        {"container of a gigabyte announced", "._lzma2_", announced, container, QString()},
        {"container without end", "._lzma2_", endless, container, QString()},
        {"signature of a gigabyte announced", ".sig", announced, signature, "RSA"},
        {"signature without end", ".sig", endless, signature, "RSA"},
        {"signature one byte too long", ".sig", longSignature, signature, "RSA"},
        {"Ed25519 signature of a gigabyte announced", ".ed25519", announced, ed25519, "Ed25519"},
        {"Ed25519 signature without end", ".ed25519", endless, ed25519, "Ed25519"},
        {"Ed25519 signature one byte too long", ".ed25519", longEd25519, ed25519, "Ed25519"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeLocalFiles();
        server.clearRequests();
        serve(kIni, sign(kIni));
        server.setResponse(served(c.suffix), c.response);
        const qint64 sentBefore = server.bytesSent();
        const qint64 peakBefore = peakResidentBytes();

        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FAILED);
        const QString unable = QStringLiteral("Unable to download %1").arg(c.refused);
        // For a signature, the download failure is followed by the refusal message. For the
        // container, the download failure is the last message.
        if (c.scheme.isEmpty()) {
            EXPECT_EQ(outcome.messages.last(), unable);
        } else {
            EXPECT_EQ(outcome.messages.value(outcome.messages.size() - 2), unable);
            EXPECT_EQ(outcome.messages.last(),
                      QStringLiteral("The product ini's %1 signature %2 could not be downloaded, "
                                     "so the ini is refused; nothing was changed")
                          .arg(c.scheme, c.refused));
        }
        EXPECT_EQ(requests(c.suffix), 1) << "a refused size is not asked for again";
        EXPECT_FALSE(QFile::exists(local(c.suffix)));
        if (c.suffix == "._lzma2_") {
            EXPECT_FALSE(QFile::exists(local("")));
        }
        // Prints the bytes the server sent and the growth in peak resident memory for this case.
        printAttackCost(c.name, server.bytesSent() - sentBefore,
                        peakResidentBytes() - peakBefore);
        // The transfer ends near the container's cap, far short of the gigabyte;
        // what the server wrote before it saw the close can reach tens of MiB
        // on the loopback device.
        EXPECT_LT(server.bytesSent() - sentBefore, ProductIni::MaxContainerSize + (128 << 20));
        // The memory bound of 64 << 20 bytes is only checked where peak memory can be measured.
        if (peakMemoryIsMeaningful()) {
            EXPECT_LT(peakResidentBytes() - peakBefore, 64 << 20);
        }
    }
}

// Containers that would unpack to more than an ini may hold are refused
// before the engine allocates their text: a real one a line over the cap, and
// a small one that declares 4 GiB.
TEST_F(IniDownloadTest, ContainerBeyondTheTextCapIsNotUnpacked)
{
    // Each line is 8 + 20 + 128 + 4 = 160 bytes. Repeating it MaxTextSize / 160 + 1 times exceeds
    // the cap by at most one line: a cap of 1000 would give 6 + 1 = 7 lines, 1120 bytes.
    const QByteArray line = "[files]\nlong/path/of/a/file=" + QByteArray(128, 'a') + "::1\n";
    const QByteArray tooLong = line.repeated(int(IniDownloadTaskSpecification::MaxTextSize /
                                                 line.size()) + 1);
    // Magic, crc 0, plain, then a blob: dictionary property, declared size
    // 2^32 - 1, and a few bytes of stream.
    const QByteArray huge = QByteArray::fromHex("e9aea83f0001" "18" "ffffffff0f") +
                            QByteArray(64, '\x5d');
    // This phrase appears both in the step's own message and inside the engine's reason that
    // follows.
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
        // Only the unpacked ini is removed; it is the one file the end of each case checks.
        QFile::remove(local(""));
        serve(kIni, sign(kIni));
        server.setResponse(served("._lzma2_"), 200, c.container);
        const qint64 peakBefore = peakResidentBytes();

        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FAILED);
        // The step's own refusal names the container. The assertion below checks the engine's
        // reason, which ends the messages.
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
        if (peakMemoryIsMeaningful()) {
            // 8 << 20 bytes is far below the 0xffffffff declared, so no buffer of the declared
            // size was allocated.
            EXPECT_LT(peakResidentBytes() - peakBefore, 8 << 20);
        }
    }
}

// The ini's container arrives before anything is verified: its executable
// form (encoded programs and a difference) is refused from the header, so
// none of it is parsed or assembled on unauthenticated bytes.
TEST_F(IniDownloadTest, ContainerInTheExecutableFormIsRefusedUnparsed)
{
    // A real executable gives PackLzmaBufferPreprocessed the input that form is made for; the test
    // needs /bin/true to exist.
    QFile program(QStringLiteral("/bin/true"));
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    const QByteArray executable = program.readAll();
    qcpatch::ByteSink preprocessed;
    ASSERT_TRUE(qcpatch::PackLzmaBufferPreprocessed(
        reinterpret_cast<const uint8_t*>(executable.constData()), size_t(executable.size()),
        &preprocessed));
    const QByteArray container(reinterpret_cast<const char*>(preprocessed.Data()),
                               int(preprocessed.Length()));
    // A sound container of that form, which the general unpacker takes.
    qcpatch::ByteSink unpacked;
    // Because the container unpacks here, the refusal below can only come from its form, not from
    // damage.
    ASSERT_TRUE(qcpatch::UnpackLzmaBuffer(preprocessed.Data(), size_t(preprocessed.Length()),
                                          &unpacked));

    serve(kIni, sign(kIni));
    server.setResponse(served("._lzma2_"), 200, container);
    const Outcome outcome = run();

    EXPECT_EQ(outcome.state, TASK_FAILED);
    // Only the end is compared, because the start of the message carries local paths.
    EXPECT_TRUE(outcome.messages.last().endsWith(
        QStringLiteral("only a plain container is accepted here")))
        << outcome.messages.join('\n').toStdString();
    EXPECT_FALSE(QFile::exists(local("")));
}

// A signature of another length than its scheme's is never accepted; too
// short a one fails every verification, and the step gives up after a few.
TEST_F(IniDownloadTest, ShortSignatureIsRefusedAfterAFewAttempts)
{
    const struct {
        const char* name;
        QString suffix;
        QByteArray served;
        QString said;
    } cases[] = {
        {"RSA signature of 127 bytes", ".sig", sign(kIni).left(127),
         QStringLiteral("The RSA signature %1 does not verify %2").arg(local(".sig"), local(""))},
        {"Ed25519 signature of 63 bytes", ".ed25519", signEd25519(kIni).left(63),
         QStringLiteral("The Ed25519 signature %1 is not exactly 64 bytes long")
             .arg(local(".ed25519"))},
    };
    const int attempts = IniDownloadTaskSpecification::MaxVerifyFailures + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeLocalFiles();
        server.clearRequests();
        serve(kIni, sign(kIni));
        server.setResponse(served(c.suffix), 200, c.served);
        const Outcome outcome = run();
        EXPECT_EQ(outcome.state, TASK_FAILED);
        EXPECT_EQ(outcome.messages.last(),
                  "Could not verify the product ini file; nothing was changed. Aborting");
        EXPECT_EQ(outcome.messages.filter("signature"), repeated(c.said, attempts));
        // The other two files are also fetched once per attempt, but only the broken signature's
        // count is checked here.
        EXPECT_EQ(requests(c.suffix), attempts);
    }
}

} // namespace
