// The ".ed25519" file comes from the file server before anything about it can
// be trusted: any bytes as a signature file must read without fault, the file
// reader must agree with the in-memory one, and nothing but the one signature
// made with the private key may pass the check. The same bytes also serve as
// signed data and as a trusted key, which must never let another signature pass.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include "ed25519signature.h"
#include "ed25519signer.h"

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A fixed pair and the signature of a fixed message, made once.
struct Signed
{
    QByteArray publicKey;
    QByteArray message;
    QByteArray signature;
};

const Signed& fixedSignature()
{
    static const Signed made = [] {
        Signed s;
        const QByteArray seed(Ed25519Signer::SeedSize, '\x2a');
        s.message = QByteArrayLiteral("product=client_linux_amd64\nversion=42\n[root]\n");
        check(Ed25519Signer::publicKeyOf(seed, &s.publicKey));
        check(Ed25519Signer::sign(s.message, seed, &s.signature));
        return s;
    }();
    return made;
}

void checkParsers(const QByteArray& input)
{
    // In memory where possible: rewriting a file on disk thousands of times a
    // second waits for the disk on every truncation.
    static QTemporaryDir* directory =
        QFileInfo(QStringLiteral("/dev/shm")).isWritable()
            ? new QTemporaryDir(QStringLiteral("/dev/shm/qc3-ed25519-XXXXXX"))
            : new QTemporaryDir();
    check(directory->isValid());
    const QString path = directory->filePath(QStringLiteral("product.ini.ed25519"));
    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        check(file.write(input) == input.size());
    }

    QByteArray parsed;
    const Ed25519Signature::Status fromBytes = Ed25519Signature::parse(input, &parsed);
    check(fromBytes == (input.size() == Ed25519Signature::Size
                            ? Ed25519Signature::Status::Valid
                            : Ed25519Signature::Status::WrongSize));
    QByteArray read;
    const Ed25519Signature::Status fromFile = Ed25519Signature::readFile(path, &read);
    check(fromFile == fromBytes);
    if (fromBytes == Ed25519Signature::Status::Valid)
        check(parsed == input && read == input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Signed& known = fixedSignature();
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    checkParsers(input);

    const QList<QByteArray> keys{QByteArray(3, 'k'), known.publicKey};
    // The input as a signature of the fixed message.
    const Ed25519Signature::Status asSignature = Ed25519Signature::check(known.message, input, keys);
    check((asSignature == Ed25519Signature::Status::Valid) == (input == known.signature));
    // The input as signed data under the fixed signature.
    const Ed25519Signature::Status asData = Ed25519Signature::check(input, known.signature, keys);
    check((asData == Ed25519Signature::Status::Valid) == (input == known.message));
    // Its first bytes as the only trusted key.
    const QByteArray key = input.left(Ed25519Signature::PublicKeySize);
    const Ed25519Signature::Status asKey =
        Ed25519Signature::check(known.message, known.signature, {key});
    if (key.size() < Ed25519Signature::PublicKeySize)
        check(asKey == Ed25519Signature::Status::NoKeys);
    else
        check((asKey == Ed25519Signature::Status::Valid) == (key == known.publicKey));
    return 0;
}
