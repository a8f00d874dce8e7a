// "release": one version directory as the file server serves it.
//
// ROOT/N/ holds the product ini, its LZMA2 container and its ".sig", and one
// folder per product ini section with the files listed there. Sections:
// every top-level folder of the input is a section of the same name, and the
// files at the top level of the input form the section "root". A top-level
// folder named "delete" becomes the section "delete_", because "delete" lists
// deletions. Every file is listed as a packed file whose key is its full path
// inside the input plus "._lzma2_": the updater saves each download under its
// key alone, so keys must be unique across all sections.
#include "commands.h"
#include "publishcommon.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "productini.h"

#include "engine_status.h"
#include "ensemble_patch.h"
#include "ensemble_patch_generator.h"
#include "log.h"
#include "lzma_container.h"
#include "streams.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace publish {

namespace {

const QString kContainerSuffix = QStringLiteral("._lzma2_");
const QString kPatchSuffix = QStringLiteral("_patch_");
const QString kSignatureSuffix = QStringLiteral(".sig");
const QString kFieldSeparator = QStringLiteral("::");
const QString kDeleteSection = QStringLiteral("delete");
const QString kTopLevelSection = QStringLiteral("root");

// Keeps the engine's first error, so that a failure can name its reason.
class EngineErrors : public qclog::LogBase
{
public:
    void Output(const std::string& message, int level, const std::string&, uint64_t,
                const std::string&, const std::string&) override
    {
        if (level <= qclog::LOG_ERROR && m_First.isEmpty())
            m_First = QString::fromStdString(message).trimmed();
    }
    // ": reason" when the engine gave one.
    QString reason()
    {
        const QString text = m_First.isEmpty() ? QString() : QStringLiteral(": ") + m_First;
        m_First.clear();
        return text;
    }

private:
    QString m_First;
};

EngineErrors* engineErrors = nullptr;

QString engineReason()
{
    return engineErrors ? engineErrors->reason() : QString();
}

struct ReleaseOptions {
    bool client = true;
    int version = 0;
    QString input;
    QString out;
    QString key;
    QStringList previous;
    QList<std::pair<QString, int>> deletions;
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
        } else if (args.option(arg, QStringLiteral("--previous"), &value)) {
            options.previous << value;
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
        {!options.out.isEmpty(), "--out"}, {!options.key.isEmpty(), "--key"}};
    for (const auto& r : required) {
        if (!r.first)
            throw UsageError(QStringLiteral("release needs %1").arg(r.second));
    }
    return options;
}

QString sectionFor(const QString& relativePath)
{
    const int slash = relativePath.indexOf('/');
    if (slash < 0)
        return kTopLevelSection;
    const QString folder = relativePath.left(slash);
    return folder == kDeleteSection ? folder + '_' : folder;
}

// The input's files (not folders), as sorted relative paths.
QStringList inputFiles(const QString& input)
{
    QStringList files;
    const QDir root(QFileInfo(input).absoluteFilePath());
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = root.relativeFilePath(it.next());
        // "::" separates the fields of a product ini value.
        if (relative.contains(kFieldSeparator))
            throw Failure(QStringLiteral("cannot publish %1: file names must not contain \"::\"")
                              .arg(relative));
        files << relative;
    }
    files.sort();
    return files;
}

QString joinFields(const QString& digest, qint64 size, const QString& targetDigest,
                   qint64 targetSize, const QString& targetPath)
{
    return QStringList{digest, QString::number(size), targetDigest, QString::number(targetSize),
                       targetPath}
        .join(kFieldSeparator);
}

QByteArray sinkBytes(const qcpatch::ByteSink& sink)
{
    return QByteArray(reinterpret_cast<const char*>(sink.Data()), static_cast<int>(sink.Length()));
}

// The container of data. It is unpacked again before use: a release must
// never carry a container that the updater cannot turn back into the file.
QByteArray packFile(const QByteArray& data, bool preprocess, const QString& name)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    qcpatch::ByteSink container;
    qcpatch::ByteSink unpacked;
    if (!qcpatch::PackLzmaBuffer(bytes, data.size(), preprocess, &container))
        throw Failure(QStringLiteral("cannot pack %1%2").arg(name, engineReason()));
    if (!qcpatch::UnpackLzmaBuffer(container.Data(), container.Length(), &unpacked) ||
        sinkBytes(unpacked) != data)
        throw Failure(QStringLiteral("cannot pack %1: the container does not unpack to the file")
                          .arg(name));
    return sinkBytes(container);
}

// The ensemble patch from oldData to newData, checked by applying it.
QByteArray makePatch(const QByteArray& oldData, const QByteArray& newData, const QString& name)
{
    const auto* oldBytes = reinterpret_cast<const uint8_t*>(oldData.constData());
    qcpatch::ByteSink patch;
    if (!qcpatch::GenerateEnsemblePatch(oldBytes, oldData.size(),
                                        reinterpret_cast<const uint8_t*>(newData.constData()),
                                        newData.size(), &patch))
        throw Failure(QStringLiteral("cannot make a patch for %1%2").arg(name, engineReason()));
    qcpatch::ByteSink patched;
    if (qcpatch::ApplyEnsemblePatch(oldBytes, oldData.size(), patch.Data(), patch.Length(),
                                    &patched) != qcpatch::STATUS_OK ||
        sinkBytes(patched) != newData)
        throw Failure(QStringLiteral("cannot make a patch for %1: the patch does not apply")
                          .arg(name));
    return sinkBytes(patch);
}

bool isExecutable(const QByteArray& data)
{
    return !qcpatch::FindContainerElements(reinterpret_cast<const uint8_t*>(data.constData()),
                                           data.size())
                .empty();
}

// The product ini lines, per section, in the value form the updater splits.
typedef ProductIni::Lines IniContent;

struct Counts {
    int files = 0;
    int patches = 0;
};

void addFile(const ReleaseOptions& options, const QString& relative, const QString& stage,
             IniContent* ini, Counts* counts)
{
    const QString section = sectionFor(relative);
    const QByteArray data = readFile(options.input + '/' + relative, QStringLiteral("input file"));
    const QString digest = CheckSigFunc::digestOf(data);

    const QString key = relative + kContainerSuffix;
    const QByteArray container = packFile(data, true, relative);
    writeNewFile(stage + '/' + section + '/' + key, container);
    (*ini)[section][key] = joinFields(CheckSigFunc::digestOf(container), container.size(),
                                      digest, data.size(), relative);
    ++counts->files;

    // Patches only for executables: the engine cannot patch from an empty
    // file, and other files compress about as well as they patch.
    if (data.isEmpty() || !isExecutable(data))
        return;
    QStringList patchedBases;
    for (const QString& previous : options.previous) {
        const QString oldPath = previous + '/' + relative;
        if (!QFileInfo(oldPath).isFile())
            continue;
        const QByteArray oldData = readFile(oldPath, QStringLiteral("previous file"));
        const QString baseDigest = CheckSigFunc::digestOf(oldData);
        if (oldData.isEmpty() || oldData == data || patchedBases.contains(baseDigest))
            continue;
        patchedBases << baseDigest;
        const QByteArray patch = makePatch(oldData, data, relative);
        // The base digest in the name keeps the patches of one file apart.
        const QString patchKey = relative + '.' + baseDigest.left(16) + kPatchSuffix;
        writeNewFile(stage + '/' + section + '/' + patchKey, patch);
        (*ini)[section][patchKey] = joinFields(CheckSigFunc::digestOf(patch), patch.size(),
                                               baseDigest, oldData.size(), relative);
        ++counts->patches;
    }
}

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

} // namespace

void runRelease(const QStringList& arguments)
{
    const ReleaseOptions options = parseOptions(arguments);
    EngineErrors errors;
    engineErrors = &errors;
    struct Detach {
        ~Detach() { engineErrors = nullptr; }
    } detach;
    if (!QFileInfo(options.input).isDir())
        throw Failure(QStringLiteral("input folder %1 does not exist").arg(options.input));
    for (const QString& previous : options.previous) {
        if (!QFileInfo(previous).isDir())
            throw Failure(QStringLiteral("previous installation %1 does not exist").arg(previous));
    }
    startCrypto();
    PrivateKey key(options.key);
    const QStringList files = inputFiles(options.input);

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

    IniContent ini;
    Counts counts;
    for (const QString& relative : files)
        addFile(options, relative, stage.path(), &ini, &counts);
    for (const auto& deletion : options.deletions)
        ini[kDeleteSection][deletion.first] = QString::number(deletion.second);
    // The updater refuses a product ini without lines.
    if (ini.isEmpty())
        throw Failure(QStringLiteral("input folder %1 holds no files").arg(options.input));

    const QString iniName =
        options.client ? QStringLiteral("qc3_") + clientTypeName(true) + QStringLiteral(".ini")
                       : clientTypeName(false) + QStringLiteral(".ini");
    // The signed ini names its product and version, so that it cannot be
    // served as another release.
    const QByteArray iniData = writeProductIni(stage.filePath(iniName), ini,
                                               {clientTypeName(options.client), options.version});
    writeNewFile(stage.filePath(iniName + kContainerSuffix),
                 packFile(iniData, false, iniName));
    const QByteArray sig = sign(key, iniData);
    writeNewFile(stage.filePath(iniName + kSignatureSuffix), sig);

    // The temporary directory is private to its owner; a release is served.
    QFile::setPermissions(stage.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::ExeOther);
    // rename() replaces an empty directory but never a non-empty one.
    if (std::rename(QFile::encodeName(stage.path()).constData(),
                    QFile::encodeName(target).constData()) != 0)
        throw Failure(QStringLiteral("cannot move the release into %1: %2")
                          .arg(target, QString::fromLocal8Bit(std::strerror(errno))));
    stage.setAutoRemove(false);

    std::printf("release %d written to %s: %d files, %d patches\n", options.version,
                QFile::encodeName(target).constData(), counts.files, counts.patches);
    if (!CheckSigFunc::signatureValid(iniData, sig))
        std::fprintf(stderr, "qc3-publish: warning: this key is not the one built into this "
                             "updater; only an updater built with its public key accepts the "
                             "release\n");
}

} // namespace publish
