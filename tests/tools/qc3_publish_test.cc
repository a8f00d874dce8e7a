// Runs the built qc3-publish and reads what it wrote the way the updater does:
// the product ini through the updater's reader, containers and patches through
// the engine, both signatures through the updater's checks.
#include <qcpatch/ensemble_patch.h>
#include <qcpatch/lzma_container.h>

#include "UpdateMessage.pb.h"
#include "checksignaturetaskspecification.h"
#include "ed25519signature.h"
#include "ed25519signer.h"
#include "productini.h"
#include "releasesignature.h"
#include "signaturecheck.h"
#include "verifykey.h"
#include "versionsparser.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

const QString kProgram = QStringLiteral(QC3_BIN_DIR "/qc3-publish");
const QString kDevKey = QStringLiteral(QC3_TEST_DATA_DIR "/../../keys/dev-signing-key.pem");
const QString kDevVerifyKey = QStringLiteral(QC3_TEST_DATA_DIR "/../../keys/dev-verify-key.der");
const QString kDevEd25519Key =
    QStringLiteral(QC3_TEST_DATA_DIR "/../../keys/dev-ed25519-signing-key");
const QString kDevEd25519VerifyKey =
    QStringLiteral(QC3_TEST_DATA_DIR "/../../keys/dev-ed25519-verify-key");
const QString kClientIni = QStringLiteral("qc3_client_linux_amd64.ini");

QString quote(const QString& s)
{
    QString quoted = s;
    quoted.replace('\'', QStringLiteral("'\\''"));
    return '\'' + quoted + '\'';
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// Verifies data against sig with the DER public key at keyPath.
bool verifiesWith(const QString& keyPath, const QByteArray& data, const QByteArray& sig)
{
    const QByteArray der = readAll(keyPath);
    rsa_key key;
    try {
        rsaImportKey(bytes(der), der.size(), &key);
    } catch (const crypt_exception&) {
        return false;
    }
    bool valid = false;
    try {
        valid = rsaVerify(&key, bytes(data), data.size(), bytes(sig), sig.size());
    } catch (const crypt_exception&) {
    }
    rsa_free(&key);
    return valid;
}

// Bytes that do not compress, the same for the same seed.
QByteArray randomBytes(unsigned seed, int size)
{
    std::mt19937 generator(seed);
    QByteArray data(size, '\0');
    for (char& c : data)
        c = char(generator() & 0xff);
    return data;
}

// Every file below root by its relative path.
QMap<QString, QByteArray> treeOf(const QString& root)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree[QDir(root).relativeFilePath(path)] = readAll(path);
    }
    return tree;
}

// Whether the Ed25519 public key file at keyPath verifies sig over data.
bool ed25519VerifiesWith(const QString& keyPath, const QByteArray& data, const QByteArray& sig)
{
    return Ed25519Signature::check(data, sig, {readAll(keyPath)}) ==
           Ed25519Signature::Status::Valid;
}

bool buildEmbedsDevKey()
{
    return readAll(kDevVerifyKey) ==
           QByteArray(reinterpret_cast<const char*>(VERIFY_KEY), int(VERIFY_KEY_LENGTH));
}

bool buildEmbedsDevEd25519Key()
{
    return ReleaseSignature::ed25519Keys().contains(readAll(kDevEd25519VerifyKey));
}

class Qc3PublishTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { cryptoInit(); }
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

    QString at(const QString& name) const { return tmp.filePath(name); }
    void write(const QString& name, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(at(name)).absolutePath());
        QFile file(at(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    void copy(const QString& from, const QString& name)
    {
        QDir().mkpath(QFileInfo(at(name)).absolutePath());
        ASSERT_TRUE(QFile::copy(from, at(name))) << from.toStdString();
    }

    // Runs the program; fills out and err with what it printed.
    int run(const QStringList& args)
    {
        QString command = quote(kProgram);
        for (const QString& arg : args)
            command += ' ' + quote(arg);
        command += QStringLiteral(" >%1 2>%2").arg(quote(at("stdout")), quote(at("stderr")));
        const int status = std::system(QFile::encodeName(command).constData());
        out = QString::fromUtf8(readAll(at("stdout")));
        err = QString::fromUtf8(readAll(at("stderr")));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    QStringList releaseArgs(const QString& version = QStringLiteral("5"))
    {
        return {QStringLiteral("release"), QStringLiteral("--product"), QStringLiteral("client"),
                QStringLiteral("--version"), version, QStringLiteral("--input"), at("in"),
                QStringLiteral("--out"), at("root"), QStringLiteral("--key"), kDevKey,
                QStringLiteral("--ed25519-key"), kDevEd25519Key};
    }

    // Entries of the release root other than finished version directories.
    QStringList leftovers() const
    {
        return QDir(at("root")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
            .filter(QRegExp(QStringLiteral("^\\.")));
    }

    QTemporaryDir tmp;
    QString out;
    QString err;
};

// The whole path from an input tree to what an updater reads: every listed
// download verifies and unpacks (or patches) to the right input file.
TEST_F(Qc3PublishTest, ReleaseListsEveryFileAsTheUpdaterReadsIt)
{
    if (!QFileInfo(QStringLiteral("/bin/true")).isFile() ||
        !QFileInfo(QStringLiteral("/bin/false")).isFile())
        GTEST_SKIP() << "needs /bin/true and /bin/false as executables";
    write("in/readme.txt", "top level\n");
    write("in/doc/readme.txt", "same name, other folder\n");
    write("in/bin/sub/empty", "");
    copy(QStringLiteral("/bin/true"), "in/bin/app");
    write("in/delete/kept.txt", "a folder named like the deletion section\n");
    write(QStringLiteral("in/share/s\u00fc\u00df, [x] = 1.txt"), "odd name\n");
    write("in/.hidden", "dot file\n");
    // Two identical old installations: one patch. A changed text file this
    // small: none, as its container is smaller than any patch.
    copy(QStringLiteral("/bin/false"), "prev1/bin/app");
    copy(QStringLiteral("/bin/false"), "prev2/bin/app");
    write("prev1/doc/readme.txt", "older text\n");

    ASSERT_EQ(run(releaseArgs() << "--previous" << at("prev1") << "--previous" << at("prev2")
                                << "--delete" << "old/thing=2" << "--delete" << "gone.txt=0"),
              0)
        << err.toStdString();
    const QString release = at("root/5");
    EXPECT_TRUE(QFile::permissions(release) & QFileDevice::ReadOther);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();

    const ProductIni ini = ProductIni::read(release + '/' + kClientIni);
    const QMap<QString, QString> expectedSection = {
        {"readme.txt", "root"},
        {".hidden", "root"},
        {"doc/readme.txt", "doc"},
        {"bin/sub/empty", "bin"},
        {"bin/app", "bin"},
        {"delete/kept.txt", "delete_"},
        {QStringLiteral("share/s\u00fc\u00df, [x] = 1.txt"), "share"},
    };
    QMap<QString, QString> listed;  // target path -> section
    QStringList patches;
    QMap<QString, QString> deletions;
    QSet<QString> keys;
    for (const ProductIni::Section& section : ini.sections()) {
        for (const ProductIni::Line& line : section.lines) {
            SCOPED_TRACE((section.name + " / " + line.key).toStdString());
            if (section.name == QLatin1String("delete")) {
                deletions[line.key] = line.value;
                continue;
            }
            // The updater saves downloads under their key alone.
            EXPECT_FALSE(keys.contains(line.key));
            keys.insert(line.key);
            const QStringList f = ProductIni::fields(line.value);
            ASSERT_EQ(f.size(), 5);
            const QString download = release + '/' + section.name + '/' + line.key;
            const QByteArray downloaded = readAll(download);
            EXPECT_EQ(CheckSigFunc::digestOf(downloaded), f[0]);
            EXPECT_EQ(quint64(downloaded.size()), ProductIni::number(f[1]));
            EXPECT_TRUE(ProductIni::isContainedPath(f[4]));
            const QByteArray input = readAll(at("in/" + f[4]));

            const QString rebuilt = at("rebuilt");
            QFile::remove(rebuilt);
            if (line.key.endsWith(QLatin1String("_patch_"))) {
                patches << f[4];
                const QString old = at("prev1/" + f[4]);
                EXPECT_EQ(f[2], CheckSigFunc::digestOf(readAll(old)));
                ASSERT_EQ(qcpatch::ApplyEnsemblePatchFiles(QFile::encodeName(old).constData(),
                                                           QFile::encodeName(download).constData(),
                                                           QFile::encodeName(rebuilt).constData()),
                          1);
            } else {
                EXPECT_TRUE(line.key.endsWith(QLatin1String("._lzma2_")));
                listed[f[4]] = section.name;
                EXPECT_EQ(f[2], CheckSigFunc::digestOf(input));
                EXPECT_EQ(ProductIni::number(f[3]), quint64(input.size()));
                ASSERT_TRUE(qcpatch::UnpackLzmaFile(QFile::encodeName(download).constData(),
                                                    QFile::encodeName(rebuilt).constData()));
            }
            EXPECT_EQ(readAll(rebuilt), input);
        }
    }
    EXPECT_EQ(listed, expectedSection);
    EXPECT_EQ(patches, QStringList{"bin/app"});
    // Not a terminal: no progress line.
    EXPECT_FALSE(err.contains('\r')) << err.toStdString();
    EXPECT_EQ(deletions, (QMap<QString, QString>{{"old/thing", "2"}, {"gone.txt", "0"}}));

    // The container the updater downloads holds the same ini, and the ".sig"
    // and the ".ed25519" sign it.
    const QString iniPath = release + '/' + kClientIni;
    ASSERT_TRUE(qcpatch::UnpackLzmaFile(QFile::encodeName(iniPath + "._lzma2_").constData(),
                                        QFile::encodeName(at("ini")).constData()));
    EXPECT_EQ(readAll(at("ini")), readAll(iniPath));
    EXPECT_EQ(readAll(iniPath + ".sig").size(), 128);
    EXPECT_TRUE(verifiesWith(kDevVerifyKey, readAll(iniPath), readAll(iniPath + ".sig")));
    EXPECT_EQ(readAll(iniPath + ".ed25519").size(), 64);
    EXPECT_TRUE(
        ed25519VerifiesWith(kDevEd25519VerifyKey, readAll(iniPath), readAll(iniPath + ".ed25519")));
    if (buildEmbedsDevKey() && buildEmbedsDevEd25519Key()) {
        EXPECT_TRUE(CheckSigFunc(iniPath, QString()).run());
    }
    // The keys this build trusts signed it: no warning.
    if (buildEmbedsDevKey() && buildEmbedsDevEd25519Key()) {
        EXPECT_FALSE(err.contains("warning")) << err.toStdString();
    }
}

// Every changed file gets a patch, data files too, but it is listed only
// where it is smaller than the file's container; otherwise the container
// serves and the release carries no patch file for it.
TEST_F(Qc3PublishTest, ChangedFilesGetAPatchOnlyWhereItIsSmallerThanTheContainer)
{
    const QByteArray atlas = randomBytes(1, 200000);
    const struct {
        const char* path;
        QByteArray previous;
        QByteArray current;
        bool patched;
    } cases[] = {
        // An inserted run and an edited header: a few hundred bytes of patch.
        {"data/atlas.bin", atlas,
         "ATLAS2" + atlas.mid(6, 100000) + randomBytes(2, 700) + atlas.mid(100000), true},
        // The same size, every byte new: no patch beats the container.
        {"data/noise.bin", randomBytes(3, 50000), randomBytes(4, 50000), false},
        {"data/unchanged.txt", "the same\n", "the same\n", false},
    };
    for (const auto& c : cases) {
        write(QStringLiteral("in/") + c.path, c.current);
        write(QStringLiteral("prev/") + c.path, c.previous);
    }
    ASSERT_EQ(run(releaseArgs() << "--previous" << at("prev")), 0) << err.toStdString();

    QMap<QString, QString> patchOf;  // target path -> patch key
    const ProductIni ini = ProductIni::read(at("root/5/") + kClientIni);
    for (const ProductIni::Section& section : ini.sections()) {
        for (const ProductIni::Line& line : section.lines) {
            if (line.key.endsWith(QLatin1String("_patch_")))
                patchOf[ProductIni::fields(line.value).value(4)] = section.name + '/' + line.key;
        }
    }
    const QStringList served = treeOf(at("root/5")).keys();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QString path = QString::fromLatin1(c.path);
        EXPECT_EQ(patchOf.contains(path), c.patched);
        EXPECT_EQ(served.filter(QStringLiteral("_patch_")).filter(path).size(), c.patched ? 1 : 0)
            << served.join(' ').toStdString();
        if (!c.patched)
            continue;
        // The updater's applier takes a patch of a file without executables.
        const QString patch = at("root/5/") + patchOf[path];
        const QString rebuilt = at("rebuilt");
        ASSERT_EQ(qcpatch::ApplyEnsemblePatchFiles(
                      QFile::encodeName(at(QStringLiteral("prev/") + c.path)).constData(),
                      QFile::encodeName(patch).constData(), QFile::encodeName(rebuilt).constData()),
                  1);
        EXPECT_EQ(readAll(rebuilt), c.current);
        const qint64 container = QFileInfo(at("root/5/data/") + path + "._lzma2_").size();
        EXPECT_LT(QFileInfo(patch).size() * 20, container);
        // The summary names the file with its container's and its patch's size.
        EXPECT_TRUE(out.contains(QRegExp(QStringLiteral("\\b%1  %2 +%3\\b")
                                             .arg(container)
                                             .arg(QFileInfo(patch).size())
                                             .arg(QRegExp::escape(path)))))
            << out.toStdString();
    }
}

// Files are packed and patched by several workers at once, yet the release is
// the same bytes whatever order they finish in (the RSA signature, salted,
// aside; the Ed25519 one is deterministic).
TEST_F(Qc3PublishTest, ReleaseIsTheSameWithOneAndWithSeveralWorkers)
{
    const bool haveProgram = QFileInfo(QStringLiteral("/bin/true")).isFile() &&
                             QFileInfo(QStringLiteral("/bin/false")).isFile();
    if (haveProgram) {
        copy(QStringLiteral("/bin/false"), "prev1/bin/app");
        copy(QStringLiteral("/bin/false"), "prev2/bin/app");
        copy(QStringLiteral("/bin/true"), "in/bin/app");
    }
    // Sizes far apart, so that small files finish while large ones still run;
    // the two old installations hold identical copies of some files, whose
    // patch only one worker may make.
    for (int i = 0; i < 12; ++i) {
        const QString name = QStringLiteral("data/f%1.bin").arg(i);
        const QByteArray old = randomBytes(100 + i, 1000 << (i % 7));
        write("prev1/" + name, old);
        write("prev2/" + name, i % 2 ? old : randomBytes(200 + i, old.size()));
        write("in/" + name, old.left(old.size() / 2) + "changed" + old.mid(old.size() / 2));
    }
    for (const char* jobs : {"1", "4"}) {
        QStringList args = releaseArgs();
        args[args.indexOf("--out") + 1] = at(QStringLiteral("root-") + jobs);
        ASSERT_EQ(run(args << "--previous" << at("prev1") << "--previous" << at("prev2")
                           << "--jobs" << jobs),
                  0)
            << err.toStdString();
    }
    QMap<QString, QByteArray> one = treeOf(at("root-1/5"));
    QMap<QString, QByteArray> several = treeOf(at("root-4/5"));
    const QString sig = kClientIni + ".sig";
    EXPECT_TRUE(verifiesWith(kDevVerifyKey, one[kClientIni], one.take(sig)));
    EXPECT_TRUE(verifiesWith(kDevVerifyKey, several[kClientIni], several.take(sig)));
    EXPECT_EQ(one.keys(), several.keys());
    EXPECT_TRUE(one == several);
    EXPECT_GT(one.keys().filter(QStringLiteral("_patch_")).size(), 12);
}

// On a terminal the release shows one line of progress, rewritten in place.
TEST_F(Qc3PublishTest, ProgressShowsOnATerminalOnly)
{
    // script(1) gives the command a terminal; its own input must be open.
    if (std::system("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs script(1) and a pseudo-terminal";
    write("in/a.txt", "a\n");
    write("in/data/b.bin", randomBytes(1, 1000));
    QString command = quote(kProgram);
    for (const QString& arg : releaseArgs())
        command += ' ' + quote(arg);
    // script runs the command on a new terminal; only stderr goes to it.
    const QString shell =
        QStringLiteral("script -qec %1 /dev/null </dev/null >%2")
            .arg(quote(command + " >" + quote(at("stdout"))), quote(at("terminal")));
    ASSERT_EQ(std::system(QFile::encodeName(shell).constData()), 0);
    const QString terminal = QString::fromUtf8(readAll(at("terminal")));
    EXPECT_TRUE(terminal.contains(QStringLiteral("\r\033[K2/2 files"))) << terminal.toStdString();
    EXPECT_TRUE(terminal.contains(QStringLiteral("data/b.bin"))) << terminal.toStdString();
    // The line is gone before the summary, which goes to stdout.
    EXPECT_TRUE(terminal.endsWith(QStringLiteral("\r\033[K"))) << terminal.toStdString();
    const QString summary = QString::fromUtf8(readAll(at("stdout")));
    EXPECT_TRUE(summary.contains(QStringLiteral("a.txt\n"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("data/b.bin\n"))) << summary.toStdString();
    EXPECT_FALSE(summary.contains('\r'));
}

// The product chooses the ini's name, and the signed ini names its product
// and version, so that it cannot pass for another release.
TEST_F(Qc3PublishTest, ProductChoosesTheIniNameAndTheIniNamesItsRelease)
{
    write("in/update", "updater\n");
    const struct {
        const char* product;
        const char* ini;
        const char* other;
        const char* typeName;
    } cases[] = {{"client", "qc3_client_linux_amd64.ini", "update_linux_amd64.ini",
                  "client_linux_amd64"},
                 {"update", "update_linux_amd64.ini", "qc3_client_linux_amd64.ini",
                  "update_linux_amd64"}};
    int version = 41;
    // Both products hold the updater, and a version's files of both share one
    // directory on the server: their patches of one file must not share a name.
    QStringList names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        QStringList args = releaseArgs(QString::number(version));
        args[2] = c.product;
        ASSERT_EQ(run(args), 0) << err.toStdString();
        const QString dir = at("root/" + QString::number(version) + '/');
        for (const char* suffix : {"", "._lzma2_", ".sig", ".ed25519"}) {
            EXPECT_TRUE(QFileInfo(dir + c.ini + suffix).isFile()) << suffix;
            EXPECT_FALSE(QFileInfo::exists(dir + c.other + suffix)) << suffix;
        }
        const ProductIni ini = ProductIni::read(dir + c.ini);
        EXPECT_EQ(ini.product().value_or("<none>"), c.typeName);
        EXPECT_EQ(ini.version().value_or("<none>"), QString::number(version));
        EXPECT_EQ(ini.lineCount(), 1);
        // Before the first section and under no header of their own: readers
        // that know only sections pass over them.
        const QByteArray text = readAll(dir + c.ini);
        EXPECT_TRUE(text.startsWith("product=" + QByteArray(c.typeName) + "\nversion=" +
                                    QByteArray::number(version) + "\n["))
            << text.constData();
        ++version;
    }
}

// The updater's own files are patched by the updater already installed, which
// may read only the first patch format; the client's files by this release's
// updater, which reads the second.
TEST_F(Qc3PublishTest, EachProductsPatchesHaveTheFormatItsApplierReads)
{
    const QByteArray atlas = randomBytes(1, 200000);
    write("prev/data/atlas.bin", atlas);
    write("in/data/atlas.bin", "ATLAS2" + atlas.mid(6, 100000) + randomBytes(2, 700) +
                                   atlas.mid(100000));
    const struct {
        const char* product;
        const char* ini;
        QByteArray version;  // the varint after the magic
    } cases[] = {{"update", "update_linux_amd64.ini", QByteArray("\x88\xB7\xCB\x09", 4)},
                 {"client", "qc3_client_linux_amd64.ini", QByteArray("\xDD\xD2\xD4\x09", 4)}};
    int version = 41;
    // Both products hold the updater, and a version's files of both share one
    // directory on the server: their patches of one file must not share a name.
    QStringList names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product);
        QStringList args = releaseArgs(QString::number(version)) << "--previous" << at("prev");
        args[2] = c.product;
        ASSERT_EQ(run(args), 0) << err.toStdString();
        const QString dir = at("root/" + QString::number(version) + '/');
        QStringList patches;
        const ProductIni ini = ProductIni::read(dir + c.ini);
        for (const ProductIni::Section& section : ini.sections()) {
            for (const ProductIni::Line& line : section.lines) {
                if (line.key.endsWith(QLatin1String("_patch_")))
                    patches << dir + section.name + '/' + line.key;
            }
        }
        ASSERT_EQ(patches.size(), 1);
        names << QFileInfo(patches[0]).fileName();
        const QByteArray patch = readAll(patches[0]);
        EXPECT_EQ(patch.left(4), QByteArray("\xC3\xDE\xD5\x03", 4));
        EXPECT_EQ(patch.mid(4, 4), c.version);
        ++version;
    }
    ASSERT_EQ(names.size(), 2);
    EXPECT_NE(names[0], names[1]);
}

// An independent implementation of the scheme accepts the signature.
TEST_F(Qc3PublishTest, SignatureVerifiesWithOpenssl)
{
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl not installed";
    write("in/a", "a\n");
    ASSERT_EQ(run(releaseArgs()), 0) << err.toStdString();
    const QString ini = at("root/5/") + kClientIni;
    const QString command =
        QStringLiteral("openssl dgst -sha1 -sigopt rsa_padding_mode:pss -sigopt "
                       "rsa_pss_saltlen:8 -sigopt rsa_mgf1_md:sha1 -prverify %1 -signature %2 "
                       "%3 >/dev/null 2>&1")
            .arg(quote(kDevKey), quote(ini + ".sig"), quote(ini));
    EXPECT_EQ(std::system(QFile::encodeName(command).constData()), 0);
}

TEST_F(Qc3PublishTest, FailuresLeaveNoVersionDirectory)
{
    write("in/a", "a\n");
    write("garbage.pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
    write("root-is-a-file", "x");
    write("short.seed", readAll(kDevEd25519Key).trimmed().chopped(1) + "\n");
    const struct {
        const char* what;
        const char* option;
        QString value;
        const char* text;
    } cases[] = {
        {"missing input", "--input", at("absent"), "absent"},
        {"missing key", "--key", at("absent.pem"), "absent.pem"},
        {"key not PEM", "--key", kDevVerifyKey, "dev-verify-key.der"},
        {"key PEM garbage", "--key", at("garbage.pem"), "garbage.pem"},
        {"missing Ed25519 key", "--ed25519-key", at("absent.seed"), "absent.seed"},
        {"Ed25519 public key for the private one", "--ed25519-key", kDevEd25519VerifyKey,
         "dev-ed25519-verify-key"},
        {"RSA key for the Ed25519 one", "--ed25519-key", kDevKey, "dev-signing-key.pem"},
        {"Ed25519 seed one digit short", "--ed25519-key", at("short.seed"), "short.seed"},
        {"output under a file", "--out", at("root-is-a-file/root"), "root-is-a-file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList args = releaseArgs();
        args[args.indexOf(c.option) + 1] = c.value;
        EXPECT_EQ(run(args), 1);
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.contains(c.text)) << err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(at("root/5")));
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(Qc3PublishTest, FailureWhileWritingRemovesThePartialRelease)
{
    write("in/a", "first\n");
    // Sorted after "a", so the release is half written when this one fails:
    // larger than the engine takes, and sparse, so it costs no disk.
    QDir().mkpath(at("in"));
    QFile big(at("in/z-too-big"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(qint64(3) << 30));
    big.close();
    EXPECT_EQ(run(releaseArgs()), 1);
    EXPECT_TRUE(err.contains("z-too-big")) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(at("root/5")));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST_F(Qc3PublishTest, PublishedVersionsAreNeverReplaced)
{
    write("in/a", "a\n");
    QDir().mkpath(at("root/5"));  // an empty directory is taken over
    ASSERT_EQ(run(releaseArgs()), 0) << err.toStdString();
    const QByteArray sig = readAll(at("root/5/") + kClientIni + ".sig");
    write("in/a", "changed\n");
    EXPECT_EQ(run(releaseArgs()), 1);
    EXPECT_TRUE(err.contains("already exists")) << err.toStdString();
    EXPECT_EQ(readAll(at("root/5/") + kClientIni + ".sig"), sig);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(Qc3PublishTest, UsageErrorsExitWithTwo)
{
    write("in/a", "a\n");
    const QList<QStringList> cases = {
        {},
        {"publish"},
        {"release", "--product", "client", "--version", "5", "--input", at("in"), "--out",
         at("root")},
        {"release", "--product", "client", "--version", "5", "--input", at("in"), "--out",
         at("root"), "--key", kDevKey},
        QStringList(releaseArgs()) << "--delete" << "no-code",
        QStringList(releaseArgs()) << "--delete" << "../outside=0",
        QStringList(releaseArgs()) << "--bogus",
        QStringList(releaseArgs()) << "--jobs" << "0",
        {"release", "--product", "server", "--version", "5", "--input", at("in"), "--out",
         at("root"), "--key", kDevKey},
        {"release", "--product", "client", "--version", "0", "--input", at("in"), "--out",
         at("root"), "--key", kDevKey},
        {"release", "--product", "client", "--version", "x", "--input", at("in"), "--out",
         at("root"), "--key", kDevKey},
        {"versions", "stable=1:a"},
        {"versions", "--out", at("v"), "gamma=1:a"},
        {"versions", "--out", at("v"), "stable=1"},
        {"versions", "--out", at("v"), "stable=one:a"},
        {"versions", "--out", at("v"), "beta=1:a", "beta=2:b"},
        {"keygen", "--private", at("k.pem")},
        {"keygen", "--private", at("k.pem"), "--public", at("k.der")},
        {"keygen", "--private", at("k.pem"), "--public", at("k.der"), "--ed25519-private",
         at("e.seed")},
        {"keygen", "--private", at("k.pem"), "--public", at("k.der"), "--ed25519-private",
         at("k.pem"), "--ed25519-public", at("e.pub")},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        EXPECT_EQ(run(args), 2);
        EXPECT_TRUE(err.contains("usage:"));
    }
    EXPECT_FALSE(QFileInfo::exists(at("root/5")));
    EXPECT_FALSE(QFileInfo::exists(at("v")));
    EXPECT_FALSE(QFileInfo::exists(at("k.pem")));

    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_TRUE(out.startsWith("usage:"));
}

TEST_F(Qc3PublishTest, VersionsMessageDecodes)
{
    ASSERT_EQ(run({"versions", "--out", at("v"), "beta=43:3.1 beta: one", "stable=42:3.0.42",
                   "alpha=-1:", "--license", "7"}),
              0)
        << err.toStdString();
    const QByteArray data = readAll(at("v"));
    com::quillcast::update::Versions message;
    ASSERT_TRUE(message.ParseFromArray(data.constData(), data.size()));
    EXPECT_EQ(message.licenseagreementid(), 7);
    ASSERT_EQ(message.channels_size(), 3);
    EXPECT_EQ(message.channels(0).name(), "beta");  // command-line order
    EXPECT_EQ(message.channels(0).version_number(), 43);
    EXPECT_EQ(message.channels(0).version_string(), "3.1 beta: one");
    EXPECT_EQ(message.channels(2).version_number(), -1);
    EXPECT_EQ(message.channels(2).version_string(), "");

    ParsedVersions parsed;
    ASSERT_EQ(parseVersions(data.constData(), data.size(), parsed), PARSE_VERSIONS_OK);
    EXPECT_EQ(parsed.channels["stable"], std::make_pair(42, std::string("3.0.42")));

    // No channels: still a complete message (the licence id is required).
    ASSERT_EQ(run({"versions", "--out", at("empty")}), 0) << err.toStdString();
    const QByteArray empty = readAll(at("empty"));
    ASSERT_EQ(parseVersions(empty.constData(), empty.size(), parsed), PARSE_VERSIONS_OK);
    EXPECT_EQ(parsed.licenseAgreementId, 0);
}

TEST_F(Qc3PublishTest, KeygenPairsSignReleasesThatTheirPublicKeysVerify)
{
    const QStringList keygen = {"keygen", "--private", at("k.pem"), "--public", at("k.der"),
                                "--ed25519-private", at("e.seed"), "--ed25519-public",
                                at("e.pub")};
    ASSERT_EQ(run(keygen), 0) << err.toStdString();
    EXPECT_TRUE(readAll(at("k.pem")).startsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    for (const char* privateKey : {"k.pem", "e.seed"}) {
        EXPECT_EQ(QFile::permissions(at(privateKey)) &
                      (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                  QFileDevice::Permissions())
            << privateKey;
    }
    const QByteArray der = readAll(at("k.der"));
    EXPECT_EQ(der.size(), 140);
    rsa_key key;
    ASSERT_NO_THROW(rsaImportKey(bytes(der), der.size(), &key));
    EXPECT_EQ(key.type, PK_PUBLIC);
    EXPECT_EQ(rsa_get_size(&key), 128);
    rsa_free(&key);
    // The Ed25519 pair: the seed in hexadecimal and a line end, the public key raw.
    const QByteArray seedText = readAll(at("e.seed"));
    EXPECT_EQ(seedText.size(), 65);
    EXPECT_TRUE(seedText.endsWith('\n'));
    QByteArray seed;
    ASSERT_TRUE(Ed25519Signer::parseSeedFile(seedText, &seed));
    QByteArray publicKey;
    ASSERT_TRUE(Ed25519Signer::publicKeyOf(seed, &publicKey));
    EXPECT_EQ(readAll(at("e.pub")).toHex(), publicKey.toHex());

    // Each new key signs its own signature; the other stays the development
    // key's. The publisher warns of the key this build's updater would refuse.
    write("in/a", "a\n");
    const struct {
        const char* name;
        QString rsaKey;
        QString rsaPublic;
        QString ed25519Key;
        QString ed25519Public;
        const char* warning;
    } cases[] = {
        {"new RSA key", at("k.pem"), at("k.der"), kDevEd25519Key, kDevEd25519VerifyKey,
         "this RSA key"},
        {"new Ed25519 key", kDevKey, kDevVerifyKey, at("e.seed"), at("e.pub"),
         "this Ed25519 key"},
    };
    int version = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args = releaseArgs(QString::number(version));
        args[args.indexOf("--key") + 1] = c.rsaKey;
        args[args.indexOf("--ed25519-key") + 1] = c.ed25519Key;
        ASSERT_EQ(run(args), 0) << err.toStdString();
        const QString ini = at("root/") + QString::number(version) + '/' + kClientIni;
        const QByteArray data = readAll(ini);
        EXPECT_TRUE(verifiesWith(c.rsaPublic, data, readAll(ini + ".sig")));
        EXPECT_TRUE(ed25519VerifiesWith(c.ed25519Public, data, readAll(ini + ".ed25519")));
        if (buildEmbedsDevKey() && buildEmbedsDevEd25519Key()) {
            EXPECT_EQ(err.count("warning"), 1) << err.toStdString();
            EXPECT_TRUE(err.contains(c.warning)) << err.toStdString();
        }
        ++version;
    }
    const QString ini = at("root/6/") + kClientIni;
    EXPECT_FALSE(ed25519VerifiesWith(kDevEd25519VerifyKey, readAll(ini), readAll(ini + ".ed25519")));
    const QString rsaSigned = at("root/5/") + kClientIni;
    EXPECT_FALSE(verifiesWith(kDevVerifyKey, readAll(rsaSigned), readAll(rsaSigned + ".sig")));

    // An existing key is never overwritten, and none of a new set is written.
    const QMap<QString, QByteArray> keys = {{"k.pem", readAll(at("k.pem"))},
                                            {"e.seed", readAll(at("e.seed"))}};
    for (const QString& existing : keys.keys()) {
        SCOPED_TRACE(existing.toStdString());
        QStringList again = {"keygen", "--private", at("k2.pem"), "--public", at("k2.der"),
                             "--ed25519-private", at("e2.seed"), "--ed25519-public",
                             at("e2.pub")};
        again[again.indexOf(at(existing == "k.pem" ? "k2.pem" : "e2.seed"))] = at(existing);
        EXPECT_EQ(run(again), 1);
        EXPECT_TRUE(err.contains("already exists")) << err.toStdString();
        EXPECT_EQ(readAll(at(existing)), keys[existing]);
        for (const char* name : {"k2.pem", "k2.der", "e2.seed", "e2.pub"})
            EXPECT_FALSE(QFileInfo::exists(at(name))) << name;
    }
}

} // namespace
