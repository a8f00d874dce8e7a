/*
 * Computes SHA-512 and SHA-256 with libtomcrypt over a buffer in one call, over an open file read
 * in 256 KiB pieces, or over bytes added piece by piece through Sha512Stream. Sha512Stream keeps
 * its hash_state behind a private State, so libtomcrypt stays out of the header; reset() begins a
 * digest, add() feeds it, and hex() finishes a copy so adding may continue. Buffers of any size
 * pass through processInPieces to fit libtomcrypt's length type.
 */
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
    // SHA-512 yields 64 bytes, which become 128 hex digits.
    unsigned char digest[64];
    sha512_done(state, digest);
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

// libtomcrypt takes a length as unsigned long; a buffer goes in pieces anyway
// so that a huge one never meets a narrower type.
void processInPieces(int (*process)(hash_state*, const unsigned char*, unsigned long),
                     hash_state* state, const char* data, qint64 size)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
        // Pieces of at most 1 GiB: a 3 GiB buffer goes in as three calls.
        const qint64 piece = qMin<qint64>(size, qint64(1) << 30);
        process(state, bytes, static_cast<unsigned long>(piece));
        bytes += piece;
        size -= piece;
    }
}

} // namespace

QString sha512Hex(const char* data, qint64 size)
{
    hash_state state;
    sha512_init(&state);
    processInPieces(sha512_process, &state, data, size);
    return hexOf(&state);
}

QByteArray sha256(const char* data, qint64 size)
{
    hash_state state;
    sha256_init(&state);
    processInPieces(sha256_process, &state, data, size);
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
        // read gives -1 on an error, which returns before *hex is written, and 0 at the end; each
        // read is at most ReadSize, so the cast to unsigned long cannot narrow it.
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
    // Null or non-positive input is ignored, so m_Size counts only bytes actually hashed.
    if (!data || size <= 0)
        return;
    processInPieces(sha512_process, &m_State->hash, data, size);
    m_Size += size;
}

QString Sha512Stream::hex() const
{
    // Finishing destroys the state, so a copy is finished.
    hash_state copy = m_State->hash;
    return hexOf(&copy);
}
