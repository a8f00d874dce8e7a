#ifndef ED25519SIGNATURE_H
#define ED25519SIGNATURE_H

#include <QByteArray>
#include <QList>
#include <QString>

// The Ed25519 signature beside a signed release file (its ".ed25519"
// companion: the 64 raw bytes of a detached signature over the whole file),
// checked with libsodium against a list of trusted public keys. The list
// holds more than one key while a key is being replaced: updaters that trust
// the old key and its successor ship before releases signed by the successor.
class Ed25519Signature
{
public:
    // A detached signature and a public key, in bytes.
    static constexpr int Size = 64;
    static constexpr int PublicKeySize = 32;

    enum class Status {
        Valid,
        Missing,       // no signature file
        Unreadable,    // a file that cannot be read
        WrongSize,     // not exactly Size bytes
        NotTrusted,    // made by none of the keys, or over other bytes
        NoKeys,        // no key of PublicKeySize bytes to check with
        NoLibrary,     // libsodium could not start
    };

    // Starts libsodium, once per process whichever thread asks first; false
    // when it cannot start (no usable random source).
    static bool startLibrary();

    // The signature held in a signature file's bytes: exactly Size bytes.
    static Status parse(const QByteArray& fileBytes, QByteArray* signature);
    // Reads and parses the signature file at path. At most Size + 1 bytes are
    // read, so that a file of any length costs no more than a valid one.
    static Status readFile(const QString& path, QByteArray* signature);

    // Whether signature signs exactly data under one of keys. Keys of
    // another length than PublicKeySize are passed over.
    static Status check(const QByteArray& data, const QByteArray& signature,
                        const QList<QByteArray>& keys);
    // readFile() and check() in one.
    static Status checkFile(const QByteArray& data, const QString& path,
                            const QList<QByteArray>& keys);

    // What a status says of a signature file, to follow its name in a log
    // line ("... is missing").
    static QString describe(Status status);
};

#endif // ED25519SIGNATURE_H
