/*
 * Holds the helpers the commands share: option reading, bounded integer parsing, whole-file reads
 * capped below 2 GiB, atomic and create-only writes, and loading an RSA signing key from PEM.
 * Failures are thrown as UsageError or Failure with a one-line message naming the option or file,
 * which main turns into exit status 2 or 1. PrivateKey owns its rsa_key and frees it itself when
 * it rejects a key of the wrong kind or size.
 */
#include "publishcommon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace publish {

namespace {
// Below both QByteArray's limit and the engine's 2^31.
constexpr qint64 kMaxFileSize = (qint64(1) << 31) - 4096;
} // namespace

bool Arguments::option(const QString& arg, const QString& option, QString* value)
{
    // An exact match always takes the following argument as the value, even one starting with
    // "--"; a missing value is a usage error.
    if (arg == option) {
        if (atEnd())
            throw UsageError(QStringLiteral("%1 needs a value").arg(option));
        *value = next();
        return true;
    }
    // "--name=" with nothing after gives an empty value, which keygen then treats as the option
    // not given.
    if (arg.startsWith(option + '=')) {
        *value = arg.mid(option.size() + 1);
        return true;
    }
    return false;
}

int parseInt(const QString& text, const QString& name, qint64 min, qint64 max)
{
    bool ok = false;
    // Base 10 rejects hexadecimal and trailing text. The bounds are checked in qint64 before the
    // narrowing cast, so the cast is exact whenever max fits an int.
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok || value < min || value > max)
        throw UsageError(QStringLiteral("%1 must be a whole number from %2 to %3, not '%4'")
                             .arg(name)
                             .arg(min)
                             .arg(max)
                             .arg(text));
    return static_cast<int>(value);
}

QByteArray readFile(const QString& path, const QString& what)
{
    QFile file(path);
    // The isFile check gives a missing path or a folder its own message, separate from an open
    // error.
    if (!QFileInfo(path).isFile())
        throw Failure(QStringLiteral("cannot read %1 %2: no such file").arg(what, path));
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(
            QStringLiteral("cannot read %1 %2: %3").arg(what, path, file.errorString()));
    // Files are handled whole in memory, and the engine takes less than 2 GiB.
    if (file.size() >= kMaxFileSize)
        throw Failure(QStringLiteral("cannot read %1 %2: larger than %3 bytes")
                          .arg(what, path)
                          .arg(kMaxFileSize - 1));
    const QByteArray data = file.readAll();
    // A short read, such as from a file that shrank, is reported instead of returning partial
    // data.
    if (file.error() != QFileDevice::NoError || data.size() != file.size())
        throw Failure(
            QStringLiteral("cannot read %1 %2: %3").arg(what, path, file.errorString()));
    return data;
}

void writeFileAtomically(const QString& path, const QByteArray& data, const QString& what)
{
    QSaveFile file(path);
    // QSaveFile writes a temporary file that only commit renames onto path, so a failed write
    // leaves any existing file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw Failure(
            QStringLiteral("cannot write %1 %2: %3").arg(what, path, file.errorString()));
}

void writeNewFile(const QString& path, const QByteArray& data)
{
    const QString dir = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(dir))
        throw Failure(QStringLiteral("cannot create folder %1").arg(dir));
    QFile file(path);
    // NewOnly makes the open fail when the file exists, so nothing already inside the folder being
    // built is overwritten. flush hands Qt's buffer to the system before the file closes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        file.write(data) != data.size() || !file.flush())
        throw Failure(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

namespace {

const char kPkcs1Label[] = "RSA PRIVATE KEY";
const char kPkcs8Label[] = "PRIVATE KEY";

// The DER between "-----BEGIN <label>-----" and "-----END <label>-----", or
// an empty array when the file holds no such block.
QByteArray pemBlock(const QByteArray& pem, const char* label, bool* encrypted)
{
    const QByteArray begin = QByteArray("-----BEGIN ") + label + "-----";
    const QByteArray end = QByteArray("-----END ") + label + "-----";
    // Only the first block with this label is used.
    const int from = pem.indexOf(begin);
    if (from < 0)
        return QByteArray();
    const int to = pem.indexOf(end, from + begin.size());
    if (to < 0)
        return QByteArray();
    QByteArray base64;
    for (const QByteArray& rawLine : pem.mid(from + begin.size(), to - from - begin.size())
                                         .split('\n')) {
        const QByteArray line = rawLine.trimmed();
        // Any line holding a colon counts as a header and is kept out of the base64; a Proc-Type
        // header that says ENCRYPTED marks the key as encrypted.
        if (line.startsWith("Proc-Type:") && line.contains("ENCRYPTED"))
            *encrypted = true;
        if (!line.contains(':'))
            base64 += line;
    }
    // Strict decoding: any invalid base64 gives an empty array, which the caller reports as a
    // missing block.
    const auto decoded =
        QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

} // namespace

PrivateKey::PrivateKey(const QString& pemPath)
{
    const QByteArray pem = readFile(pemPath, QStringLiteral("key"));
    bool encrypted = false;
    QByteArray der = pemBlock(pem, kPkcs1Label, &encrypted);
    // A missing PKCS#1 block, or one that fails to decode, leads to trying the PKCS#8 label.
    const bool pkcs8 = der.isEmpty();
    if (pkcs8)
        der = pemBlock(pem, kPkcs8Label, &encrypted);
    if (encrypted)
        throw Failure(QStringLiteral("cannot use key %1: encrypted keys are not supported")
                          .arg(pemPath));
    if (der.isEmpty())
        throw Failure(QStringLiteral("cannot use key %1: no PEM \"RSA PRIVATE KEY\" block")
                          .arg(pemPath));

    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    const unsigned long length = static_cast<unsigned long>(der.size());
    try {
        if (pkcs8) {
            // Imported with no password; a nonzero code is turned into the same crypt_exception
            // path that rsaImportKey uses.
            const int err = rsa_import_pkcs8(data, length, nullptr, 0, &m_Key);
            if (err != CRYPT_OK)
                throw crypt_exception(std::string("rsa_import_pkcs8: ") + error_to_string(err));
        } else {
            rsaImportKey(data, length, &m_Key);
        }
    } catch (const crypt_exception& e) {
        throw Failure(QStringLiteral("cannot use key %1: %2").arg(pemPath, e.what()));
    }
    // The key must be private and rsa_get_size must equal SIGNATURE_LENGTH; the message reports
    // that size times 8 as bits. m_Key is freed here because the destructor does not run when the
    // constructor throws.
    if (m_Key.type != PK_PRIVATE || rsa_get_size(&m_Key) != int(SIGNATURE_LENGTH)) {
        const int bits = rsa_get_size(&m_Key) * 8;
        const bool isPrivate = m_Key.type == PK_PRIVATE;
        rsa_free(&m_Key);
        throw Failure(QStringLiteral("cannot use key %1: the updater needs a %2-bit RSA "
                                     "private key, this is a %3-bit %4 key")
                          .arg(pemPath)
                          .arg(SIGNATURE_KEY_BITS)
                          .arg(bits)
                          .arg(isPrivate ? "private" : "public"));
    }
}

QByteArray pemEncode(const std::string& der, const char* label)
{
    const QByteArray base64 = QByteArray::fromStdString(der).toBase64();
    QByteArray pem = QByteArray("-----BEGIN ") + label + "-----\n";
    // Base64 is split into 64-character lines; the last line may be shorter.
    for (int at = 0; at < base64.size(); at += 64)
        pem += base64.mid(at, 64) + '\n';
    pem += QByteArray("-----END ") + label + "-----\n";
    return pem;
}

void startCrypto()
{
    try {
        cryptoInit();
    } catch (const crypt_exception& e) {
        // Turns the library's exception into a Failure, so main reports it with exit status 1.
        throw Failure(QString::fromStdString(e.what()));
    }
}

} // namespace publish
