#ifndef RELEASEFORMAT_H
#define RELEASEFORMAT_H

#include <QString>

// The names a release is made of, shared by the updater that reads releases
// and the publisher that writes them: one definition each, so that the two
// cannot drift apart.
namespace ReleaseFormat {

// The extension of a file packed into an LZMA2 container ("name._lzma2_").
extern const QString Lzma2Extension;
// What a packed file's key ends with: "." + Lzma2Extension.
extern const QString ContainerSuffix;
// What a patch line's key ends with.
extern const QString PatchSuffix;
// The section whose lines name installed paths to delete.
extern const QString DeleteSection;
// The detached signatures beside a signed file: RSA, and Ed25519.
extern const QString SignatureSuffix;
extern const QString Ed25519SignatureSuffix;
// Separates the fields of a product ini value.
extern const QString FieldSeparator;

// Whether a file name has the packed file's extension (after its last '.').
bool isContainerName(const QString& name);

} // namespace ReleaseFormat

// The client type names: "client_linux_amd64" or "update_linux_amd64". They
// name the product of a release and the file its product ini is saved under.
QString clientTypeName(bool isClient);

#endif // RELEASEFORMAT_H
