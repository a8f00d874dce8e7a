/*
 * Keeps the installed client's version number as one decimal line in a file of its own in the
 * installation directory. read() turns a missing, unreadable, oversized or non-positive record
 * into 0, which refusal() lets pass. write() replaces the record through QSaveFile, and refusal()
 * compares an offered number with the recorded one.
 */
#include "installedversion.h"

#include <QDebug>
#include <QFile>
#include <QObject>
#include <QSaveFile>

namespace {

const char RecordName[] = "qc3_installed_version";
// A decimal int and a line end fit many times over; anything longer is not ours.
const qint64 MaxRecordSize = 64;

} // namespace

QString InstalledVersion::pathIn(const QString& installDir)
{
    return installDir + QLatin1Char('/') + QLatin1String(RecordName);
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
    // One byte past the limit is read, so an overlong file can be told apart. "42\n" gives 3 bytes
    // and then 42. A file of 65 or more bytes gives 0 and is not parsed.
    const QByteArray text = file.read(MaxRecordSize + 1);
    bool numeric = false;
    const int version = text.size() <= MaxRecordSize ? text.trimmed().toInt(&numeric, 10) : 0;
    if (!numeric || version <= 0) {
        qWarning() << "Installed version record" << file.fileName() << "holds no version";
        return 0;
    }
    return version;
}

bool InstalledVersion::write(const QString& installDir, int versionNr)
{
    // Zero and negative numbers would read back as no record, so they are never written.
    if (installDir.isEmpty() || versionNr <= 0)
        return false;
    // Whole or not at all: a torn record would read as no record.
    QSaveFile file(pathIn(installDir));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArray::number(versionNr) + '\n') < 0 || !file.commit()) {
        qWarning() << "Could not record the installed version in" << file.fileName() << ":"
                   << file.errorString();
        return false;
    }
    qDebug() << "Recorded installed version" << versionNr << "in" << file.fileName();
    return true;
}

QString InstalledVersion::refusal(int offeredNr, int installedNr)
{
    // Equal numbers pass, so the same version may be installed again. Offered 41 with 42 recorded
    // gives the refusal; with 0 recorded, anything passes.
    if (installedNr <= 0 || offeredNr >= installedNr)
        return QString();
    return QObject::tr("The update server offers version %1, older than the installed version "
                       "%2. Nothing was changed.")
        .arg(offeredNr)
        .arg(installedNr);
}
