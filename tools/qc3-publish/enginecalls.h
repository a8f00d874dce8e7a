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

// The ensemble patch that turns oldData into newData. The engine falls back to
// a plain difference inside the patch when the files hold no executables.
// oldData must not be empty: the updater cannot map an empty installed file.
QByteArray makePatch(const QByteArray& oldData, const QByteArray& newData, const QString& name);

} // namespace publish

#endif // QC3PUBLISH_ENGINECALLS_H
