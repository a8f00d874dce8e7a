#ifndef FILEDIGEST_H
#define FILEDIGEST_H

#include <QByteArray>
#include <QString>

class QFile;

// Lower-case hexadecimal SHA-512, the form of every digest in a product ini.
// libtomcrypt's implementation hashes well over twice as fast as Qt's, and
// the plan hashes every installed file, so this is most of a run's time.
QString sha512Hex(const char* data, qint64 size);
inline QString sha512Hex(const QByteArray& data)
{
    return sha512Hex(data.constData(), data.size());
}

// The digest of an open file's remaining content, read in large pieces;
// false (and *hex untouched) on a read error.
bool sha512HexOfFile(QFile* file, QString* hex);

#endif // FILEDIGEST_H
