#ifndef RELEASESIGNATURE_H
#define RELEASESIGNATURE_H

#include "ed25519signature.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The checks every signed release file passes, against the keys built into
// this program: its ".sig" against the RSA key (verifykey.h, with the scheme
// of signaturecheck.h), and its ".ed25519" against the Ed25519 keys
// (ed25519keys.h).
namespace ReleaseSignature {

// Whether sig is a valid RSA signature of data under the built-in key;
// cryptoInit() must have run. Safe on any thread: each check imports its own
// key object.
bool isValid(const QByteArray& data, const QByteArray& sig);

// The built-in Ed25519 public keys, PublicKeySize bytes each.
QList<QByteArray> ed25519Keys();
// The Ed25519 signature file at path against data under the built-in keys.
// Safe on any thread.
Ed25519Signature::Status checkEd25519File(const QByteArray& data, const QString& path);

} // namespace ReleaseSignature

#endif // RELEASESIGNATURE_H
