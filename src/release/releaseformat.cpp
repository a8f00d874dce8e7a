/*
 * Defines each shared release name once and tells whether a file name carries the packed
 * container's extension.
 */
#include "releaseformat.h"

namespace ReleaseFormat {

const QString Lzma2Extension = QStringLiteral("_lzma2_");
const QString ContainerSuffix = QLatin1Char('.') + Lzma2Extension;
const QString PatchSuffix = QStringLiteral("_patch_");
const QString DeleteSection = QStringLiteral("delete");
const QString SignatureSuffix = QStringLiteral(".sig");
const QString Ed25519SignatureSuffix = QStringLiteral(".ed25519");
const QString FieldSeparator = QStringLiteral("::");

bool isContainerName(const QString& name)
{
    // Compares what follows the last '.': "a.exe._lzma2_" gives "_lzma2_" and matches. With no
    // '.', lastIndexOf gives -1, so the whole name is compared.
    return name.mid(name.lastIndexOf(QLatin1Char('.')) + 1) == Lzma2Extension;
}

} // namespace ReleaseFormat

QString clientTypeName(bool isClient)
{
    return (isClient ? QStringLiteral("client") : QStringLiteral("update"))
            + QStringLiteral("_linux_amd64");
}
