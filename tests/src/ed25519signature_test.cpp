// The Ed25519 signature of release files: the scheme against known answers,
// the check against a list of trusted keys (a key being replaced by its
// successor), the reader of ".ed25519" files and the private key file form.
#include "ed25519signature.h"
#include "ed25519signer.h"
#include "releasesignature.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Status = Ed25519Signature::Status;

const QString kKeys = QStringLiteral(QC3_TEST_DATA_DIR "/../../keys/");

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const char* nameOf(Status status)
{
    switch (status) {
    case Status::Valid: return "Valid";
    case Status::Missing: return "Missing";
    case Status::Unreadable: return "Unreadable";
    case Status::WrongSize: return "WrongSize";
    case Status::NotTrusted: return "NotTrusted";
    case Status::NoKeys: return "NoKeys";
    case Status::NoLibrary: return "NoLibrary";
    }
    return "?";
}

// A pair made in the test from a new seed.
struct Pair
{
    QByteArray seed;
    QByteArray publicKey;
};

Pair newPair()
{
    Pair pair;
    EXPECT_TRUE(Ed25519Signer::makeSeed(&pair.seed));
    EXPECT_TRUE(Ed25519Signer::publicKeyOf(pair.seed, &pair.publicKey));
    return pair;
}

QByteArray signWith(const Pair& pair, const QByteArray& data)
{
    QByteArray signature;
    EXPECT_TRUE(Ed25519Signer::sign(data, pair.seed, &signature));
    return signature;
}

// Known answers of RFC 8032 (its first two Ed25519 vectors): the seed makes the
// public key, signing is deterministic, and the check takes the answer. A
// variant of the scheme (another hash, a prehashed message, a context) fails
// here although a round trip of its own would pass.
TEST(Ed25519SignatureTest, KnownAnswers)
{
    const struct {
        const char* name;
        QByteArray seed;
        QByteArray publicKey;
        QByteArray message;
        QByteArray signature;
    } cases[] = {
        {"empty message",
         QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
         QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
         QByteArray(),
         QByteArray::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                             "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
        {"one byte",
         QByteArray::fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
         QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
         QByteArray::fromHex("72"),
         QByteArray::fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                             "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray publicKey;
        ASSERT_TRUE(Ed25519Signer::publicKeyOf(c.seed, &publicKey));
        EXPECT_EQ(publicKey.toHex(), c.publicKey.toHex());
        QByteArray signature;
        ASSERT_TRUE(Ed25519Signer::sign(c.message, c.seed, &signature));
        EXPECT_EQ(signature.toHex(), c.signature.toHex());
        EXPECT_EQ(nameOf(Ed25519Signature::check(c.message, c.signature, {c.publicKey})),
                  nameOf(Status::Valid));
    }
}

// An updater that trusts a key and its successor takes releases signed by
// either, and nothing signed by a third key; keys of another length are passed
// over, and with none left nothing passes.
TEST(Ed25519SignatureTest, AnyTrustedKeyOfTheListSigns)
{
    const Pair a = newPair();
    const Pair b = newPair();
    const Pair c = newPair();
    const QByteArray shortKey = b.publicKey.left(31);
    const QByteArray data = "product=client_linux_amd64\nversion=42\n[root]\na._lzma2_=x\n";
    const struct {
        const char* name;
        const Pair& signer;
        QList<QByteArray> trusted;
        Status expected;
    } cases[] = {
        {"successor signs, both trusted", b, {a.publicKey, b.publicKey}, Status::Valid},
        {"old key signs, both trusted", a, {a.publicKey, b.publicKey}, Status::Valid},
        {"successor signs, only the old key trusted", b, {a.publicKey}, Status::NotTrusted},
        {"old key signs, only the successor trusted", a, {b.publicKey}, Status::NotTrusted},
        {"a third key signs", c, {a.publicKey, b.publicKey}, Status::NotTrusted},
        {"a key of 31 bytes before the signer's", b, {shortKey, b.publicKey}, Status::Valid},
        {"only a key of 31 bytes", b, {shortKey}, Status::NoKeys},
        {"no key", b, {}, Status::NoKeys},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(nameOf(Ed25519Signature::check(data, signWith(k.signer, data), k.trusted)),
                  nameOf(k.expected));
    }
}

TEST(Ed25519SignatureTest, OnlyTheSignedBytesAndAWholeSignaturePass)
{
    const Pair pair = newPair();
    const QByteArray data = "product=client_linux_amd64\nversion=42\n[root]\na._lzma2_=x\n";
    const QByteArray signature = signWith(pair, data);
    QByteArray flippedFirst = signature;
    flippedFirst[0] = char(flippedFirst[0] ^ 0x01);
    QByteArray flippedLast = signature;
    flippedLast[63] = char(flippedLast[63] ^ 0x80);
    QByteArray changedData = data;
    changedData[9] = char(changedData[9] ^ 0x20);
    const struct {
        const char* name;
        QByteArray data;
        QByteArray signature;
        Status expected;
    } cases[] = {
        {"signed bytes", data, signature, Status::Valid},
        {"empty data signed", QByteArray(), signWith(pair, QByteArray()), Status::Valid},
        {"one data byte changed", changedData, signature, Status::NotTrusted},
        {"data extended", data + "\n", signature, Status::NotTrusted},
        {"data cut short", data.chopped(1), signature, Status::NotTrusted},
        {"signature of other bytes", data, signWith(pair, "other bytes"), Status::NotTrusted},
        {"first signature bit flipped", data, flippedFirst, Status::NotTrusted},
        {"last signature bit flipped", data, flippedLast, Status::NotTrusted},
        {"signature of 63 bytes", data, signature.left(63), Status::WrongSize},
        {"signature of 65 bytes", data, signature + '\0', Status::WrongSize},
        {"no signature bytes", data, QByteArray(), Status::WrongSize},
        {"signature of zeros", data, QByteArray(64, '\0'), Status::NotTrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nameOf(Ed25519Signature::check(c.data, c.signature, {pair.publicKey})),
                  nameOf(c.expected));
    }
}

// The reader of a ".ed25519" file takes exactly 64 bytes; the check of a file
// refuses whatever the reader refuses before any key is tried.
TEST(Ed25519SignatureTest, SignatureFileIsExactly64Bytes)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const Pair pair = newPair();
    const QByteArray data = "signed ini\n";
    const QByteArray signature = signWith(pair, data);
    const struct {
        const char* name;
        bool exists;
        QByteArray content;
        Status read;
    } cases[] = {
        {"the signature", true, signature, Status::Valid},
        {"no file", false, QByteArray(), Status::Missing},
        {"empty file", true, QByteArray(), Status::WrongSize},
        {"63 bytes", true, signature.left(63), Status::WrongSize},
        {"65 bytes", true, signature + 'x', Status::WrongSize},
        {"the signature twice", true, signature + signature, Status::WrongSize},
        {"a mebibyte", true, QByteArray(1 << 20, 'x'), Status::WrongSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tmp.filePath(QStringLiteral("ini.ed25519"));
        QFile::remove(path);
        if (c.exists) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(c.content), c.content.size());
        }
        QByteArray read = "untouched";
        EXPECT_EQ(nameOf(Ed25519Signature::readFile(path, &read)), nameOf(c.read));
        EXPECT_EQ(read, c.read == Status::Valid ? c.content : QByteArray("untouched"));
        EXPECT_EQ(nameOf(Ed25519Signature::checkFile(data, path, {pair.publicKey})),
                  nameOf(c.read));
    }
    // A folder in the file's place is no signature.
    const QString folder = tmp.filePath(QStringLiteral("folder.ed25519"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QByteArray read;
    EXPECT_EQ(nameOf(Ed25519Signature::readFile(folder, &read)), nameOf(Status::Unreadable));
}

// The private key file: 64 hexadecimal digits of the seed, white space around
// them allowed, nothing else.
TEST(Ed25519SignatureTest, PrivateKeyFileHoldsTheSeedInHexadecimal)
{
    const QByteArray seed = QByteArray::fromHex(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const QByteArray hex = seed.toHex();
    EXPECT_EQ(Ed25519Signer::seedFileText(seed), hex + '\n');
    EXPECT_TRUE(Ed25519Signer::seedFileText(seed.left(31)).isEmpty());
    QByteArray inner = hex;
    inner[10] = ' ';
    QByteArray nonDigit = hex;
    nonDigit[0] = 'g';
    const struct {
        const char* name;
        QByteArray text;
        bool parses;
    } cases[] = {
        {"as written", hex + '\n', true},
        {"upper case", hex.toUpper(), true},
        {"line end and spaces around", "  " + hex + "\r\n", true},
        {"63 digits", hex.left(63), false},
        {"65 digits", hex + '0', false},
        {"a non-digit", nonDigit, false},
        {"a space inside", inner, false},
        {"the raw seed", seed, false},
        {"empty", QByteArray(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray parsed = "untouched";
        EXPECT_EQ(Ed25519Signer::parseSeedFile(c.text, &parsed), c.parses);
        EXPECT_EQ(parsed, c.parses ? seed : QByteArray("untouched"));
    }
}

// The development pair in keys/ belongs together: its seed makes the public
// key a "dev" build embeds.
TEST(Ed25519SignatureTest, DevelopmentKeysArePairs)
{
    QByteArray seed;
    ASSERT_TRUE(Ed25519Signer::parseSeedFile(readAll(kKeys + "dev-ed25519-signing-key"), &seed));
    QByteArray publicKey;
    ASSERT_TRUE(Ed25519Signer::publicKeyOf(seed, &publicKey));
    EXPECT_EQ(publicKey.toHex(), readAll(kKeys + "dev-ed25519-verify-key").toHex());
}

} // namespace
