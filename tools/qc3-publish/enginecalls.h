// The engine's producers as the publisher uses them: every container and
// patch is unpacked or applied once more before it is returned, because a
// release must never carry one that the updater cannot turn back into the
// file. Safe to call from several threads at once.
#ifndef QC3PUBLISH_ENGINECALLS_H
#define QC3PUBLISH_ENGINECALLS_H

#include <QByteArray>
#include <QString>

namespace publish {

// The LZMA2 container of data (executables preprocessed when preprocess is
// set); name is the file's name in the failure text.
QByteArray packFile(const QByteArray& data, bool preprocess, const QString& name);

// Which patch format the updater that applies a product's patches reads. The
// updater's own files are patched by the updater already installed, which may
// know only the first format; the client's files are patched after the
// updater has updated itself to this release's, which reads the second.
enum class PatchFormat { First = 1, Second = 2 };

// The ensemble patch of format that turns oldData into newData. The engine
// falls back to a plain difference inside the patch when the files hold no
// executables. oldData must not be empty: the updater cannot map an empty
// installed file.
QByteArray makePatch(const QByteArray& oldData, const QByteArray& newData, const QString& name,
                     PatchFormat format);

} // namespace publish

#endif // QC3PUBLISH_ENGINECALLS_H
