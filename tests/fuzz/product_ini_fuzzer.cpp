// The product ini comes from the file server (unpacked from its container) and
// the plan trusts what its reader makes of it: arbitrary bytes as a product ini
// must read without fault into sections whose names and keys obey the reader's
// rules, and the field helpers must take any value.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "productini.h"

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkPathRule(const QString& path)
{
    if (!ProductIni::isContainedPath(path))
        return;
    // A contained path never climbs out nor starts at the root.
    check(!path.startsWith(QLatin1Char('/')) && !path.startsWith(QLatin1Char('\\')));
    const QStringList parts =
        QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
    check(!parts.contains(QStringLiteral("..")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // In memory where possible: rewriting a file on disk thousands of times a
    // second waits for the disk on every truncation.
    static QTemporaryDir* directory =
        QFileInfo(QStringLiteral("/dev/shm")).isWritable()
            ? new QTemporaryDir(QStringLiteral("/dev/shm/qc3-product-ini-XXXXXX"))
            : new QTemporaryDir();
    static time_t stamp = 1000000000;
    check(directory->isValid());
    const QString path = directory->filePath(QStringLiteral("product.ini"));
    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        check(file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) ==
              static_cast<qint64>(size));
        check(file.flush());
        // The INI reader caches files by path and takes a rewrite of the same
        // size within the same millisecond for unchanged: a new time each run.
        // (One path keeps that cache from growing, which would look like a leak.)
        const struct timespec times[2] = {{++stamp, 0}, {stamp, 0}};
        check(futimens(file.handle(), times) == 0);
    }

    const ProductIni ini = ProductIni::read(path);

    QSet<QString> names;
    QString previous;
    int lines = 0;
    for (const ProductIni::Section& section : ini.sections()) {
        check(!section.name.isEmpty() && !names.contains(section.name));
        check(previous.isEmpty() || previous < section.name);
        names.insert(section.name);
        previous = section.name;
        for (const ProductIni::Line& line : section.lines) {
            check(!line.key.isEmpty());
            checkPathRule(line.key);
            const QStringList fields = ProductIni::fields(line.value);
            check(!fields.isEmpty());
            for (const QString& field : fields) {
                ProductIni::number(field);
                checkPathRule(field);
            }
            ++lines;
        }
    }
    check(ini.lineCount() == lines);
    return 0;
}
