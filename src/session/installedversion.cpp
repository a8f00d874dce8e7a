#include "installedversion.h"

#include "ed25519signature.h"
#include "productini.h"
#include "releaseformat.h"
#include "releasesignature.h"

#include <QDebug>
#include <QFile>
#include <QObject>
#include <QSaveFile>

#include <cstring>

namespace {

const char RecordName[] = "qc3_installed_version";
const char KeptReleaseName[] = "qc3_installed_release.ini";
// A decimal int and a line end fit many times over; anything longer is not ours.
const qint64 MaxRecordSize = 64;

// The whole file when it is at most maxSize bytes, else nothing.
bool readCapped(const QString& path, qint64 maxSize, QByteArray* content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *content = file.read(maxSize + 1);
    return content->size() <= maxSize;
}

// Whether two small files hold the same bytes, at most maxSize and at least one.
bool sameSmallFile(const QString& a, const QString& b, qint64 maxSize)
{
    QByteArray first;
    QByteArray second;
    return readCapped(a, maxSize, &first) && !first.isEmpty() &&
           readCapped(b, maxSize, &second) && first == second;
}

// Whether two files hold the same bytes, compared through mappings: a large
// ini read into memory twice costs a copy and fresh pages for every byte.
bool sameContent(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) ||
        first.size() != second.size())
        return false;
    if (first.size() == 0)
        return true;
    const uchar* x = first.map(0, first.size());
    const uchar* y = second.map(0, second.size());
    return x && y && std::memcmp(x, y, size_t(first.size())) == 0;
}

bool replaceWhole(const QString& path, const QByteArray& content)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
        return true;
    qWarning() << "Could not write" << path << ":" << file.errorString();
    return false;
}

// The version the kept client ini names, when its signature verifies.
int keptReleaseVersion(const QString& installDir)
{
    const QString iniPath = InstalledVersion::keptReleasePathIn(installDir);
    QByteArray ini;
    QByteArray sig;
    if (!QFile::exists(iniPath))
        return 0;
    // Both signatures, as for a release being installed.
    if (!readCapped(iniPath, ProductIni::MaxTextSize, &ini) ||
        !readCapped(iniPath + ReleaseFormat::SignatureSuffix, ProductIni::SignatureSize, &sig) ||
        !ReleaseSignature::isValid(ini, sig) ||
        ReleaseSignature::checkEd25519File(ini, iniPath + ReleaseFormat::Ed25519SignatureSuffix) !=
            Ed25519Signature::Status::Valid) {
        qWarning() << "Kept release" << iniPath << "does not verify; it proves no version";
        return 0;
    }
    const std::optional<ProductIni::Identity> identity = ProductIni::read(iniPath).identity();
    if (!identity || identity->product != clientTypeName(true)) {
        qWarning() << "Kept release" << iniPath << "names no client version";
        return 0;
    }
    return identity->version;
}

} // namespace

QString InstalledVersion::pathIn(const QString& installDir)
{
    return installDir + QLatin1Char('/') + QLatin1String(RecordName);
}

QString InstalledVersion::keptReleasePathIn(const QString& installDir)
{
    return installDir + QLatin1Char('/') + QLatin1String(KeptReleaseName);
}

int InstalledVersion::read(const QString& installDir)
{
    if (installDir.isEmpty())
        return 0;
    QFile file(pathIn(installDir));
    if (!file.exists())
        return 0;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Installed version record" << file.fileName()
                   << "is unreadable:" << file.errorString();
        return 0;
    }
    const QByteArray text = file.read(MaxRecordSize + 1);
    bool numeric = false;
    const int version = text.size() <= MaxRecordSize ? text.trimmed().toInt(&numeric, 10) : 0;
    if (!numeric || version <= 0) {
        qWarning() << "Installed version record" << file.fileName() << "holds no version";
        return 0;
    }
    return version;
}

int InstalledVersion::floor(const QString& installDir)
{
    if (installDir.isEmpty())
        return 0;
    const int recorded = read(installDir);
    return recorded > 0 ? recorded : keptReleaseVersion(installDir);
}

bool InstalledVersion::write(const QString& installDir, int versionNr)
{
    if (installDir.isEmpty() || versionNr <= 0)
        return false;
    // Whole or not at all: a torn record would read as no record.
    if (!replaceWhole(pathIn(installDir), QByteArray::number(versionNr) + '\n')) {
        qWarning() << "Could not record the installed version in" << pathIn(installDir);
        return false;
    }
    qDebug() << "Recorded installed version" << versionNr << "in" << pathIn(installDir);
    return true;
}

bool InstalledVersion::keepRelease(const QString& installDir, const QString& iniPath)
{
    if (installDir.isEmpty())
        return false;
    const QString kept = keptReleasePathIn(installDir);
    // A run that installed the release it kept before leaves it as it is:
    // the ini of a large release is tens of megabytes to write and sync.
    if (sameSignatures(kept, iniPath) && sameContent(kept, iniPath))
        return true;
    QByteArray sig;
    if (!readCapped(iniPath + ReleaseFormat::SignatureSuffix, ProductIni::SignatureSize, &sig)) {
        qWarning() << "Could not read the release to keep:" << iniPath;
        return false;
    }
    QByteArray ed25519;
    if (!readCapped(iniPath + ReleaseFormat::Ed25519SignatureSuffix, Ed25519Signature::Size, &ed25519)) {
        qWarning() << "Could not read the Ed25519 signature of the release to keep:" << iniPath;
        return false;
    }
    QByteArray ini;
    if (!readCapped(iniPath, ProductIni::MaxTextSize, &ini)) {
        qWarning() << "Could not read the release to keep:" << iniPath;
        return false;
    }
    // The signatures first: an ini without its own signatures beside it
    // proves nothing.
    return replaceWhole(kept + ReleaseFormat::SignatureSuffix, sig) &&
           replaceWhole(kept + ReleaseFormat::Ed25519SignatureSuffix, ed25519) && replaceWhole(kept, ini);
}

bool InstalledVersion::sameSignatures(const QString& iniPath, const QString& otherIniPath)
{
    return sameSmallFile(iniPath + ReleaseFormat::SignatureSuffix,
                         otherIniPath + ReleaseFormat::SignatureSuffix, ProductIni::SignatureSize) &&
           sameSmallFile(iniPath + ReleaseFormat::Ed25519SignatureSuffix,
                         otherIniPath + ReleaseFormat::Ed25519SignatureSuffix,
                         Ed25519Signature::Size);
}

QString InstalledVersion::refusal(int offeredNr, int installedNr)
{
    if (installedNr <= 0 || offeredNr >= installedNr)
        return QString();
    return QObject::tr("The update server offers version %1, older than the installed version "
                       "%2. Nothing was changed.")
        .arg(offeredNr)
        .arg(installedNr);
}
