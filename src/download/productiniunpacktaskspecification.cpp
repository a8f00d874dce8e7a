/*
 * Unpacks a downloaded LZMA container into the product ini text file, with a size cap on the
 * container and another on the text. The task specification holds only the two paths and a failure
 * message, and createFunc() builds the func that does the work. The func's run() calls the static
 * unpack() with the ProductIni limits. It logs the result and turns unpack()'s own reason and the
 * engine's reason into one message and one failure signal. unpack() checks its inputs, reads the
 * container, has the qcpatch engine unpack its plain form and writes the text through
 * WriteFileReplacing.
 */
#include "productiniunpacktaskspecification.h"

#include "productini.h"

#include <qcpatch/file_replacement.h>
#include <qcpatch/lzma_container.h>

#include <QDebug>
#include <QFile>

#include <string>

namespace {

// Stores the text only when a pointer is given and always returns false, so each failure branch in
// unpack() is a single return statement.
bool fail(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
    return false;
}

} // namespace

ProductIniUnpackTaskSpecification::ProductIniUnpackTaskSpecification(
    const QString& containerPath, const QString& iniPath, QObject* parent, qreal weight)
    : SlowFileOpTaskSpecification(
          QStringLiteral("Could not unpack '%1' to '%2'").arg(containerPath).arg(iniPath),
          nullptr, containerPath, iniPath, parent, weight)
{
}

ASyncFunc* ProductIniUnpackTaskSpecification::createFunc()
{
    // sourcePath and targetPath are the container and ini paths that the constructor passed to the
    // base class.
    return new ProductIniUnpackFunc(sourcePath, targetPath);
}

ProductIniUnpackFunc::ProductIniUnpackFunc(const QString& containerPath, const QString& iniPath)
    : SlowFileOpFunc(containerPath, iniPath)
{
}

bool ProductIniUnpackFunc::run()
{
    QString reason;
    QString engineReason;
    const bool unpacked = unpack(sourcePath, targetPath, ProductIni::MaxContainerSize,
                                 ProductIni::MaxTextSize, &reason, &engineReason);
    qDebug() << "unpack product ini" << sourcePath << targetPath << unpacked << reason;
    if (unpacked)
        return true;
    emit message(QStringLiteral("Product ini %1: %2").arg(sourcePath, reason));
    // The engine's words are appended only when it gave any, e.g. "the container does not unpack
    // to a text of at most N bytes: " followed by the engine's text.
    emit failedBecause(engineReason.isEmpty() ? reason : reason + QStringLiteral(": ") + engineReason);
    return false;
}

bool ProductIniUnpackFunc::unpack(const QString& containerPath, const QString& iniPath,
                                  qint64 maxContainer, qint64 maxText, QString* reason,
                                  QString* engineReason)
{
    // A negative limit is refused rather than read as "no cap". Zero is accepted, so maxText 0
    // lets through only an empty text.
    if (containerPath.isEmpty() || iniPath.isEmpty() || maxContainer < 0 || maxText < 0)
        return fail(reason, QStringLiteral("no paths or limits given"));
    QFile file(containerPath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(reason, QStringLiteral("cannot read the container"));
    // This rejects an oversized file from its reported size before any byte is read into memory.
    if (file.size() > maxContainer)
        return fail(reason, QStringLiteral("the container has %1 bytes, more than the limit "
                                           "of %2")
                                .arg(file.size())
                                .arg(maxContainer));
    // read() with the cap: the file may have grown since size() was asked.
    const QByteArray container = file.read(maxContainer + 1);
    // Reading one byte past the cap tells "exactly the limit" apart from "more". With a limit of
    // 100, a 100-byte file passes, and a file that has grown to 101 bytes returns 101 here and is
    // refused.
    if (container.size() > maxContainer)
        return fail(reason, QStringLiteral("the container has more than %1 bytes")
                                .arg(maxContainer));

    // The engine refuses a text over the limit before it allocates that much.
    // The signature is checked on the unpacked text, so these bytes are not
    // authenticated yet: only the plain form is taken, never the executable
    // form whose programs would be parsed and assembled first.
    qcpatch::ByteSink text;
    std::string why;
    if (!qcpatch::UnpackPlainLzmaBuffer(reinterpret_cast<const uint8_t*>(container.constData()),
                                        size_t(container.size()), &text, quint64(maxText),
                                        &why)) {
        if (engineReason)
            *engineReason = QString::fromStdString(why);
        return fail(reason, QStringLiteral("the container does not unpack to a text of at "
                                           "most %1 bytes")
                                .arg(maxText));
    }
    // The length is checked again here, apart from the cap that was handed to the engine.
    if (text.Length() > quint64(maxText))
        return fail(reason, QStringLiteral("the text has more than %1 bytes").arg(maxText));

    std::string error;
    // The path is passed to the engine as UTF-8, and the engine's error text ends up in the
    // reason.
    if (!qcpatch::WriteFileReplacing(iniPath.toUtf8().constData(), text.Data(), text.Length(),
                                     &error))
        return fail(reason, QStringLiteral("cannot write %1: %2")
                                .arg(iniPath, QString::fromStdString(error)));
    return true;
}
