// File verification: the RSA wrapper, the worker in digest and signature mode
// (both signatures), and how the task reports a failed check.
#include "checksignaturetaskspecification.h"
#include "ed25519signer.h"
#include "releasesignature.h"
#include "signaturecheck.h"
#include "testtasks.h"
#include "verifykey.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Views the string's bytes as the unsigned pointer the crypto wrappers take. The pointer is valid
// only while s lives unchanged, so callers pass named strings that outlive the call.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string readAll(const QString& path)
{
    QFile file(path);
    // An unreadable file yields empty content, not an error. A missing key file therefore surfaces
    // later, as the import in SetUp failing.
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    const QByteArray data = file.readAll();
    // Builds the string from pointer and size, so zero bytes in binary content such as signatures
    // are kept.
    return std::string(data.constData(), data.size());
}

// The DER inside a PEM file; enough for the development key.
std::string pemBody(const std::string& pem)
{
    QByteArray base64;
    // Each line not starting with five dashes is taken as base64. Trimming also drops a trailing
    // carriage return, so CRLF files decode too.
    for (const QByteArray& line : QByteArray::fromStdString(pem).split('\n')) {
        if (!line.startsWith("-----"))
            base64 += line.trimmed();
    }
    // Decodes once after joining, so base64 split across lines at any point still decodes as one
    // block.
    return QByteArray::fromBase64(base64).toStdString();
}

// A library error (for example a signature above the modulus) is a failed check.
bool verifies(rsa_key* key, const std::string& data, const std::string& sig)
{
    try {
        // Returns the wrapper's verdict as is when it does not throw. Tests that must see the
        // exception, such as the wrong-length one, call rsaVerify directly.
        return rsaVerify(key, bytes(data), data.size(), bytes(sig), sig.size());
    } catch (const crypt_exception&) {
        return false;
    }
}

// Each test gets a fresh temporary directory and the development RSA key, read from keys/ relative
// to the test data directory.
class CheckSignatureTest : public ::testing::Test
{
public:
    // Runs once, before the first test of the suite and so before any SetUp imports a key.
    static void SetUpTestSuite() { cryptoInit(); }

    void SetUp() override
    {
        // An ASSERT failing in SetUp stops the test before its body runs.
        ASSERT_TRUE(tmp.isValid());
        const std::string der = pemBody(readAll(QStringLiteral(QC3_TEST_DATA_DIR)
                                                + "/../../keys/dev-signing-key.pem"));
        // If the import throws, haveDevKey stays false, so TearDown never frees a key that was not
        // imported.
        ASSERT_NO_THROW(rsaImportKey(bytes(der), der.size(), &devKey));
        haveDevKey = true;
    }
    void TearDown() override
    {
        if (haveDevKey)
            rsa_free(&devKey);
    }

    // Whether the build embeds the development keys, whose private halves the
    // tests sign with.
    bool embedsDevKeys()
    {
        // The export writes the same form as VERIFY_KEY (the embedded-key test checks this), so a
        // byte comparison tells whether the embedded RSA key is the development one.
        const std::string publicDer = rsaExportKey(&devKey, true);
        if (publicDer != std::string(reinterpret_cast<const char*>(VERIFY_KEY), VERIFY_KEY_LENGTH))
            return false;
        QByteArray publicKey;
        // Both halves must match: the RSA key above, and the Ed25519 public key of the development
        // seed among the trusted keys. Otherwise the signature-mode tests skip, since signatures
        // made here would not be accepted.
        return Ed25519Signer::publicKeyOf(devEd25519Seed(), &publicKey) &&
               ReleaseSignature::ed25519Keys().contains(publicKey);
    }
    static QByteArray devEd25519Seed()
    {
        QByteArray seed;
        // The parse result is not checked. Callers only use the seed after embedsDevKeys has
        // derived a trusted public key from it.
        Ed25519Signer::parseSeedFile(QByteArray::fromStdString(readAll(
                                         QStringLiteral(QC3_TEST_DATA_DIR) +
                                         "/../../keys/dev-ed25519-signing-key")),
                                     &seed);
        return seed;
    }
    // The Ed25519 signature of content under the development key.
    static std::string devEd25519(const std::string& content)
    {
        QByteArray sig;
        // Re-reads the seed file on every call. The case table calls this once for each distinct
        // content it signs.
        Ed25519Signer::sign(QByteArray::fromStdString(content), devEd25519Seed(), &sig);
        return sig.toStdString();
    }

    QString at(const QString& name) const { return tmp.filePath(name); }
    void write(const QString& name, const std::string& content)
    {
        QFile file(at(name));
        // Truncate matters when a name is rewritten inside a loop. For example, file.ini goes from
        // the 13-byte extended content back to the 12-byte one without leftover bytes.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Writing by data and size keeps zero bytes, and an empty string leaves an empty file.
        file.write(content.data(), static_cast<qint64>(content.size()));
    }

    // Runs the worker directly and returns its verdict with its messages.
    static bool check(const QString& path, const QString& digest, QStringList* messages)
    {
        // The tests pass an empty digest for signature mode and a hex digest for digest mode.
        CheckSigFunc func(path, digest);
        // A lambda connected without a context object uses a direct connection. Every message
        // emitted during run() is therefore already in the list when it returns.
        QObject::connect(&func, &ASyncFunc::message,
                         [messages](const QString& text) { *messages << text; });
        // The worker runs synchronously on the caller's thread, and its return value is the
        // verdict.
        return func.run();
    }

    QTemporaryDir tmp;
    // Uninitialised until SetUp imports into it; haveDevKey records whether that happened.
    rsa_key devKey;
    bool haveDevKey = false;
};

TEST_F(CheckSignatureTest, EmbeddedKeyIsA1024BitPublicKey)
{
    rsa_key key;
    ASSERT_NO_THROW(rsaImportKey(VERIFY_KEY, VERIFY_KEY_LENGTH, &key));
    EXPECT_EQ(key.type, PK_PUBLIC);
    // The size is in bytes: 128 bytes is the 1024 bits the test name states.
    EXPECT_EQ(rsa_get_size(&key), 128);
    // The key form is PKCS#1 RSAPublicKey, which is also what the export writes.
    EXPECT_EQ(rsaExportKey(&key, true),
              std::string(reinterpret_cast<const char*>(VERIFY_KEY), VERIFY_KEY_LENGTH));
    // Freed by hand, because TearDown only frees devKey.
    rsa_free(&key);
}

TEST_F(CheckSignatureTest, MalformedKeysAreRefusedWithTheLibraryReason)
{
    const std::string good(reinterpret_cast<const char*>(VERIFY_KEY), VERIFY_KEY_LENGTH);
    // Three malformed inputs: the real key missing its last byte, 140 zero bytes, and a two-byte
    // DER SEQUENCE of length zero.
    for (const std::string& der : {good.substr(0, good.size() - 1), std::string(140, '\0'),
                                   std::string("\x30\x00", 2)}) {
        rsa_key key;
        try {
            rsaImportKey(bytes(der), der.size(), &key);
            // If the import unexpectedly succeeds, the key is freed before the failure is
            // recorded, so the loop does not leak.
            rsa_free(&key);
            ADD_FAILURE() << "imported a malformed key of " << der.size() << " bytes";
        } catch (const crypt_exception& e) {
            // rfind with start position 0 can only match at the beginning, so this is a
            // starts-with check. The library's reason follows the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("rsa_import: ", 0), 0u) << e.what();
        }
    }
}

TEST_F(CheckSignatureTest, SignaturesVerifyOnlyForTheSignedBytesAndTheSigningKey)
{
    const std::string data = "[bin]\nbin/app._lzma2_=00::1::00::1::bin/app\n";
    const std::string sig = rsaSign(&devKey, bytes(data), data.size());
    // The signature length is fixed by the key, whatever the data size.
    ASSERT_EQ(sig.size(), SIGNATURE_LENGTH);
    EXPECT_TRUE(verifies(&devKey, data, sig));

    // PSS is randomised: two signatures differ and both verify.
    const std::string again = rsaSign(&devKey, bytes(data), data.size());
    EXPECT_NE(again, sig);
    EXPECT_TRUE(verifies(&devKey, data, again));

    std::string changedData = data;
    // Byte 5 is the newline after "[bin]". Flipping its low bit turns 0x0A into 0x0B.
    changedData[5] ^= 0x01;
    EXPECT_FALSE(verifies(&devKey, changedData, sig));
    // Covers the first, a middle and the last byte. A set top bit in byte 0 can push the value
    // above the modulus, which verifies() turns from an exception into false.
    for (size_t at : {size_t(0), size_t(64), sig.size() - 1}) {
        std::string changedSig = sig;
        changedSig[at] ^= 0x80;
        EXPECT_FALSE(verifies(&devKey, data, changedSig)) << "byte " << at;
    }

    rsa_key other;
    // A key of the same size, so the length checks still pass and only the key differs.
    rsaMakeKey(SIGNATURE_KEY_BITS, &other);
    EXPECT_FALSE(verifies(&other, data, sig));
    rsa_free(&other);
}

TEST_F(CheckSignatureTest, WrongLengthSignaturesThrowWithTheOperationName)
{
    const std::string data = "content";
    const std::string sig = rsaSign(&devKey, bytes(data), data.size());
    // One byte short, one byte long and empty. Each must throw rather than return false.
    for (const std::string& wrong : {sig.substr(1), sig + '\0', std::string()}) {
        try {
            rsaVerify(&devKey, bytes(data), data.size(), bytes(wrong), wrong.size());
            // Reaching this line means rsaVerify returned instead of throwing.
            ADD_FAILURE() << "no error for a signature of " << wrong.size() << " bytes";
        } catch (const crypt_exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("rsa_verify_hash: ", 0), 0u) << e.what();
        }
    }
}

// Both signatures must hold; the one that does not is named. The RSA one is
// checked first, so each RSA case carries a sound Ed25519 signature and each
// Ed25519 case a sound RSA one.
TEST_F(CheckSignatureTest, SignatureModeVerifiesBothSignaturesAgainstTheEmbeddedKeys)
{
    if (!embedsDevKeys())
        GTEST_SKIP() << "this build embeds other keys than the development keys of keys/";

    const std::string data = "product ini\n";
    const std::string sig = rsaSign(&devKey, bytes(data), data.size());
    std::string flippedSig = sig;
    // A single bit inside the signature, leaving its length intact.
    flippedSig[17] ^= 0x04;
    rsa_key other;
    rsaMakeKey(SIGNATURE_KEY_BITS, &other);
    // The signature string owns its bytes, so it stays usable after the key is freed just below.
    const std::string otherSig = rsaSign(&other, bytes(data), data.size());
    rsa_free(&other);
    const std::string ed = devEd25519(data);
    QByteArray otherSeed;
    // A seed other than the development one, so its signatures match none of the trusted Ed25519
    // keys.
    ASSERT_TRUE(Ed25519Signer::makeSeed(&otherSeed));
    QByteArray otherEd;
    ASSERT_TRUE(Ed25519Signer::sign(QByteArray::fromStdString(data), otherSeed, &otherEd));
    std::string flippedEd = ed;
    // One bit in byte 40, in the second half of the 64-byte signature.
    flippedEd[40] ^= 0x10;

    // Expected texts embed the full temporary paths, naming the signature file first and then the
    // content file.
    const QString rsaRefused = QStringLiteral("The RSA signature %1 does not verify %2")
                                   .arg(at("file.ini.sig"), at("file.ini"));
    const QString edPrefix = QStringLiteral("The Ed25519 signature %1 ").arg(at("file.ini.ed25519"));
    const QString edNotTrusted =
        edPrefix + "was made by none of the trusted keys, or over other bytes";
    const QString edWrongSize = edPrefix + "is not exactly 64 bytes long";
    struct Case {
        const char* what;
        std::string content;
        std::string sig;
        // Lets a case leave the RSA sidecar out entirely, which differs from an empty one.
        bool hasSig;  // no ".sig" file when false
        std::string ed25519;
        bool hasEd25519;  // no ".ed25519" file when false
        QString said;  // the one message, none when empty
    };
    const std::string empty;
    const Case cases[] = {
        {"signed content", data, sig, true, ed, true, QString()},
        {"empty file signed", empty, rsaSign(&devKey, bytes(empty), 0), true, devEd25519(empty),
         true, QString()},
        {"one content byte changed", "product inI\n", sig, true, devEd25519("product inI\n"),
         true, rsaRefused},
        {"content extended", data + " ", sig, true, devEd25519(data + " "), true, rsaRefused},
        {"one signature byte changed", data, flippedSig, true, ed, true, rsaRefused},
        {"signature one byte short", data, sig.substr(1), true, ed, true, rsaRefused},
        {"signature one byte long", data, sig + 'x', true, ed, true, rsaRefused},
        {"empty signature file", data, empty, true, ed, true, rsaRefused},
        {"signed with another key", data, otherSig, true, ed, true, rsaRefused},
        {"Ed25519 signature missing", data, sig, true, empty, false, edPrefix + "is missing"},
        {"Ed25519 signature of 63 bytes", data, sig, true, ed.substr(0, 63), true, edWrongSize},
        {"Ed25519 signature of 65 bytes", data, sig, true, ed + 'x', true, edWrongSize},
        {"Ed25519 signature empty", data, sig, true, empty, true, edWrongSize},
        {"Ed25519 signature by another key", data, sig, true, otherEd.toStdString(), true,
         edNotTrusted},
        {"Ed25519 signature of other bytes", data, sig, true, devEd25519("other bytes"), true,
         edNotTrusted},
        {"Ed25519 signature byte changed", data, sig, true, flippedEd, true, edNotTrusted},
        {"both refused: the RSA one is named", data, otherSig, true, otherEd.toStdString(), true,
         rsaRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("file.ini", c.content);
        // Removes both sidecars first, so a case lacking one cannot see the previous case's file.
        QFile::remove(at("file.ini.sig"));
        QFile::remove(at("file.ini.ed25519"));
        if (c.hasSig)
            write("file.ini.sig", c.sig);
        if (c.hasEd25519)
            write("file.ini.ed25519", c.ed25519);
        QStringList messages;
        // The check passes exactly when no message is expected. Comparing the whole list also
        // proves at most one message, and that it is the named one.
        EXPECT_EQ(check(at("file.ini"), QString(), &messages), c.said.isEmpty());
        EXPECT_EQ(messages, c.said.isEmpty() ? QStringList() : QStringList{c.said});
    }
}

// A signature made by another program with the same scheme: guards the RSA
// scheme parameters (hash, salt length, padding), which a round trip cannot.
// The Ed25519 signature beside it is the development key's, made here.
TEST_F(CheckSignatureTest, SignatureMadeElsewhereVerifies)
{
    if (!embedsDevKeys())
        GTEST_SKIP() << "this build embeds other keys than the development keys of keys/";
    const QString fixture = QStringLiteral(QC3_TEST_DATA_DIR) + "/signature/message.txt";
    // Copies into the temporary directory, so the Ed25519 sidecar is written beside the fixture
    // without touching the test data.
    ASSERT_TRUE(QFile::copy(fixture, at("message.txt")));
    ASSERT_TRUE(QFile::copy(fixture + ".sig", at("message.txt.sig")));
    // Signs the fixture's bytes as read, so only the RSA signature from the other program can make
    // this fail.
    write("message.txt.ed25519", devEd25519(readAll(fixture)));
    QStringList messages;
    EXPECT_TRUE(check(at("message.txt"), QString(), &messages));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
}

TEST_F(CheckSignatureTest, MissingFilesAreReportedByName)
{
    write("file.ini", "x");
    QStringList messages;
    // file.ini.ed25519 is absent too, yet only the missing .sig is reported. That missing file
    // ends the check before the Ed25519 sidecar is looked at.
    EXPECT_FALSE(check(at("file.ini"), QString(), &messages));
    EXPECT_EQ(messages, QStringList{QStringLiteral("Could not open file %1 for reading")
                                        .arg(at("file.ini.sig"))});

    messages.clear();
    // In digest mode, an absent content file is named in the message.
    EXPECT_FALSE(check(at("absent"), QStringLiteral("00"), &messages));
    EXPECT_EQ(messages,
              QStringList{QStringLiteral("Could not open file %1 for reading").arg(at("absent"))});

    // A directory opens but cannot be read as a file.
    QDir().mkpath(at("dir"));
    messages.clear();
    EXPECT_FALSE(check(at("dir"), QStringLiteral("00"), &messages));
    // Only the number of messages is checked, not their text.
    EXPECT_EQ(messages.size(), 1);
}

TEST_F(CheckSignatureTest, DigestModeComparesSha512IgnoringCase)
{
    const QString emptySha512 = QStringLiteral(
        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
        "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
    const QString abcSha512 = QStringLiteral(
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    struct Case {
        const char* what;
        std::string content;
        QString digest;
        bool pass;
    };
    const Case cases[] = {
        {"empty file", "", emptySha512, true},
        {"lower case", "abc", abcSha512, true},
        {"upper case", "abc", abcSha512.toUpper(), true},
        {"other content", "abd", abcSha512, false},
        {"digest cut short", "abc", abcSha512.left(127), false},
        {"digest of nothing for content", "abc", emptySha512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("f", c.content);
        QStringList messages;
        EXPECT_EQ(check(at("f"), c.digest, &messages), c.pass);
        // A mismatch brings no message from the worker; reporting it is the task's job, as the
        // next test shows.
        EXPECT_TRUE(messages.isEmpty());
    }
    // digestOf returns lower-case hex, since abcSha512 is written in lower case.
    EXPECT_EQ(CheckSigFunc::digestOf("abc"), abcSha512);
}

// The task: what a failed check reports, and whether it fails the task.
TEST_F(CheckSignatureTest, TaskReportsTheVerdictThenEndsByFailOnMismatch)
{
    write("f", "abc");
    // Digests come from digestOf, so the cases need no literal.
    const QString right = CheckSigFunc::digestOf("abc");
    const QString wrong = CheckSigFunc::digestOf("abd");
    struct Case {
        const char* what;
        QString digest;
        bool failOnMismatch;
        bool pass;
        int endState;
    };
    // With failOnMismatch false, a mismatch is still reported but the task finishes.
    const Case cases[] = {
        {"match", right, true, true, TASK_FINISHED},
        {"mismatch, reported only", wrong, false, false, TASK_FINISHED},
        {"mismatch, fatal", wrong, true, false, TASK_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckSignatureTaskSpecification task(at("f"), c.digest, c.failOnMismatch);
        // The verdict must come before the end signal that the owner reacts to.
        QStringList events;
        // Records signals in order. Emission order, not just count, is what the test checks.
        QObject::connect(&task, &TaskSpecification::message,
                         [&](const QString& text) { events << "message " + text; });
        QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                         [&](bool pass, CheckSignatureTaskSpecification* from) {
                             // Formatted the same way as the expected list below. The comparison
                             // therefore covers the pass flag and whether the sender is this task.
                             events << QStringLiteral("checkDone %1 %2")
                                           .arg(pass)
                                           .arg(from == &task ? "self" : "other");
                         });
        QObject::connect(&task, &TaskSpecification::finished,
                         [&](TaskSpecification*) { events << "finished"; });
        QObject::connect(&task, &TaskSpecification::canceled,
                         [&](TaskSpecification*) { events << "canceled"; });
        task.execute();
        waitForEnd(task);

        QStringList expected;
        // The failure message is expected only on a mismatch, and before checkDone.
        if (!c.pass)
            expected << "message Signature check failed for " + at("f");
        expected << QStringLiteral("checkDone %1 self").arg(c.pass)
                 << (c.endState == TASK_FINISHED ? "finished" : "canceled");
        EXPECT_EQ(events, expected);
        EXPECT_EQ(task.getState(), c.endState);
    }
}

} // namespace
