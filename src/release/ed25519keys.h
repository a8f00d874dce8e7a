#ifndef ED25519KEYS_H
#define ED25519KEYS_H

// The public keys that may make the ".ed25519" signature of a product ini:
// the 32 raw bytes of each, chosen at build time with QC3_ED25519_KEYS. More
// than one while a key is being replaced by its successor.
constexpr unsigned long ED25519_KEY_LENGTH = 32;
extern const unsigned char ED25519_KEYS[][ED25519_KEY_LENGTH];
extern const unsigned long ED25519_KEY_COUNT;

#endif // ED25519KEYS_H
