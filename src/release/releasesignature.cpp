#include "releasesignature.h"

#include "signaturecheck.h"
#include "verifykey.h"

namespace ReleaseSignature {

bool isValid(const QByteArray& data, const QByteArray& sig)
{
    rsa_key key;
    try {
        rsaImportKey(VERIFY_KEY, VERIFY_KEY_LENGTH, &key);
    } catch (const crypt_exception&) {
        return false;
    }
    bool valid = false;
    try {
        valid = rsaVerify(&key, reinterpret_cast<const unsigned char*>(data.constData()),
                          static_cast<unsigned long>(data.size()),
                          reinterpret_cast<const unsigned char*>(sig.constData()),
                          static_cast<unsigned long>(sig.size()));
    } catch (const crypt_exception&) {
        valid = false;
    }
    rsa_free(&key);
    return valid;
}

} // namespace ReleaseSignature
