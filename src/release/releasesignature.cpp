/*
 * Checks release signatures against keys compiled into the program: RSA through the signaturecheck
 * wrappers, and Ed25519 through Ed25519Signature::checkFile with the built-in key list.
 */
#include "releasesignature.h"

#include "ed25519keys.h"
#include "signaturecheck.h"
#include "verifykey.h"

namespace ReleaseSignature {

bool isValid(const QByteArray& data, const QByteArray& sig)
{
    rsa_key key;
    try {
        rsaImportKey(VERIFY_KEY, VERIFY_KEY_LENGTH, &key);
    } catch (const crypt_exception&) {
        // A key that fails to import makes every signature invalid, and so does calling this
        // before cryptoInit(). Nothing was allocated on this path, so nothing is freed.
        return false;
    }
    bool valid = false;
    try {
        valid = rsaVerify(&key, reinterpret_cast<const unsigned char*>(data.constData()),
                          static_cast<unsigned long>(data.size()),
                          reinterpret_cast<const unsigned char*>(sig.constData()),
                          static_cast<unsigned long>(sig.size()));
    } catch (const crypt_exception&) {
        // A library error on a malformed or wrongly sized signature counts as invalid, and the key
        // is still freed below.
        valid = false;
    }
    rsa_free(&key);
    return valid;
}

QList<QByteArray> ed25519Keys()
{
    // Stops a build whose key table width differs from what Ed25519Signature expects.
    static_assert(ED25519_KEY_LENGTH == Ed25519Signature::PublicKeySize, "Ed25519 key length");
    QList<QByteArray> keys;
    for (unsigned long i = 0; i < ED25519_KEY_COUNT; ++i)
        keys << QByteArray(reinterpret_cast<const char*>(ED25519_KEYS[i]),
                           int(ED25519_KEY_LENGTH));
    return keys;
}

Ed25519Signature::Status checkEd25519File(const QByteArray& data, const QString& path)
{
    return Ed25519Signature::checkFile(data, path, ed25519Keys());
}

} // namespace ReleaseSignature
