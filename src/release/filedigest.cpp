#include "filedigest.h"

#ifndef LTM_DESC
#define LTM_DESC
#endif
#include <tomcrypt.h>

#include <QFile>

#include <memory>

namespace {

// Large enough that the per-read cost vanishes, small enough to stay in cache.
const qint64 ReadSize = 256 * 1024;

QString hexOf(hash_state* state)
{
    unsigned char digest[64];
    sha512_done(state, digest);
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

} // namespace

QString sha512Hex(const char* data, qint64 size)
{
    hash_state state;
    sha512_init(&state);
    // sha512_process takes an unsigned long length; feed it in pieces anyway
    // so that a huge buffer never meets a narrower type.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        const qint64 piece = qMin<qint64>(size, qint64(1) << 30);
        sha512_process(&state, bytes, static_cast<unsigned long>(piece));
        bytes += piece;
        size -= piece;
    }
    return hexOf(&state);
}

QByteArray sha256(const char* data, qint64 size)
{
    hash_state state;
    sha256_init(&state);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        const qint64 piece = qMin<qint64>(size, qint64(1) << 30);
        sha256_process(&state, bytes, static_cast<unsigned long>(piece));
        bytes += piece;
        size -= piece;
    }
    unsigned char digest[32];
    sha256_done(&state, digest);
    return QByteArray(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool sha512HexOfFile(QFile* file, QString* hex)
{
    std::unique_ptr<char[]> buffer(new char[ReadSize]);
    hash_state state;
    sha512_init(&state);
    for (;;) {
        const qint64 got = file->read(buffer.get(), ReadSize);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        sha512_process(&state, reinterpret_cast<const unsigned char*>(buffer.get()),
                       static_cast<unsigned long>(got));
    }
    *hex = hexOf(&state);
    return true;
}

struct Sha512Stream::State
{
    hash_state hash;
};

Sha512Stream::Sha512Stream() : m_State(new State)
{
    reset();
}

Sha512Stream::~Sha512Stream() = default;

void Sha512Stream::reset()
{
    sha512_init(&m_State->hash);
    m_Size = 0;
}

void Sha512Stream::add(const char* data, qint64 size)
{
    if (!data || size <= 0)
        return;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        const qint64 piece = qMin<qint64>(size, qint64(1) << 30);
        sha512_process(&m_State->hash, bytes, static_cast<unsigned long>(piece));
        bytes += piece;
        size -= piece;
        m_Size += piece;
    }
}

QString Sha512Stream::hex() const
{
    // Finishing destroys the state, so a copy is finished.
    hash_state copy = m_State->hash;
    return hexOf(&copy);
}
