#ifndef ED25519SIGNER_H
#define ED25519SIGNER_H

#include <QByteArray>

// The signing half of Ed25519Signature, for the publisher and for tests that
// publish: key pairs, the private key file and detached signatures.
//
// A private key is its 32-byte seed; its file holds the seed as 64
// hexadecimal digits and a line end, so that it survives being pasted into a
// secret store. The public key file holds the 32 raw bytes of the public key,
// the form the updater's build embeds (QC3_ED25519_KEYS).
class Ed25519Signer
{
public:
    static constexpr int SeedSize = 32;

    // A new seed from the system's random source.
    static bool makeSeed(QByteArray* seed);
    // The public key of the pair a seed makes.
    static bool publicKeyOf(const QByteArray& seed, QByteArray* publicKey);
    // The detached signature of data under the pair a seed makes.
    static bool sign(const QByteArray& data, const QByteArray& seed, QByteArray* signature);

    // The private key file's bytes for a seed; empty for a seed of another size.
    static QByteArray seedFileText(const QByteArray& seed);
    // The seed in a private key file's bytes: 64 hexadecimal digits, with
    // white space around them and nothing else.
    static bool parseSeedFile(const QByteArray& fileBytes, QByteArray* seed);
};

#endif // ED25519SIGNER_H
