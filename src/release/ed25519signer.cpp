/*
 * Derives Ed25519 key pairs from a 32-byte seed with libsodium and makes detached signatures for
 * the publisher. Each operation goes through keyPairOf, which starts the library before use, and
 * every expanded secret key is wiped from the stack before returning. Seeds are stored as 64
 * hexadecimal digits and a line end, written by seedFileText and read back strictly by
 * parseSeedFile.
 */
#include "ed25519signer.h"

#include "ed25519signature.h"

#include <sodium.h>

// Ties the header's SeedSize to libsodium's seed length, so a mismatch stops the build.
static_assert(Ed25519Signer::SeedSize == crypto_sign_SEEDBYTES, "seed size");

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The libsodium key pair of a seed; the secret half is wiped by the caller.
bool keyPairOf(const QByteArray& seed, unsigned char* publicKey, unsigned char* secretKey)
{
    // A seed of another size or a library that cannot start gives false before libsodium touches
    // the output buffers.
    if (seed.size() != Ed25519Signer::SeedSize || !Ed25519Signature::startLibrary())
        return false;
    return crypto_sign_seed_keypair(publicKey, secretKey,
                                    reinterpret_cast<const unsigned char*>(seed.constData())) == 0;
}

} // namespace

bool Ed25519Signer::makeSeed(QByteArray* seed)
{
    if (!seed || !Ed25519Signature::startLibrary())
        return false;
    seed->resize(SeedSize);
    randombytes_buf(seed->data(), size_t(SeedSize));
    return true;
}

bool Ed25519Signer::publicKeyOf(const QByteArray& seed, QByteArray* publicKey)
{
    if (!publicKey)
        return false;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    const bool made = keyPairOf(seed, pk, sk);
    // The secret half is wiped before the result is checked, so it is cleared on both paths.
    sodium_memzero(sk, sizeof(sk));
    if (!made)
        return false;
    *publicKey = QByteArray(reinterpret_cast<const char*>(pk), int(sizeof(pk)));
    return true;
}

bool Ed25519Signer::sign(const QByteArray& data, const QByteArray& seed, QByteArray* signature)
{
    if (!signature)
        return false;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (!keyPairOf(seed, pk, sk)) {
        sodium_memzero(sk, sizeof(sk));
        return false;
    }
    // For empty data a valid address is passed with length zero, so no byte of it is read.
    static const unsigned char nothing = 0;
    const auto* message =
        data.isEmpty() ? &nothing : reinterpret_cast<const unsigned char*>(data.constData());
    unsigned char sig[crypto_sign_BYTES];
    const int status = crypto_sign_detached(sig, nullptr, message,
                                            static_cast<unsigned long long>(data.size()), sk);
    sodium_memzero(sk, sizeof(sk));
    if (status != 0)
        return false;
    *signature = QByteArray(reinterpret_cast<const char*>(sig), int(sizeof(sig)));
    return true;
}

QByteArray Ed25519Signer::seedFileText(const QByteArray& seed)
{
    // Thirty-two bytes give 64 lower-case digits and a newline, 65 bytes that parseSeedFile
    // accepts back.
    if (seed.size() != SeedSize)
        return QByteArray();
    return seed.toHex() + '\n';
}

bool Ed25519Signer::parseSeedFile(const QByteArray& fileBytes, QByteArray* seed)
{
    if (!seed)
        return false;
    const QByteArray hex = fileBytes.trimmed();
    // After trimming, a seed file saved with CRLF or trailing blank lines still holds exactly 64
    // characters.
    if (hex.size() != 2 * SeedSize)
        return false;
    // fromHex() skips what is not a digit; a file with anything else is no seed.
    for (const char c : hex) {
        if (!isHexDigit(c))
            return false;
    }
    *seed = QByteArray::fromHex(hex);
    return seed->size() == SeedSize;
}
