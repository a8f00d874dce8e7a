#include "signaturecheck.h"

#include <vector>

int sha1HashIndex = -1;
int sprngIndex = -1;

crypt_exception::crypt_exception(const std::string& what) : m_what(what)
{
}

crypt_exception::crypt_exception(const char* what) : m_what(what)
{
}

const char* crypt_exception::what() const noexcept
{
    return m_what.c_str();
}

namespace {

void throwOnError(const char* operation, int err)
{
    if (err != CRYPT_OK)
        throw crypt_exception(std::string(operation) + ": " + error_to_string(err));
}

// libtomcrypt aborts the process on a missing math provider instead of
// returning an error; refuse before that can happen.
void requireInit()
{
    if (ltc_mp.name == nullptr || sha1HashIndex < 0)
        throw crypt_exception("cryptoInit has not run");
}

void sha1Of(const unsigned char* data, unsigned long dataLength, unsigned char* hash,
            unsigned long* hashLength)
{
    // hash_memory refuses a null pointer even for no bytes.
    static const unsigned char nothing = 0;
    throwOnError("hash_memory", hash_memory(sha1HashIndex, dataLength ? data : &nothing,
                                            dataLength, hash, hashLength));
}

} // namespace

void cryptoInit()
{
    // register_* return the existing index when called again, so a second
    // call is harmless.
    if (register_prng(&sprng_desc) == -1 || register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    ltc_mp = ltm_desc;
    sha1HashIndex = find_hash("sha1");
    sprngIndex = find_prng("sprng");
    if (sha1HashIndex < 0 || sprngIndex < 0)
        throw crypt_exception("Error registering sha1");
}

void rsaImportKey(const unsigned char* keyData, unsigned long keyLength, rsa_key* key)
{
    requireInit();
    throwOnError("rsa_import", rsa_import(keyData, keyLength, key));
}

bool rsaVerify(rsa_key* key, const unsigned char* data, unsigned long dataLength,
               const unsigned char* sig, unsigned long sigLength)
{
    requireInit();
    unsigned char hash[20];
    unsigned long hashLength = sizeof(hash);
    sha1Of(data, dataLength, hash, &hashLength);

    static const unsigned char nothing = 0;
    int status = 0;
    throwOnError("rsa_verify_hash",
                 rsa_verify_hash_ex(sigLength ? sig : &nothing, sigLength, hash, hashLength,
                                    LTC_PKCS_1_PSS, sha1HashIndex, SIGNATURE_SALT_LENGTH,
                                    &status, key));
    return status == 1;
}

std::string rsaSign(rsa_key* key, const unsigned char* data, unsigned long dataLength)
{
    requireInit();
    if (key->type != PK_PRIVATE)
        throw crypt_exception("rsa_sign_hash: not a private key");
    unsigned char hash[20];
    unsigned long hashLength = sizeof(hash);
    sha1Of(data, dataLength, hash, &hashLength);

    // "sprng" reads the system's random source and keeps no state.
    prng_state prng = {};
    std::vector<unsigned char> sig(static_cast<size_t>(rsa_get_size(key)) + 1);
    unsigned long sigLength = sig.size();
    throwOnError("rsa_sign_hash",
                 rsa_sign_hash_ex(hash, hashLength, sig.data(), &sigLength, LTC_PKCS_1_PSS,
                                  &prng, sprngIndex, sha1HashIndex, SIGNATURE_SALT_LENGTH,
                                  key));
    return std::string(reinterpret_cast<const char*>(sig.data()), sigLength);
}

void rsaMakeKey(int bits, rsa_key* key)
{
    requireInit();
    prng_state prng = {};
    throwOnError("rsa_make_key", rsa_make_key(&prng, sprngIndex, bits / 8, 65537, key));
}

std::string rsaExportKey(rsa_key* key, bool publicOnly)
{
    requireInit();
    // Far more than the DER of any key size in use (a 4096-bit private key
    // takes about 2.4 KiB).
    std::vector<unsigned char> der(8192);
    unsigned long derLength = der.size();
    throwOnError("rsa_export",
                 rsa_export(der.data(), &derLength, publicOnly ? PK_PUBLIC : PK_PRIVATE, key));
    return std::string(reinterpret_cast<const char*>(der.data()), derLength);
}
