/*
 * Reads and checks detached Ed25519 signatures with libsodium. readFile loads a signature file and
 * parse accepts exactly Size bytes. check tries each key of the right length and returns Valid at
 * the first match. checkFile chains the two, and describe turns any Status into the text used in
 * messages. startLibrary runs sodium_init once before the first verification.
 */
#include "ed25519signature.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

// These asserts tie the class constants to libsodium's sizes, so a mismatch stops the build
// instead of a read going past a buffer.
static_assert(Ed25519Signature::Size == crypto_sign_BYTES, "detached signature size");
static_assert(Ed25519Signature::PublicKeySize == crypto_sign_PUBLICKEYBYTES, "public key size");

bool Ed25519Signature::startLibrary()
{
    // sodium_init() may be called again, but once is enough: a function-local
    // static is initialised exactly once even when threads arrive together.
    static const bool started = sodium_init() >= 0;
    return started;
}

Ed25519Signature::Status Ed25519Signature::parse(const QByteArray& fileBytes,
                                                 QByteArray* signature)
{
    if (!signature)
        return Status::Unreadable;
    // Any other length is WrongSize: 63 or 65 bytes fail for a 64-byte signature.
    if (fileBytes.size() != Size)
        return Status::WrongSize;
    *signature = fileBytes;
    return Status::Valid;
}

Ed25519Signature::Status Ed25519Signature::readFile(const QString& path, QByteArray* signature)
{
    if (!signature || path.isEmpty())
        return Status::Unreadable;
    const QFileInfo info(path);
    // A path that does not exist is Missing; one that exists but is a directory or cannot be
    // opened is Unreadable.
    if (!info.exists())
        return Status::Missing;
    if (!info.isFile())
        return Status::Unreadable;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Status::Unreadable;
    // One byte more than a signature tells a longer file from a valid one.
    QByteArray bytes(Size + 1, '\0');
    const qint64 got = file.read(bytes.data(), bytes.size());
    if (got < 0)
        return Status::Unreadable;
    // The buffer is cut to what was read, so parse sees the true length: a 10-byte file becomes 10
    // bytes and is WrongSize.
    bytes.truncate(int(got));
    return parse(bytes, signature);
}

Ed25519Signature::Status Ed25519Signature::check(const QByteArray& data,
                                                 const QByteArray& signature,
                                                 const QList<QByteArray>& keys)
{
    // The length is checked before the library is started, so a malformed signature is reported
    // even without libsodium.
    if (signature.size() != Size)
        return Status::WrongSize;
    if (!startLibrary())
        return Status::NoLibrary;
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.constData());
    // libsodium reads no byte of an empty message, but wants a pointer.
    static const unsigned char nothing = 0;
    const auto* message =
        data.isEmpty() ? &nothing : reinterpret_cast<const unsigned char*>(data.constData());
    const auto length = static_cast<unsigned long long>(data.size());
    bool anyKey = false;
    for (const QByteArray& key : keys) {
        // Keys of another length are skipped without notice. anyKey records whether at least one
        // key was tried, so a list holding only malformed keys gives NoKeys rather than
        // NotTrusted.
        if (key.size() != PublicKeySize)
            continue;
        anyKey = true;
        if (crypto_sign_verify_detached(
                sig, message, length, reinterpret_cast<const unsigned char*>(key.constData())) == 0)
            return Status::Valid;
    }
    return anyKey ? Status::NotTrusted : Status::NoKeys;
}

Ed25519Signature::Status Ed25519Signature::checkFile(const QByteArray& data, const QString& path,
                                                     const QList<QByteArray>& keys)
{
    QByteArray signature;
    const Status read = readFile(path, &signature);
    // Missing, Unreadable and WrongSize are returned as they are, without any verification.
    if (read != Status::Valid)
        return read;
    return check(data, signature, keys);
}

QString Ed25519Signature::describe(Status status)
{
    switch (status) {
    case Status::Valid:
        return QStringLiteral("is valid");
    case Status::Missing:
        return QStringLiteral("is missing");
    case Status::Unreadable:
        return QStringLiteral("cannot be read");
    case Status::WrongSize:
        return QStringLiteral("is not exactly %1 bytes long").arg(Size);
    case Status::NotTrusted:
        return QStringLiteral("was made by none of the trusted keys, or over other bytes");
    case Status::NoKeys:
        return QStringLiteral("cannot be checked: no trusted key");
    case Status::NoLibrary:
        return QStringLiteral("cannot be checked: libsodium did not start");
    }
    // Reached only for a value outside the enumeration, such as one cast from a plain integer.
    return QStringLiteral("cannot be checked");
}
