#ifndef FILEDIGEST_H
#define FILEDIGEST_H

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;

// Lower-case hexadecimal SHA-512, the form of every digest in a product ini.
// libtomcrypt's implementation hashes well over twice as fast as Qt's, and
// the plan hashes every installed file, so this is most of a run's time.
QString sha512Hex(const char* data, qint64 size);
inline QString sha512Hex(const QByteArray& data)
{
    return sha512Hex(data.constData(), data.size());
}

// The raw SHA-256 of data, 32 bytes; libtomcrypt's too, a third faster than
// Qt's on the installation's digest record.
QByteArray sha256(const char* data, qint64 size);

// The digest of an open file's remaining content, read in large pieces;
// false (and *hex untouched) on a read error.
bool sha512HexOfFile(QFile* file, QString* hex);

// SHA-512 over bytes handed in as they come, so that a download is verified
// the moment its last byte is written instead of being read back.
class Sha512Stream
{
public:
    Sha512Stream();
    ~Sha512Stream();
    Sha512Stream(const Sha512Stream&) = delete;
    Sha512Stream& operator=(const Sha512Stream&) = delete;

    void reset();
    void add(const char* data, qint64 size);
    // Bytes hashed since the last reset.
    qint64 size() const { return m_Size; }
    // The digest of what was added so far; adding may go on afterwards.
    QString hex() const;

private:
    struct State;
    std::unique_ptr<State> m_State;
    qint64 m_Size = 0;
};

#endif // FILEDIGEST_H
