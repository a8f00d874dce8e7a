#ifndef SIGNATURECHECK_H
#define SIGNATURECHECK_H

// Thin wrapper around libtomcrypt for the RSA signatures of ".sig" files:
// RSASSA-PSS over the SHA-1 of the whole file, MGF1 with SHA-1, 8 salt bytes.
// Verification is what the updater needs; signing and key generation sit
// here too so that the publisher uses the very same scheme parameters.

#ifndef LTM_DESC
#define LTM_DESC
#endif
#include <tomcrypt.h>

#include <exception>
#include <string>

class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(const std::string& what);
    explicit crypt_exception(const char* what);

    const char* what() const noexcept override;

private:
    std::string m_what;
};

// Salt length of the PSS padding, in bytes.
constexpr unsigned long SIGNATURE_SALT_LENGTH = 8;
// Modulus size of the verification key, and so the length of every signature.
constexpr int SIGNATURE_KEY_BITS = 1024;
constexpr unsigned long SIGNATURE_LENGTH = SIGNATURE_KEY_BITS / 8;

// Indices of the registered descriptors; -1 until cryptoInit() has run.
extern int sha1HashIndex;
extern int sprngIndex;

// Registers "sprng" and "sha1" and installs the math provider. Run once, on
// the main thread, before any other call here. Throws crypt_exception.
void cryptoInit();

// Decodes a DER key (PKCS#1 public or private, or X.509 public) into key,
// which the caller frees with rsa_free(). Throws crypt_exception.
void rsaImportKey(const unsigned char* keyData, unsigned long keyLength, rsa_key* key);

// Whether sig is a valid signature of data under key. Throws crypt_exception
// when the library reports an error (malformed signature, wrong length ...).
bool rsaVerify(rsa_key* key, const unsigned char* data, unsigned long dataLength,
               const unsigned char* sig, unsigned long sigLength);

// The signature of data under the private key. Throws crypt_exception.
std::string rsaSign(rsa_key* key, const unsigned char* data, unsigned long dataLength);

// A fresh key pair of the given modulus size with exponent 65537, to be freed
// with rsa_free(). Throws crypt_exception.
void rsaMakeKey(int bits, rsa_key* key);

// The DER form of a key: PKCS#1 RSAPrivateKey, or PKCS#1 RSAPublicKey (the
// form VERIFY_KEY has) when publicOnly. Throws crypt_exception.
std::string rsaExportKey(rsa_key* key, bool publicOnly);

#endif // SIGNATURECHECK_H
