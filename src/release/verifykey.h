#ifndef VERIFYKEY_H
#define VERIFYKEY_H

// The public key that verifies every ".sig" file: the DER form of a PKCS#1
// RSAPublicKey (1024-bit modulus), chosen at build time with QC3_VERIFY_KEY.
extern const unsigned char VERIFY_KEY[];
extern const unsigned long VERIFY_KEY_LENGTH;

#endif // VERIFYKEY_H
