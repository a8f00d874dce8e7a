/*
 * Packs a file into an LZMA container, or builds an ensemble patch between two versions, through
 * the qcpatch engine. Each result is then unpacked or applied again and compared with the input.
 * Any engine failure, mismatch or oversized output becomes a Failure. Both producers fill a
 * ByteSink and copy it out through sinkBytes, which rejects sinks that would not fit a QByteArray.
 */
#include "enginecalls.h"

#include "engineerrors.h"
#include "publishcommon.h"

#include <qcpatch/engine_status.h>
#include <qcpatch/ensemble_patch.h>
#include <qcpatch/ensemble_patch_generator.h>
#include <qcpatch/lzma_container.h>
#include <qcpatch/streams.h>

#include <limits>
#include <string>

namespace publish {

namespace {

// The sink's bytes; a file near the engine's 2 GiB limit can grow past what
// a QByteArray holds when it does not compress.
QByteArray sinkBytes(const qcpatch::ByteSink& sink, const QString& name)
{
    // The 4096-byte margin below INT_MAX keeps the length exact in the int cast below. For
    // example, a 2,147,483,000-byte sink is over 2,147,479,551 and throws.
    if (sink.Length() > uint64_t(std::numeric_limits<int>::max()) - 4096)
        throw Failure(QStringLiteral("cannot publish %1: its container or patch would be larger "
                                     "than 2 GiB")
                          .arg(name));
    return QByteArray(reinterpret_cast<const char*>(sink.Data()), static_cast<int>(sink.Length()));
}

const uint8_t* bytesOf(const QByteArray& data)
{
    return reinterpret_cast<const uint8_t*>(data.constData());
}

} // namespace

QByteArray packFile(const QByteArray& data, bool preprocess, const QString& name)
{
    qcpatch::ByteSink container;
    std::string reason;
    // Packing is checked by a round trip: the container is unpacked and compared byte for byte
    // with data before it is returned.
    if (!qcpatch::PackLzmaBuffer(bytesOf(data), size_t(data.size()), preprocess, &container,
                                 &reason))
        throw Failure(QStringLiteral("cannot pack %1%2").arg(name, engineReason(reason)));
    qcpatch::ByteSink unpacked;
    // sinkBytes can itself throw here for an oversized unpacked result, which then shows the size
    // message instead of the mismatch text.
    if (!qcpatch::UnpackLzmaBuffer(container.Data(), container.Length(), &unpacked) ||
        sinkBytes(unpacked, name) != data)
        throw Failure(QStringLiteral("cannot pack %1: the container does not unpack to the file")
                          .arg(name));
    return sinkBytes(container, name);
}

QByteArray makePatch(const QByteArray& oldData, const QByteArray& newData, const QString& name,
                     PatchFormat format)
{
    if (oldData.isEmpty())
        throw Failure(QStringLiteral("cannot make a patch for %1: the old file is empty").arg(name));
    qcpatch::ByteSink patch;
    std::string reason;
    // Only PatchFormat::First selects format 1; any other value selects format 2.
    if (!qcpatch::GenerateEnsemblePatch(bytesOf(oldData), size_t(oldData.size()), bytesOf(newData),
                                        size_t(newData.size()), &patch, nullptr, &reason,
                                        format == PatchFormat::First
                                            ? qcpatch::kEnsemblePatchFormat1
                                            : qcpatch::kEnsemblePatchFormat2))
        throw Failure(
            QStringLiteral("cannot make a patch for %1%2").arg(name, engineReason(reason)));
    qcpatch::ByteSink patched;
    // The patch counts as good only when applying it to oldData gives STATUS_OK and reproduces
    // newData exactly.
    if (qcpatch::ApplyEnsemblePatch(bytesOf(oldData), size_t(oldData.size()), patch.Data(),
                                    patch.Length(), &patched) != qcpatch::STATUS_OK ||
        sinkBytes(patched, name) != newData)
        throw Failure(QStringLiteral("cannot make a patch for %1: the patch does not apply")
                          .arg(name));
    return sinkBytes(patch, name);
}

} // namespace publish
