// The installation's digest record is read on every run, and anything may
// have changed it since it was written: a damaged or crafted record must only
// mean "read every file". Arbitrary bytes, sealed with a fitting checksum and
// named for this installation so that the reader goes past both, must decode
// without fault into entries and absent paths that stay inside the
// installation, and what decodes must encode to a record that decodes the same.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <cstddef>
#include <cstdint>

#include "digestrecord.h"
#include "filedigest.h"
#include "filekeys.h"
#include "productini.h"

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkInside(const QStringList& paths)
{
    for (const QString& path : paths)
        check(ProductIni::isContainedPath(path) && !path.contains(QChar(0)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FileKeys installation;
    installation.device = 2049;
    installation.inode = 4242;
    QByteArray content(reinterpret_cast<const char*>(data), int(size));
    if (content.size() >= DigestRecord::FirstVersionHeaderBytes) {
        qToLittleEndian(installation.device, reinterpret_cast<uchar*>(content.data()) + 12);
        qToLittleEndian(installation.inode, reinterpret_cast<uchar*>(content.data()) + 20);
    }
    const QByteArray bytes = content + sha256(content.constData(), content.size());

    DigestRecord record;
    if (DigestRecord::decode(bytes, installation, &record) != DigestRecord::Read) {
        check(record.size() == 0 && record.release().version == 0);
        return 0;
    }
    checkInside(record.paths());
    checkInside(record.release().absentPaths);
    check(record.release().version == 0 || record.release().iniDigest.size() == 64);

    DigestRecord again;
    check(DigestRecord::decode(record.encode(installation), installation, &again) ==
          DigestRecord::Read);
    check(again.paths() == record.paths());
    check(again.release() == record.release());
    for (const QString& path : record.paths()) {
        DigestRecord::Entry before;
        DigestRecord::Entry after;
        check(record.entry(path, &before) && again.entry(path, &after));
        check(before.keys == after.keys && before.digest == after.digest &&
              before.trustworthy == after.trustworthy);
    }
    return 0;
}
