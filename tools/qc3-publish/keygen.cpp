// "keygen": new signing key pairs in the forms the publisher and the build use:
// an RSA pair for ".sig" and an Ed25519 pair for ".ed25519".
#include "commands.h"
#include "publishcommon.h"

#include "ed25519signer.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace publish {

namespace {

// The four output paths; parseOptions returns them only when none is empty and no two are equal.
struct KeygenOptions {
    QString privatePath;
    QString publicPath;
    QString ed25519PrivatePath;
    QString ed25519PublicPath;
};

// Each option is accepted as "--x VALUE" or "--x=VALUE"; if one is repeated, its last value wins.
KeygenOptions parseOptions(const QStringList& arguments)
{
    KeygenOptions options;
    Arguments args(arguments);
    while (!args.atEnd()) {
        const QString arg = args.next();
        QString value;
        if (args.option(arg, QStringLiteral("--private"), &value))
            options.privatePath = value;
        else if (args.option(arg, QStringLiteral("--public"), &value))
            options.publicPath = value;
        else if (args.option(arg, QStringLiteral("--ed25519-private"), &value))
            options.ed25519PrivatePath = value;
        else if (args.option(arg, QStringLiteral("--ed25519-public"), &value))
            options.ed25519PublicPath = value;
        else
            throw UsageError(QStringLiteral("keygen: unknown argument '%1'").arg(arg));
    }
    if (options.privatePath.isEmpty() || options.publicPath.isEmpty() ||
        options.ed25519PrivatePath.isEmpty() || options.ed25519PublicPath.isEmpty())
        throw UsageError(QStringLiteral(
            "keygen needs --private, --public, --ed25519-private and --ed25519-public"));
    const QStringList paths = {options.privatePath, options.publicPath,
                               options.ed25519PrivatePath, options.ed25519PublicPath};
    // A set of the paths is smaller than the list when any path repeats. For example, the same
    // file for --private and --public would have one key's write replace the other.
    if (QSet<QString>(paths.begin(), paths.end()).size() != paths.size())
        throw UsageError(QStringLiteral("keygen needs four different files"));
    return options;
}

// Writes a private key readable by its owner only, from its first byte on.
void writePrivateKey(const QString& path, const QByteArray& data, const QString& what)
{
    // umask is process-wide; 077 makes the temporary file created by the atomic write owner-only
    // from its creation. The old mask is restored whether the write succeeds or throws.
    const mode_t oldMask = ::umask(077);
    try {
        writeFileAtomically(path, data, what);
    } catch (...) {
        ::umask(oldMask);
        throw;
    }
    ::umask(oldMask);
}

} // namespace

void runKeygen(const QStringList& arguments)
{
    const KeygenOptions options = parseOptions(arguments);
    const QStringList paths = {options.privatePath, options.publicPath,
                               options.ed25519PrivatePath, options.ed25519PublicPath};
    // Replacing a signing key by accident would orphan every installation
    // that trusts it.
    for (const QString& path : paths) {
        // Checked before any key is made, so an existing file stops the command with nothing
        // written.
        if (QFileInfo::exists(path))
            throw Failure(QStringLiteral("%1 already exists; not overwriting a key").arg(path));
    }

    // The crypto library must be started before rsaMakeKey can run.
    startCrypto();
    rsa_key key;
    std::string privateDer;
    std::string publicDer;
    try {
        // SIGNATURE_KEY_BITS is the size PrivateKey later demands; both halves are exported as DER
        // strings.
        rsaMakeKey(SIGNATURE_KEY_BITS, &key);
        privateDer = rsaExportKey(&key, false);
        publicDer = rsaExportKey(&key, true);
        rsa_free(&key);
    } catch (const crypt_exception& e) {
        throw Failure(QStringLiteral("cannot make a key: %1").arg(e.what()));
    }
    QByteArray seed;
    QByteArray ed25519Public;
    // A failure of either seed creation or public key derivation gets the same message.
    if (!Ed25519Signer::makeSeed(&seed) || !Ed25519Signer::publicKeyOf(seed, &ed25519Public))
        throw Failure(QStringLiteral("cannot make an Ed25519 key: libsodium did not start"));

    struct KeyFile {
        QString path;
        QByteArray data;
        bool isPrivate;
    };
    // Only the RSA private key is wrapped in PEM; its public half stays raw DER. The two private
    // files use the owner-only mask; the public ones are written with the normal mask.
    const KeyFile files[] = {
        {options.privatePath, pemEncode(privateDer, "RSA PRIVATE KEY"), true},
        {options.ed25519PrivatePath, Ed25519Signer::seedFileText(seed), true},
        {options.publicPath, QByteArray::fromStdString(publicDer), false},
        {options.ed25519PublicPath, ed25519Public, false},
    };
    QStringList written;
    try {
        for (const KeyFile& file : files) {
            if (file.isPrivate)
                writePrivateKey(file.path, file.data, QStringLiteral("private key"));
            else
                writeFileAtomically(file.path, file.data, QStringLiteral("public key"));
            // Appended only after a successful write, so the cleanup removes only files this run
            // created.
            written << file.path;
        }
    } catch (...) {
        // Half a pair is of no use and would block the next attempt.
        for (const QString& path : written)
            QFile::remove(path);
        throw;
    }
}

} // namespace publish
