/*
 * Builds and edits signed releases on disk for end-to-end tests. ReleaseBuilder runs the publisher
 * program with a server root and the signing keys, either straight into ROOT/N or through a
 * scratch root whose files are then copied in beside another product's release. PublishedRelease
 * loads one version directory's product ini into a section, key and value map, lets a test add,
 * change or drop lines and write the matching served files, and save() then rewrites the ini, its
 * packed container and both signatures. Edits to the map reach disk only through save(). The free
 * helpers read PEM and seed files, gzip content and check that the build under test trusts the
 * keys.
 */
#include "releasebuilder.h"

#include "installedversion.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "ed25519signer.h"
#include "fileserver.h"
#include "productini.h"
#include "releasesignature.h"
#include "signaturecheck.h"
#include "verifykey.h"

#include <qcpatch/lzma_container.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <zlib.h>

namespace {

// Separates the fields of a line value such as "digest::size"; findLine and replaceDownload split
// on it, and the add methods join with it.
const QString FieldSeparator = QStringLiteral("::");

// Every digest field written here comes from CheckSigFunc::digestOf.
QString digestOf(const QByteArray& data)
{
    return CheckSigFunc::digestOf(data);
}

// The DER private key inside a PEM file.
QByteArray pemBody(const QString& pemPath)
{
    // Drops the armour lines that begin with dashes and joins the rest, trimmed, into one base64
    // text; a missing file yields empty bytes.
    QByteArray base64;
    for (const QByteArray& line : readTestFile(pemPath).split('\n')) {
        if (!line.startsWith("-----"))
            base64 += line.trimmed();
    }
    return QByteArray::fromBase64(base64);
}

// Imports the PEM's key into *key, and a crypt_exception from initialisation or import gives
// false. On true the caller owns the key and frees it with rsa_free, as buildTrustsSigningKeys and
// save do.
bool withPrivateKey(const QString& pemPath, rsa_key* key)
{
    const QByteArray der = pemBody(pemPath);
    try {
        cryptoInit();
        rsaImportKey(reinterpret_cast<const unsigned char*>(der.constData()),
                     static_cast<unsigned long>(der.size()), key);
        return true;
    } catch (const crypt_exception&) {
        return false;
    }
}

// Compresses through a scratch file because the gzip stream API writes to a path. The file is
// opened with mode wb9 (binary, level 9), read back, then removed. An empty result means the file
// could not be opened or read back.
QByteArray gzipped(const QByteArray& content, const QString& scratchPath)
{
    QDir().mkpath(QFileInfo(scratchPath).absolutePath());
    gzFile out = gzopen(QFile::encodeName(scratchPath).constData(), "wb9");
    if (!out)
        return QByteArray();
    if (!content.isEmpty())
        gzwrite(out, content.constData(), static_cast<unsigned>(content.size()));
    gzclose(out);
    const QByteArray packed = readTestFile(scratchPath);
    QFile::remove(scratchPath);
    return packed;
}

} // namespace

bool writeTestFile(const QString& path, const QByteArray& content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // Truncate replaces any older, longer content, and a short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(content) == content.size();
}

// A missing or unreadable file gives the same empty bytes as an empty file, so callers cannot tell
// them apart.
QByteArray readTestFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Checks both halves. The RSA public key exported from the PEM must equal the compiled-in
// VERIFY_KEY bytes exactly, and the Ed25519 public key derived from the seed must be among
// ReleaseSignature::ed25519Keys(). The first read failure or mismatch gives false.
bool buildTrustsSigningKeys(const SigningKeys& keys)
{
    rsa_key key;
    if (!withPrivateKey(keys.rsaPem, &key))
        return false;
    std::string publicDer;
    try {
        // An export failure leaves publicDer empty, and the key is freed either way before the
        // comparison.
        publicDer = rsaExportKey(&key, true);
    } catch (const crypt_exception&) {
    }
    rsa_free(&key);
    if (publicDer != std::string(reinterpret_cast<const char*>(VERIFY_KEY), VERIFY_KEY_LENGTH))
        return false;
    QByteArray seed;
    QByteArray publicKey;
    return Ed25519Signer::parseSeedFile(readTestFile(keys.ed25519Seed), &seed)
            && Ed25519Signer::publicKeyOf(seed, &publicKey)
            && ReleaseSignature::ed25519Keys().contains(publicKey);
}

QByteArray ed25519SignatureOf(const QByteArray& data, const QString& seedFile)
{
    QByteArray seed;
    QByteArray signature;
    if (!Ed25519Signer::parseSeedFile(readTestFile(seedFile), &seed)
            || !Ed25519Signer::sign(data, seed, &signature))
        return QByteArray();
    return signature;
}

PublishedRelease::PublishedRelease(const QString& versionDir, bool client,
                                   const SigningKeys& keys)
    : m_VersionDir(versionDir)
    , m_Client(client)
    , m_Keys(keys)
{
}

QString PublishedRelease::iniName() const
{
    // The client flag selects product ini 1, otherwise 0, from the file server's naming.
    return FileServer::productIniName(m_Client ? 1 : 0);
}

QString PublishedRelease::iniPath() const
{
    return m_VersionDir + QLatin1Char('/') + iniName();
}

// When the ini file is missing, m_Lines and the identity are left untouched; otherwise the map is
// rebuilt from scratch. A missing product becomes empty, and a missing or non-numeric version
// becomes 0 through toInt. A key repeated within a section keeps its last value.
bool PublishedRelease::load()
{
    const QString path = m_VersionDir + QLatin1Char('/') + iniName();
    if (!QFileInfo(path).isFile())
        return false;
    m_Lines.clear();
    const ProductIni ini = ProductIni::read(path);
    m_Product = ini.product().value_or(QString());
    m_Version = ini.version().value_or(QString()).toInt();
    for (const ProductIni::Section& section : ini.sections()) {
        for (const ProductIni::Line& line : section.lines)
            m_Lines[section.name][line.key] = line.value;
    }
    return true;
}

bool PublishedRelease::save(QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    // The steps run in order and stop at the first failure. Files written by earlier steps stay on
    // disk, so a failed save can leave a new ini beside older signatures.
    const QString path = iniPath();
    if (!ProductIni::write(path, m_Lines, {m_Product, m_Version}))
        return fail(QStringLiteral("cannot write ") + path);
    // The ini is read back after writing, so the container and both signatures cover exactly the
    // bytes on disk.
    const QByteArray ini = readTestFile(path);

    // The packed copy of those same bytes is served beside the ini.
    qcpatch::ByteSink container;
    if (!qcpatch::PackLzmaBuffer(reinterpret_cast<const uint8_t*>(ini.constData()),
                                 static_cast<size_t>(ini.size()), false, &container))
        return fail(QStringLiteral("cannot pack the product ini"));
    if (!writeTestFile(path + QStringLiteral("._lzma2_"),
                       QByteArray(reinterpret_cast<const char*>(container.Data()),
                                  static_cast<int>(container.Length()))))
        return fail(QStringLiteral("cannot write the product ini container"));

    rsa_key key;
    if (!withPrivateKey(m_Keys.rsaPem, &key))
        return fail(QStringLiteral("cannot read the signing key ") + m_Keys.rsaPem);
    QByteArray signature;
    // rsaSign reports failure by throwing. rsa_free runs on both the success path and the
    // exception path.
    try {
        const std::string sig = rsaSign(&key, reinterpret_cast<const unsigned char*>(ini.constData()),
                                        static_cast<unsigned long>(ini.size()));
        signature = QByteArray(sig.data(), static_cast<int>(sig.size()));
    } catch (const crypt_exception& e) {
        rsa_free(&key);
        return fail(QStringLiteral("cannot sign: ") + QString::fromLocal8Bit(e.what()));
    }
    rsa_free(&key);
    if (!writeTestFile(path + QStringLiteral(".sig"), signature))
        return fail(QStringLiteral("cannot write the signature"));

    // An empty result is the helper's failure signal: either the seed file held no seed or signing
    // failed.
    const QByteArray ed25519 = ed25519SignatureOf(ini, m_Keys.ed25519Seed);
    if (ed25519.isEmpty())
        return fail(QStringLiteral("cannot sign with the Ed25519 key ") + m_Keys.ed25519Seed);
    if (!writeTestFile(path + QStringLiteral(".ed25519"), ed25519))
        return fail(QStringLiteral("cannot write the Ed25519 signature"));
    return true;
}

// Older kept copies are removed first because QFile::copy does not overwrite an existing file. The
// ini, its .sig and its .ed25519 are copied in that order, and the packed container is not copied.
// The first failed copy returns false and leaves the earlier copies in place.
bool PublishedRelease::keepIn(const QString& dir) const
{
    const QString kept = InstalledVersion::keptReleasePathIn(dir);
    const QString ini = m_VersionDir + QLatin1Char('/') + iniName();
    for (const QString& suffix :
         {QString(), QStringLiteral(".sig"), QStringLiteral(".ed25519")}) {
        QFile::remove(kept + suffix);
        if (!QFile::copy(ini + suffix, kept + suffix))
            return false;
    }
    return true;
}

void PublishedRelease::setIdentity(const QString& product, int version)
{
    m_Product = product;
    m_Version = version;
}

QString PublishedRelease::value(const QString& section, const QString& key) const
{
    return m_Lines.value(section).value(key);
}

void PublishedRelease::setLine(const QString& section, const QString& key, const QString& value)
{
    m_Lines[section][key] = value;
}

void PublishedRelease::removeLine(const QString& section, const QString& key)
{
    // A section whose last key is removed is dropped too, so sections() lists no section emptied
    // this way.
    auto it = m_Lines.find(section);
    if (it == m_Lines.end())
        return;
    it->remove(key);
    if (it->isEmpty())
        m_Lines.erase(it);
}

// Scans sections and keys in sorted map order, skips the section named delete, and returns the
// first match. A key ending in _patch_ marks a patch line, and that must agree with patch. With
// five fields the target is the fifth field, otherwise the key itself: "ab::12" under key bin/x
// targets bin/x, while "ab::12::cd::30::bin/y" targets bin/y. For patches, a non-empty baseDigest
// must equal the third field, ignoring case.
bool PublishedRelease::findLine(const QString& targetPath, bool patch, QString* section,
                                QString* key, const QString& baseDigest) const
{
    for (auto s = m_Lines.cbegin(); s != m_Lines.cend(); ++s) {
        if (s.key() == QLatin1String("delete"))
            continue;
        for (auto line = s->cbegin(); line != s->cend(); ++line) {
            const QStringList fields = line.value().split(FieldSeparator);
            const bool isPatch = line.key().endsWith(QLatin1String("_patch_"));
            if (isPatch != patch)
                continue;
            const QString target = fields.size() == 5 ? fields.at(4) : line.key();
            if (target != targetPath)
                continue;
            if (patch && !baseDigest.isEmpty()
                    && fields.at(2).compare(baseDigest, Qt::CaseInsensitive) != 0)
                continue;
            *section = s.key();
            *key = line.key();
            return true;
        }
    }
    return false;
}

QString PublishedRelease::servedPath(const QString& section, const QString& key) const
{
    return m_VersionDir + QLatin1Char('/') + section + QLatin1Char('/') + key;
}

bool PublishedRelease::addPlainFile(const QString& section, const QString& installedPath,
                                    const QByteArray& content)
{
    // The installed path serves as both the key and the served file's relative path, and the line
    // lists the digest and size of the bytes served.
    if (!writeTestFile(servedPath(section, installedPath), content))
        return false;
    setLine(section, installedPath,
            digestOf(content) + FieldSeparator + QString::number(content.size()));
    return true;
}

bool PublishedRelease::addGzipFile(const QString& section, const QString& key,
                                   const QString& targetPath, const QByteArray& content)
{
    // The scratch file is the served path with .tmp appended, so it lands in the same directory;
    // gzipped removes it again.
    const QByteArray packed = gzipped(content, servedPath(section, key) + QStringLiteral(".tmp"));
    if (packed.isEmpty() || !writeTestFile(servedPath(section, key), packed))
        return false;
    // The fields in order are the digest and size of the gzip download, then the digest and size
    // of the unpacked content, then the target path that findLine reads as the fifth field.
    setLine(section, key,
            QStringList{digestOf(packed), QString::number(packed.size()), digestOf(content),
                        QString::number(content.size()), targetPath}
                    .join(FieldSeparator));
    return true;
}

bool PublishedRelease::replaceDownload(const QString& section, const QString& key,
                                       const QByteArray& bytes)
{
    // Only the first two fields, the download's digest and size, are rewritten; any later fields,
    // such as an unpacked digest, keep their old values. A missing line reads as empty text, which
    // splits into one field, so it fails before any file is written.
    QStringList fields = value(section, key).split(FieldSeparator);
    if (fields.size() < 2 || !writeTestFile(servedPath(section, key), bytes))
        return false;
    fields[0] = digestOf(bytes);
    fields[1] = QString::number(bytes.size());
    setLine(section, key, fields.join(FieldSeparator));
    return true;
}

ReleaseBuilder::ReleaseBuilder(const QString& serverRoot, const QString& publisherProgram,
                               const SigningKeys& keys)
    : m_ServerRoot(serverRoot)
    , m_Program(publisherProgram)
    , m_Keys(keys)
{
}

QString ReleaseBuilder::versionDir(int version) const
{
    return m_ServerRoot + QLatin1Char('/') + QString::number(version);
}

PublishedRelease ReleaseBuilder::release(int version, bool client) const
{
    // The result of load() is ignored: with no ini, the release has no lines, an empty product and
    // version 0.
    PublishedRelease release(versionDir(version), client, m_Keys);
    release.load();
    return release;
}

bool ReleaseBuilder::run(const QStringList& arguments)
{
    // The program is checked first so that a missing build leaves a readable reason in lastOutput.
    if (!QFileInfo(m_Program).isExecutable()) {
        m_LastOutput = m_Program + QStringLiteral(" is not built");
        return false;
    }
    QProcess process;
    // Merged channels put standard error into the same readAll as standard output, so lastOutput
    // holds both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(m_Program, arguments);
    // A timeout of -1 waits without limit. Success needs a finished process, a normal exit and
    // exit code 0.
    const bool ended = process.waitForFinished(-1);
    m_LastOutput = QString::fromLocal8Bit(process.readAll());
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool ReleaseBuilder::publish(const Options& options)
{
    // options.client picks the product name client, otherwise update.
    QStringList arguments{QStringLiteral("release"),
                          QStringLiteral("--product"),
                          options.client ? QStringLiteral("client") : QStringLiteral("update"),
                          QStringLiteral("--version"),
                          QString::number(options.version),
                          QStringLiteral("--input"),
                          options.input,
                          QStringLiteral("--out"),
                          m_ServerRoot,
                          QStringLiteral("--key"),
                          m_Keys.rsaPem,
                          QStringLiteral("--ed25519-key"),
                          m_Keys.ed25519Seed};
    // Each previous version and each deletion repeats its flag. For example, the deletion pair
    // {"bin/old.dll", 3} becomes --delete bin/old.dll=3.
    for (const QString& previous : options.previous)
        arguments << QStringLiteral("--previous") << previous;
    for (const auto& deletion : options.deletions)
        arguments << QStringLiteral("--delete")
                  << deletion.first + QLatin1Char('=') + QString::number(deletion.second);
    return run(arguments);
}

bool ReleaseBuilder::publishInto(const Options& options, const QString& scratchRoot)
{
    // A second builder with the same program and keys publishes into scratchRoot, so the program
    // never writes into this root's version directory. Its files, hidden ones and those in
    // subdirectories included, are then copied there. The scratch tree is left in place.
    ReleaseBuilder scratch(scratchRoot, m_Program, m_Keys);
    if (!scratch.publish(options)) {
        m_LastOutput = scratch.lastOutput();
        return false;
    }
    const QString from = scratch.versionDir(options.version);
    const QString to = versionDir(options.version);
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        // An existing target means both releases would serve the same file, and that is refused.
        // Files copied before the conflict stay in place.
        if (QFileInfo::exists(target)) {
            m_LastOutput = QStringLiteral("both releases serve ") + target;
            return false;
        }
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target)) {
            m_LastOutput = QStringLiteral("cannot copy ") + source;
            return false;
        }
    }
    return true;
}
