#ifndef RELEASESIGNATURE_H
#define RELEASESIGNATURE_H

#include <QByteArray>

// The check every signed release file passes: its ".sig" against the public
// key built into this program (verifykey.h), with the scheme of
// signaturecheck.h.
namespace ReleaseSignature {

// Whether sig is a valid signature of data under the built-in key;
// cryptoInit() must have run. Safe on any thread: each check imports its own
// key object.
bool isValid(const QByteArray& data, const QByteArray& sig);

} // namespace ReleaseSignature

#endif // RELEASESIGNATURE_H
