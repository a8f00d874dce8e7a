/*
 * Unpacks a downloaded LZMA2 container that holds a product ini into the ini file, within the size
 * caps of the ini download. The task specification passes its two paths to a ProductIniUnpackFunc,
 * whose run() calls the static unpack() and sends the reason as a message when it fails. unpack()
 * checks the container's size and reads its header for the declared text length before anything is
 * decompressed. It then decompresses, checks the real length again and replaces the target file.
 */
#include "productiniunpacktaskspecification.h"

#include "inidownloadtaskspecification.h"

#include <lzma_container.h>
#include <streams.h>

#include <QDebug>
#include <QFile>

#include <string>

namespace {

// The declared size of the text in a plain container; false when the bytes are
// no plain container. The engine's decoder never produces more than this size,
// so checking it first keeps the unpacking itself below the cap.
bool plainTextSize(const QByteArray& container, quint64* size, QString* reason)
{
    qcpatch::ByteSource source(reinterpret_cast<const uint8_t*>(container.constData()),
                               size_t(container.size()));
    // The header is read in this order: magic, checksum, directive, one property byte, then the
    // declared text length; all but the property byte are unsigned varints.
    uint32_t magic = 0;
    uint32_t crc = 0;
    uint32_t directive = 0;
    uint8_t property = 0;
    uint32_t declared = 0;
    // A header cut short before the magic and a wrong magic give the same reason.
    if (!source.ReadUVarint(&magic) || magic != qcpatch::kLzmaContainerMagic) {
        *reason = QStringLiteral("not an LZMA2 container");
        return false;
    }
    if (!source.ReadUVarint(&crc) || !source.ReadUVarint(&directive)) {
        *reason = QStringLiteral("container header cut short");
        return false;
    }
    // A product ini is text: it is never stored as an encoded program.
    if (directive != qcpatch::kLzmaPlain) {
        *reason = QStringLiteral("container does not hold a plain file");
        return false;
    }
    // The property byte is read only to reach the declared length; its value is not checked here.
    if (!source.Read(&property, 1) || !source.ReadUVarint(&declared)) {
        *reason = QStringLiteral("container header cut short");
        return false;
    }
    *size = declared;
    return true;
}

// Returns false in every case, so callers can write "return fail(...)"; a null reason pointer just
// drops the text.
bool fail(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
    return false;
}

} // namespace

ProductIniUnpackTaskSpecification::ProductIniUnpackTaskSpecification(
    const QString& containerPath, const QString& iniPath, QObject* parent, qreal weight)
    : SlowFileOpSpecification(
          QStringLiteral("Could not unpack '%1' to '%2'").arg(containerPath).arg(iniPath),
          nullptr, containerPath, iniPath, parent, weight)
{
}

// The worker gets copies of the two paths, so it does not reach back into the specification from
// the pool thread.
ASyncFunc* ProductIniUnpackTaskSpecification::createFunc()
{
    return new ProductIniUnpackFunc(sourcePath, targetPath);
}

ProductIniUnpackFunc::ProductIniUnpackFunc(const QString& containerPath, const QString& iniPath)
    : SlowFileOpFunc(containerPath, iniPath)
{
}

bool ProductIniUnpackFunc::run()
{
    QString reason;
    // The caps come from the download task, so an ini that passed the download is held to the same
    // limits here.
    const bool unpacked = unpack(sourcePath, targetPath, IniDownloadTaskSpecification::MaxContainerSize,
                                 IniDownloadTaskSpecification::MaxTextSize, &reason);
    qDebug() << "unpack product ini" << sourcePath << targetPath << unpacked << reason;
    if (!unpacked)
        emit message(QStringLiteral("Product ini %1: %2").arg(sourcePath, reason));
    return unpacked;
}

bool ProductIniUnpackFunc::unpack(const QString& containerPath, const QString& iniPath,
                                  qint64 maxContainer, qint64 maxText, QString* reason)
{
    // Empty paths or a negative limit fail before any file is opened.
    if (containerPath.isEmpty() || iniPath.isEmpty() || maxContainer < 0 || maxText < 0)
        return fail(reason, QStringLiteral("no paths or limits given"));
    QFile file(containerPath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(reason, QStringLiteral("cannot read the container"));
    // For example, with a limit of 1000 a file of 1001 bytes is refused here without being read.
    if (file.size() > maxContainer)
        return fail(reason, QStringLiteral("the container has %1 bytes, more than the limit "
                                           "of %2")
                                .arg(file.size())
                                .arg(maxContainer));
    // read() with the cap: the file may have grown since size() was asked.
    const QByteArray container = file.read(maxContainer + 1);
    if (container.size() > maxContainer)
        return fail(reason, QStringLiteral("the container has more than %1 bytes")
                                .arg(maxContainer));

    quint64 declared = 0;
    QString why;
    if (!plainTextSize(container, &declared, &why))
        return fail(reason, why);
    // A small container that declares a huge text is refused here, before it is inflated.
    if (declared > quint64(maxText))
        return fail(reason, QStringLiteral("the text would have %1 bytes, more than the limit "
                                           "of %2")
                                .arg(declared)
                                .arg(maxText));

    qcpatch::ByteSink text;
    if (!qcpatch::UnpackLzmaBuffer(reinterpret_cast<const uint8_t*>(container.constData()),
                                   size_t(container.size()), &text))
        return fail(reason, QStringLiteral("the container does not unpack"));
    // A second guard on the real output, in case it differs from the declared length.
    if (text.Length() > quint64(maxText))
        return fail(reason, QStringLiteral("the text has more than %1 bytes").arg(maxText));

    std::string error;
    // An existing ini at the target is replaced, and the writer's error text is added to the
    // reason.
    if (!qcpatch::WriteFileReplacing(iniPath.toUtf8().constData(), text.Data(), text.Length(),
                                     &error))
        return fail(reason, QStringLiteral("cannot write %1: %2")
                                .arg(iniPath, QString::fromStdString(error)));
    return true;
}
