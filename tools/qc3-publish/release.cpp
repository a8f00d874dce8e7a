// "release": one version directory as the file server serves it.
//
// ROOT/N/ holds the product ini, its LZMA2 container, its ".sig" (RSA) and its
// ".ed25519" (Ed25519, over the same bytes), and one folder per product ini
// section with the files listed there. Sections:
// every top-level folder of the input is a section of the same name, and the
// files at the top level of the input form the section "root". A top-level
// folder named "delete" becomes the section "delete_", because "delete" lists
// deletions. Every file is listed as a packed file whose key is its full path
// inside the input plus "._lzma2_": the updater saves each download under its
// key alone, so keys must be unique across all sections. Every file that
// differs from its copy in a --previous installation also gets a patch from
// that copy, listed only when it is smaller than the container.
#include "commands.h"
#include "enginecalls.h"
#include "jobpool.h"
#include "progressline.h"
#include "publishcommon.h"
#include "releasefiles.h"
#include "tool_status.h"

#include "ed25519signature.h"
#include "ed25519signer.h"
#include "fileserver.h"
#include "productini.h"
#include "productinilines.h"
#include "releaseformat.h"
#include "releasesignature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace publish {

namespace {

struct ReleaseOptions {
    bool client = true;
    int version = 0;
    QString input;
    QString out;
    QString key;
    QString ed25519Key;
    QStringList previous;
    QList<std::pair<QString, int>> deletions;
    int workers = JobPool::coreCount();
};

ReleaseOptions parseOptions(const QStringList& arguments)
{
    ReleaseOptions options;
    bool haveProduct = false;
    bool haveVersion = false;
    Arguments args(arguments);
    while (!args.atEnd()) {
        const QString arg = args.next();
        QString value;
        if (args.option(arg, QStringLiteral("--product"), &value)) {
            if (value != QLatin1String("client") && value != QLatin1String("update"))
                throw UsageError(
                    QStringLiteral("--product must be client or update, not '%1'").arg(value));
            options.client = value == QLatin1String("client");
            haveProduct = true;
        } else if (args.option(arg, QStringLiteral("--version"), &value)) {
            options.version = parseInt(value, QStringLiteral("--version"), 1,
                                       std::numeric_limits<qint32>::max());
            haveVersion = true;
        } else if (args.option(arg, QStringLiteral("--input"), &value)) {
            options.input = value;
        } else if (args.option(arg, QStringLiteral("--out"), &value)) {
            options.out = value;
        } else if (args.option(arg, QStringLiteral("--key"), &value)) {
            options.key = value;
        } else if (args.option(arg, QStringLiteral("--ed25519-key"), &value)) {
            options.ed25519Key = value;
        } else if (args.option(arg, QStringLiteral("--previous"), &value)) {
            options.previous << value;
        } else if (args.option(arg, QStringLiteral("--jobs"), &value)) {
            options.workers = parseInt(value, QStringLiteral("--jobs"), 1, 1024);
        } else if (args.option(arg, QStringLiteral("--delete"), &value)) {
            const int equals = value.lastIndexOf('=');
            if (equals <= 0)
                throw UsageError(QStringLiteral("--delete needs PATH=CODE, not '%1'").arg(value));
            const QString path = value.left(equals);
            const int code = parseInt(value.mid(equals + 1), QStringLiteral("the delete code"),
                                      0, std::numeric_limits<qint32>::max());
            // The updater ignores lines that would reach outside the installation.
            if (!ProductIni::isContainedPath(path))
                throw UsageError(QStringLiteral("--delete path '%1' must be a path inside "
                                                "the installation")
                                     .arg(path));
            options.deletions.append({path, code});
        } else {
            throw UsageError(QStringLiteral("release: unknown argument '%1'").arg(arg));
        }
    }
    const std::pair<bool, const char*> required[] = {
        {haveProduct, "--product"}, {haveVersion, "--version"}, {!options.input.isEmpty(), "--input"},
        {!options.out.isEmpty(), "--out"}, {!options.key.isEmpty(), "--key"},
        {!options.ed25519Key.isEmpty(), "--ed25519-key"}};
    for (const auto& r : required) {
        if (!r.first)
            throw UsageError(QStringLiteral("release needs %1").arg(r.second));
    }
    return options;
}

// The product ini lines, per section, in the value form the updater splits.
typedef ProductIni::Lines IniContent;

QByteArray writeProductIni(const QString& path, const IniContent& ini,
                           const ProductIni::Identity& identity)
{
    if (!ProductIni::write(path, ini, identity))
        throw Failure(QStringLiteral("cannot write %1").arg(path));
    return readFile(path, QStringLiteral("product ini"));
}

QByteArray sign(PrivateKey& key, const QByteArray& data)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const unsigned long length = static_cast<unsigned long>(data.size());
    try {
        const std::string sig = rsaSign(key.key(), bytes, length);
        if (!rsaVerify(key.key(), bytes, length,
                       reinterpret_cast<const unsigned char*>(sig.data()), sig.size()))
            throw Failure(QStringLiteral("the signature of the product ini does not verify"));
        return QByteArray::fromStdString(sig);
    } catch (const crypt_exception& e) {
        throw Failure(QStringLiteral("cannot sign the product ini: %1").arg(e.what()));
    }
}

// The seed in an Ed25519 private key file, as keygen writes it.
QByteArray readEd25519Seed(const QString& path)
{
    QByteArray seed;
    if (!Ed25519Signer::parseSeedFile(readFile(path, QStringLiteral("Ed25519 key")), &seed))
        throw Failure(QStringLiteral("cannot use Ed25519 key %1: not the %2 hexadecimal digits "
                                     "of a seed, as 'qc3-publish keygen --ed25519-private' "
                                     "writes it")
                          .arg(path)
                          .arg(2 * Ed25519Signer::SeedSize));
    return seed;
}

// The Ed25519 signature of the product ini, checked with the public key
// before it is written, as the RSA one is.
QByteArray signEd25519(const QByteArray& seed, const QByteArray& publicKey, const QByteArray& data)
{
    QByteArray sig;
    if (!Ed25519Signer::sign(data, seed, &sig))
        throw Failure(QStringLiteral("cannot sign the product ini with the Ed25519 key"));
    if (Ed25519Signature::check(data, sig, {publicKey}) != Ed25519Signature::Status::Valid)
        throw Failure(QStringLiteral("the Ed25519 signature of the product ini does not verify"));
    return sig;
}

} // namespace

void runRelease(const QStringList& arguments)
{
    const ReleaseOptions options = parseOptions(arguments);
    if (!QFileInfo(options.input).isDir())
        throw Failure(QStringLiteral("input folder %1 does not exist").arg(options.input));
    for (const QString& previous : options.previous) {
        if (!QFileInfo(previous).isDir())
            throw Failure(QStringLiteral("previous installation %1 does not exist").arg(previous));
    }
    startCrypto();
    PrivateKey key(options.key);
    const QByteArray ed25519Seed = readEd25519Seed(options.ed25519Key);
    QByteArray ed25519Public;
    if (!Ed25519Signer::publicKeyOf(ed25519Seed, &ed25519Public))
        throw Failure(QStringLiteral("cannot use Ed25519 key %1: libsodium did not start")
                          .arg(options.ed25519Key));
    // The updater's own files are patched by the updater already installed;
    // the client's by this release's updater, which reads the second format.
    ReleaseFiles files(options.input, options.previous,
                       options.client ? PatchFormat::Second : PatchFormat::First);

    const QString root = QDir::cleanPath(options.out);
    const QString target = root + '/' + QString::number(options.version);
    if (!QDir().mkpath(root))
        throw Failure(QStringLiteral("cannot create output folder %1").arg(root));
    const QFileInfo targetInfo(target);
    if (targetInfo.exists() &&
        (!targetInfo.isDir() || !QDir(target).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                       QDir::Hidden | QDir::System)))
        throw Failure(QStringLiteral("release %1 already exists in %2").arg(options.version)
                          .arg(root));

    // Built beside its final place and renamed into it at the end, so that a
    // failure never leaves a partial version directory to be served.
    QTemporaryDir stage(root + QStringLiteral("/.%1.partial-XXXXXX").arg(options.version));
    if (!stage.isValid())
        throw Failure(QStringLiteral("cannot write to output folder %1: %2")
                          .arg(root, stage.errorString()));

    {
        ProgressLine progress(stderr);
        files.build(stage.path(), options.workers, JobPool::availableMemory(), &progress);
    }
    IniContent ini;
    files.addLines(&ini);
    for (const auto& deletion : options.deletions)
        ini[ReleaseFormat::DeleteSection][deletion.first] =
            ProductIniLines::valueOf(ProductDeleteLine{deletion.first, deletion.second});
    // The updater refuses a product ini without lines.
    if (ini.isEmpty())
        throw Failure(QStringLiteral("input folder %1 holds no files").arg(options.input));

    const int clientUpdate = options.client ? 1 : 0;
    const QString iniName = FileServer::productIniName(clientUpdate);
    // The signed ini names its product and version, so that it cannot be
    // served as another release.
    const QByteArray iniData = writeProductIni(stage.filePath(iniName), ini,
                                               {clientTypeName(options.client), options.version});
    writeNewFile(stage.filePath(FileServer::productIniContainerName(clientUpdate)),
                 packFile(iniData, false, iniName));
    const QByteArray sig = sign(key, iniData);
    writeNewFile(stage.filePath(FileServer::productIniSignatureName(clientUpdate)), sig);
    writeNewFile(stage.filePath(FileServer::productIniEd25519SignatureName(clientUpdate)),
                 signEd25519(ed25519Seed, ed25519Public, iniData));

    // The temporary directory is private to its owner; a release is served.
    QFile::setPermissions(stage.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::ExeOther);
    // rename() replaces an empty directory but never a non-empty one.
    if (std::rename(QFile::encodeName(stage.path()).constData(),
                    QFile::encodeName(target).constData()) != 0)
        throw Failure(QStringLiteral("cannot move the release into %1: %2")
                          .arg(target, QString::fromLocal8Bit(tool_status::ErrnoText(errno).c_str())));
    stage.setAutoRemove(false);

    std::fputs(files.summary().toLocal8Bit().constData(), stdout);
    std::printf("release %d written to %s: %d files, %d patches", options.version,
                QFile::encodeName(target).constData(), files.fileCount(),
                files.listedPatchCount());
    if (files.unlistedPatchCount() > 0)
        std::printf(" (%d more, in parentheses, left out: not smaller than the container)",
                    files.unlistedPatchCount());
    std::printf("\n");
    if (!ReleaseSignature::isValid(iniData, sig))
        std::fprintf(stderr, "qc3-publish: warning: this RSA key is not the one built into this "
                             "updater; only an updater built with its public key accepts the "
                             "release\n");
    if (!ReleaseSignature::ed25519Keys().contains(ed25519Public))
        std::fprintf(stderr, "qc3-publish: warning: this Ed25519 key is not among those built "
                             "into this updater; only an updater that trusts its public key "
                             "accepts the release\n");
}

} // namespace publish
