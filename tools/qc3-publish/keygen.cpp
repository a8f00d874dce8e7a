// "keygen": a new signing key pair in the forms the publisher and the build use.
#include "commands.h"
#include "publishcommon.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace publish {

void runKeygen(const QStringList& arguments)
{
    QString privatePath;
    QString publicPath;
    Arguments args(arguments);
    while (!args.atEnd()) {
        const QString arg = args.next();
        QString value;
        if (args.option(arg, QStringLiteral("--private"), &value))
            privatePath = value;
        else if (args.option(arg, QStringLiteral("--public"), &value))
            publicPath = value;
        else
            throw UsageError(QStringLiteral("keygen: unknown argument '%1'").arg(arg));
    }
    if (privatePath.isEmpty() || publicPath.isEmpty())
        throw UsageError(QStringLiteral("keygen needs --private and --public"));
    // Replacing a signing key by accident would orphan every installation
    // that trusts it.
    for (const QString& path : {privatePath, publicPath}) {
        if (QFileInfo::exists(path))
            throw Failure(QStringLiteral("%1 already exists; not overwriting a key").arg(path));
    }

    startCrypto();
    rsa_key key;
    std::string privateDer;
    std::string publicDer;
    try {
        rsaMakeKey(SIGNATURE_KEY_BITS, &key);
        privateDer = rsaExportKey(&key, false);
        publicDer = rsaExportKey(&key, true);
        rsa_free(&key);
    } catch (const crypt_exception& e) {
        throw Failure(QStringLiteral("cannot make a key: %1").arg(e.what()));
    }

    // The private key is readable by its owner only, from its first byte on.
    const mode_t oldMask = ::umask(077);
    try {
        writeFileAtomically(privatePath, pemEncode(privateDer, "RSA PRIVATE KEY"),
                            QStringLiteral("private key"));
    } catch (...) {
        ::umask(oldMask);
        throw;
    }
    ::umask(oldMask);
    try {
        writeFileAtomically(publicPath, QByteArray::fromStdString(publicDer),
                            QStringLiteral("public key"));
    } catch (...) {
        // Half a pair is of no use and would block the next attempt.
        QFile::remove(privatePath);
        throw;
    }
}

} // namespace publish
