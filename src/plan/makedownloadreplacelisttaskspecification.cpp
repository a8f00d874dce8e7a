#include "makedownloadreplacelisttaskspecification.h"

#include "configuration.h"
#include "everycore.h"
#include "filedigest.h"
#include "fileserver.h"
#include "filesystemclock.h"
#include "installedversion.h"
#include "productini.h"
#include "releaseformat.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QVector>

#include <algorithm>

namespace {

int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Whether hex spells the bytes of raw, in either case; nothing spells no bytes.
bool spells(const QByteArray& raw, const QString& hex)
{
    if (raw.isEmpty() || hex.size() != 2 * raw.size())
        return false;
    for (int i = 0; i < raw.size(); ++i) {
        const int high = hexValue(hex.at(2 * i));
        const int low = hexValue(hex.at(2 * i + 1));
        if (high < 0 || low < 0 || uchar(raw.at(i)) != uchar(high << 4 | low))
            return false;
    }
    return true;
}

// Lower-case hexadecimal SHA-512 of a file; empty when it cannot be read.
// Unbuffered: the digest reads large pieces itself, a buffer would only copy.
QString hexDigestOf(const QString& path)
{
    QFile file(path);
    QString hex;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !sha512HexOfFile(&file, &hex))
        return QString();
    return hex;
}

} // namespace

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* configuration, UpdateLists* destination, QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), configuration(configuration),
      destination(destination)
{
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc()
{
    return new MakeDownloadReplaceListFunc(configuration, &lists);
}

void MakeDownloadReplaceListTaskSpecification::onRunResult(bool res)
{
    if (res && destination) {
        destination->downloads = lists.downloads;
        destination->replacements = lists.replacements;
        destination->deletions = lists.deletions;
        destination->releaseVersion = lists.releaseVersion;
        destination->installedDigests = lists.installedDigests;
        destination->recordUnchanged = lists.recordUnchanged;
        destination->release = lists.release;
        destination->releaseFiles = lists.releaseFiles;
    }
    ASyncTaskSpecification::onRunResult(res);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* configuration,
                                                         UpdateLists* lists)
    : configuration(configuration), lists(lists),
      clientUpdate(configuration->clientUpdate()), versionNr(configuration->versionNr()),
      allowDowngrade(configuration->allowDowngrade()),
      verifyAll(configuration->verifyAll()),
      tempDir(configuration->tempDir()),
      installDir(configuration->installDir())
{
}

bool MakeDownloadReplaceListFunc::run()
{
    lists->downloads.clear();
    lists->replacements.clear();
    lists->deletions.clear();
    lists->releaseVersion = 0;
    lists->installedDigests = DigestRecord();
    lists->recordUnchanged = false;
    digests.clear();
    readEarlier.clear();
    parsedFiles.clear();
    takenFromRecord = 0;
    readInstalled = 0;
    reportedPermille = -1;
    sharedInstalledPath = false;
    lists->release = DigestRecord::Release();
    lists->releaseFiles = 0;

    const QString path = tempDir + QLatin1Char('/') + FileServer::productIniName(clientUpdate);
    qDebug() << "prodIni" << path;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 (clientUpdate != 0 ? QStringLiteral("client") : QStringLiteral("updater")));

    // The ini's own digest names the release a record may vouch for; only a
    // client run keeps a record.
    iniDigest = clientUpdate != 0 ? QByteArray::fromHex(hexDigestOf(path).toLatin1()) : QByteArray();
    int recorded = 0;
    QStringList unsettled;
    DigestRecord record;
    const bool vouched = recordHoldsRelease(&recorded, &unsettled, &record);
    if (vouched) {
        if (!respectsFloor(versionNr))
            return false;
        if (unsettled.isEmpty())
            return takeAllFromRecord(recorded);
        if (settleFromRecord(std::move(record), unsettled))
            return true;
        // A file differs from the release: compared file by file below.
    }

    ProductIni ini = ProductIni::read(path);
    const int total = ini.lineCount();
    if (total == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    // The floor was checked already when the record vouched for the release.
    if (!belongsToThisRun(ini) || (!vouched && !respectsFloor(versionNr)))
        return false;
    lists->releaseVersion = versionNr;

    QStringList downloads;
    QVector<InstalledFile> installed;
    if (!listFiles(ini, &downloads, &installed) || !learnDigests(downloads, installed))
        return false;
    const int installedFiles = installed.size();
    downloads = QStringList();
    installed = QVector<InstalledFile>();

    int count = 0;
    int parsed = 0;
    QStringList absentPaths;
    for (const ProductIni::Section& section : ini.sections()) {
        QList<ProductIni::Line> fileLines;
        // Patches of one section apply to the files of that section only.
        QMultiHash<QString, ProductPatchLine> patches;
        for (const ProductIni::Line& line : section.lines) {
            if (!ProductIniLines::isPatchKey(line.key)) {
                fileLines.append(line);
                continue;
            }
            QString rejection;
            const std::optional<ProductPatchLine> patch =
                ProductIniLines::parsePatchLine(line, &rejection);
            if (!patch)
                return refuseLine(section.name, rejection);
            patches.insert(patch->targetPath, *patch);
            qDebug() << "ADD PATCH" << patch->targetPath << patch->key << patch->digest
                     << patch->size << patch->baseDigest << patch->baseSize;
        }

        if (ProductIniLines::isDeleteSection(section.name)) {
            for (const ProductIni::Line& line : qAsConst(fileLines)) {
                reportProgress(++count, total);
                QString rejection;
                const std::optional<ProductDeleteLine> deletion =
                    ProductIniLines::parseDeleteLine(line, &rejection);
                if (!deletion)
                    return refuseLine(section.name, rejection);
                if (deletion->deletes())
                    absentPaths << deletion->path;
                if (!QFileInfo::exists(installDir + QLatin1Char('/') + deletion->path))
                    continue;
                if (deletion->deletes())
                    lists->deletions.append({deletion->path, deletion->deletesRecursively()});
            }
            continue;
        }

        for (int i = 0; i < fileLines.size(); ++i) {
            reportProgress(++count, total);
            if (parsed >= parsedFiles.size())
                return false;
            const ParsedFile& file = parsedFiles.at(parsed++);
            if (!file.line)
                return refuseLine(section.name, file.rejection);
            if (!processFileLine(section.name, file, patches))
                return false;
        }
    }
    parsedFiles.clear();
    // Once this run has installed what the plan lists, the record may vouch
    // for the release: unless one file stands for two lines, whose digests
    // cannot both be its own.
    if (!iniDigest.isEmpty() && !sharedInstalledPath) {
        lists->release.version = versionNr;
        lists->release.iniDigest = iniDigest;
        lists->release.absentPaths = absentPaths;
        lists->releaseFiles = installedFiles;
    }
    reportInstalledFiles();
    return true;
}

void MakeDownloadReplaceListFunc::reportInstalledFiles()
{
    qDebug() << "Installed files:" << takenFromRecord << "taken from the digest record,"
             << readInstalled << "read";
    emit message(QStringLiteral("Installed files: %1 taken from the digest record, %2 read")
                     .arg(takenFromRecord)
                     .arg(readInstalled));
}

bool MakeDownloadReplaceListFunc::processFileLine(
    const QString& section, const ParsedFile& parsed,
    const QMultiHash<QString, ProductPatchLine>& patches)
{
    const ProductFileLine& line = *parsed.line;
    DownloadEntry download;
    download.section = section;
    download.name = line.key;
    download.digest = line.digest;
    download.size = line.size;
    ReplaceEntry replace;
    replace.section = section;
    replace.name = line.key;
    replace.wholeDigest = download.digest;
    replace.wholeSize = download.size;
    replace.targetDigest = line.targetDigest;
    replace.targetSize = line.targetSize;
    replace.targetPath = line.targetPath;

    const QString& installed = parsed.installedPath;
    // A file with a digest was found by the pass before; only the others are
    // looked up again.
    const bool exists = digests.contains(installed) || QFileInfo::exists(installed);
    const bool hasPatches = !replace.targetPath.isEmpty() && patches.contains(replace.targetPath);

    bool queue = !exists;
    if (exists && hasPatches) {
        // values() lists the patch inserted last first.
        const QList<ProductPatchLine> candidates = patches.values(replace.targetPath);
        for (const ProductPatchLine& patch : candidates) {
            const bool match = digestMatches(installed, patch.baseDigest);
            qDebug() << "Check Sig" << installed << patch.baseDigest << "=>" << match;
            if (!match)
                continue;
            replace.patchName = patch.key;
            download.name = patch.key;
            download.digest = patch.digest;
            download.size = patch.size;
            qDebug() << "Found patch for" << patch.key << installed;
            queue = true;
            break;
        }
    }
    if (!queue) {
        const QString expected =
            replace.targetPath.isEmpty() ? download.digest : replace.targetDigest;
        queue = !digestMatches(installed, expected);
    }

    if (!queue) {
        if (clientUpdate == 0)
            copyUpdaterFile(replace.installedPath());
        return true;
    }

    lists->replacements.append(replace);
    const QString downloaded = tempDir + QLatin1Char('/') + download.name;
    if (QFileInfo::exists(downloaded) && digestMatches(downloaded, download.digest))
        return true;
    qDebug() << "Queueing download:" << download.name;
    lists->downloads.append(download);
    return true;
}

void MakeDownloadReplaceListFunc::reportProgress(int done, int total)
{
    // Each report crosses to the main thread: one per thousandth, not one per line.
    const int permille = total > 0 ? int(qint64(done) * 1000 / total) : 1000;
    if (permille == reportedPermille)
        return;
    reportedPermille = permille;
    emit progress(qreal(done) / total);
}

bool MakeDownloadReplaceListFunc::listFiles(ProductIni& ini, QStringList* downloads,
                                            QVector<InstalledFile>* installed)
{
    if (!downloads || !installed)
        return false;
    // Every installed file the lines name is hashed by the pass below (or
    // taken from the record); so is a file already in the download directory
    // at its listed size. Lines the pass will refuse name nothing here, so
    // nothing outside is read. The download directory is listed once rather
    // than looked up per line: it holds at most what an earlier run fetched.
    QHash<QString, qint64> fetched;
    QDirIterator it(tempDir, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        fetched.insert(it.filePath(), it.fileInfo().size());
    }
    parsedFiles.reserve(ini.lineCount());
    QSet<QString> seen;
    auto isNew = [&seen, &fetched](const QString& path, qint64 size) {
        if (seen.contains(path))
            return false;
        const auto found = fetched.constFind(path);
        if (found == fetched.constEnd() || *found != size)
            return false;
        seen.insert(path);
        return true;
    };
    for (ProductIni::Section& section : ini.mutableSections()) {
        if (ProductIniLines::isDeleteSection(section.name))
            continue;
        for (ProductIni::Line& line : section.lines) {
            if (ProductIniLines::isPatchKey(line.key)) {
                const std::optional<ProductPatchLine> patch = ProductIniLines::parsePatchLine(line);
                const QString download = patch ? tempDir + QLatin1Char('/') + patch->key : QString();
                if (patch && isNew(download, qint64(patch->size)))
                    downloads->append(download);
                continue;
            }
            parsedFiles.append(ParsedFile());
            ParsedFile& parsed = parsedFiles.last();
            parsed.line = ProductIniLines::parseFileLine(line, &parsed.rejection);
            // Everything of the value is in the parsed line now.
            line.value = QString();
            if (!parsed.line)
                continue;
            const ProductFileLine& file = *parsed.line;
            const QString download = tempDir + QLatin1Char('/') + file.key;
            if (isNew(download, qint64(file.size)))
                downloads->append(download);
            // Whether it is there at all is left to the pass's own look at its keys.
            const QString relative = file.targetPath.isEmpty() ? file.key : file.targetPath;
            parsed.installedPath = installDir + QLatin1Char('/') + relative;
            if (!seen.contains(parsed.installedPath)) {
                seen.insert(parsed.installedPath);
                installed->append({relative, parsed.installedPath});
            } else {
                sharedInstalledPath = true;
            }
        }
    }
    return true;
}

bool MakeDownloadReplaceListFunc::learnDigests(const QStringList& downloads,
                                               const QVector<InstalledFile>& installed)
{
    // Read before any file is: a file changed after this reading gets a later
    // change time than the one it has now. Only a client run keeps what it
    // learns; without a reading nothing it learns is trustworthy.
    const FileSystemClock::Reading clock = readClock();
    DigestRecord previous;
    const bool recorded = readPreviousRecord(&previous);

    lists->installedDigests.reserve(installed.size());
    digests.reserve(installed.size() + downloads.size());
    QStringList toHash = downloads;
    QHash<QString, QString> relativeOf;
    int taken = 0;
    QVector<FileKeys> keysOf;
    QVector<bool> present;
    statInParallel(installed, &keysOf, &present);
    for (int i = 0; i < installed.size(); ++i) {
        const QString& relative = installed.at(i).relative;
        const QString& path = installed.at(i).path;
        const FileKeys& keys = keysOf.at(i);
        QByteArray digest;
        // Not there, or no regular file: nothing to read.
        if (!present.at(i))
            continue;
        if (previous.moveTrustedTo(relative, keys, &lists->installedDigests, &digest)) {
            digests.insert(path, digest);
            ++taken;
            continue;
        }
        toHash.append(path);
        relativeOf.insert(path, relative);
    }

    // What the look at a vouching record read already is not read again;
    // whether it may be trusted was decided on the clock read before it.
    QStringList unread;
    for (const QString& path : qAsConst(toHash)) {
        if (!readEarlier.contains(path))
            unread << path;
    }
    QVector<Hashed> fresh;
    if (!hashInParallel(unread, &fresh))
        return false;
    QVector<Hashed> results;
    results.reserve(toHash.size());
    int next = 0;
    for (const QString& path : qAsConst(toHash)) {
        const auto earlier = readEarlier.constFind(path);
        if (earlier != readEarlier.constEnd()) {
            results.append(*earlier);
            continue;
        }
        Hashed hashed = fresh.at(next++);
        hashed.trustworthy = clock.isWellBefore(hashed.keys.ctimeNs);
        results.append(hashed);
    }
    readEarlier.clear();
    for (int i = 0; i < toHash.size(); ++i) {
        const QString& path = toHash.at(i);
        const Hashed& hashed = results.at(i);
        digests.insert(path, QByteArray::fromHex(hashed.digest.toLatin1()));
        const auto relative = relativeOf.constFind(path);
        // A file that changed while it was read has a digest of no version of it.
        if (relative == relativeOf.constEnd() || !hashed.steady || hashed.digest.isEmpty())
            continue;
        lists->installedDigests.set(*relative, hashed.keys, hashed.digest, hashed.trustworthy);
    }
    takenFromRecord = taken;
    readInstalled = relativeOf.size();
    // Every entry moved over and nothing new: the record on disk says it all.
    lists->recordUnchanged = recorded && previous.size() == 0 && relativeOf.isEmpty() &&
                             previous.release().version == versionNr &&
                             previous.release().iniDigest == iniDigest;
    return true;
}

FileSystemClock::Reading MakeDownloadReplaceListFunc::readClock()
{
    FileSystemClock::Reading clock;
    clock.nowNs = 0;
    if (clientUpdate != 0 && !FileSystemClock::read(installDir, &clock))
        qWarning() << "No reading of the file system's clock: nothing hashed now will be trusted";
    return clock;
}

bool MakeDownloadReplaceListFunc::recordHoldsRelease(int* entries, QStringList* unsettled,
                                                     DigestRecord* record)
{
    if (clientUpdate == 0 || verifyAll || iniDigest.isEmpty())
        return false;
    return DigestRecord::stillHoldsRelease(installDir, iniDigest, versionNr, entries, unsettled,
                                           record);
}

bool MakeDownloadReplaceListFunc::settleFromRecord(DigestRecord record,
                                                   const QStringList& unsettled)
{
    // As for any read: the clock before the files.
    const FileSystemClock::Reading clock = readClock();
    QStringList paths;
    paths.reserve(unsettled.size());
    for (const QString& relative : unsettled)
        paths << installDir + QLatin1Char('/') + relative;
    QVector<Hashed> results;
    if (!hashInParallel(paths, &results))
        return false;
    // Each entry holds the digest the release lists for its file, so a file
    // that still has it is as the release wants it. The comparison file by
    // file that follows a difference takes these reads as its own.
    bool settled = true;
    for (int i = 0; i < unsettled.size(); ++i) {
        Hashed& hashed = results[i];
        hashed.trustworthy = clock.isWellBefore(hashed.keys.ctimeNs);
        readEarlier.insert(paths.at(i), hashed);
        DigestRecord::Entry entry;
        settled = settled && record.entry(unsettled.at(i), &entry) && hashed.steady &&
                  spells(entry.digest, hashed.digest) &&
                  record.set(unsettled.at(i), hashed.keys, hashed.digest, hashed.trustworthy);
    }
    if (!settled)
        return false;
    readEarlier.clear();
    lists->releaseVersion = versionNr;
    lists->release = record.release();
    lists->releaseFiles = record.size();
    lists->installedDigests = record;
    lists->recordUnchanged = false;
    takenFromRecord = record.size() - unsettled.size();
    readInstalled = unsettled.size();
    emit progress(1.0);
    qDebug() << "The digest record holds for this release once" << readInstalled
             << "files were read again";
    reportInstalledFiles();
    return true;
}

bool MakeDownloadReplaceListFunc::takeAllFromRecord(int entries)
{
    // The installation is this release as the record knows it: every file
    // of the ini, with the digest the ini lists, unchanged since.
    lists->releaseVersion = versionNr;
    lists->recordUnchanged = true;
    takenFromRecord = entries;
    emit progress(1.0);
    qDebug() << "The digest record holds for this release:" << entries << "files unchanged";
    reportInstalledFiles();
    return true;
}

void MakeDownloadReplaceListFunc::statInParallel(const QVector<InstalledFile>& files,
                                                 QVector<FileKeys>* keys, QVector<bool>* present)
{
    keys->fill(FileKeys(), files.size());
    present->fill(false, files.size());
    // A stat per file is most of a plan whose record vouches for nearly
    // every file; the files are split between the cores.
    FileKeys* keyOut = keys->data();
    bool* presentOut = present->data();
    onEveryCore(files.size(), [&files, keyOut, presentOut](int from, int to) {
        for (int i = from; i < to; ++i)
            presentOut[i] = FileKeys::of(files.at(i).path, &keyOut[i]);
    });
}

bool MakeDownloadReplaceListFunc::readPreviousRecord(DigestRecord* record)
{
    if (!record)
        return false;
    if (verifyAll) {
        qDebug() << "Every installed file is read: --verify";
        return false;
    }
    const DigestRecord::ReadResult result = DigestRecord::read(installDir, record);
    if (result == DigestRecord::Read)
        return true;
    if (result != DigestRecord::Missing)
        qWarning() << "Digest record" << DigestRecord::pathIn(installDir)
                   << DigestRecord::describe(result) << ": every installed file is read";
    return false;
}

bool MakeDownloadReplaceListFunc::hashInParallel(const QStringList& paths,
                                                 QVector<Hashed>* results)
{
    if (!results)
        return false;
    results->fill(Hashed(), paths.size());
    if (paths.isEmpty())
        return true;
    // Hashing is most of the plan's time; one worker per core. The pool is
    // this plan's own, so waiting for it waits for nothing else.
    QThreadPool pool;
    pool.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    // Largest first, so that no big file starts last and runs alone.
    QVector<int> order(paths.size());
    QVector<qint64> sizes(paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        order[i] = i;
        sizes[i] = QFileInfo(paths.at(i)).size();
    }
    std::stable_sort(order.begin(), order.end(),
                     [&sizes](int a, int b) { return sizes.at(a) > sizes.at(b); });
    Hashed* outputs = results->data();
    for (int i : qAsConst(order)) {
        pool.start(QRunnable::create([this, &paths, outputs, i] {
            Hashed& out = outputs[i];
            FileKeys after;
            const bool before = FileKeys::of(paths.at(i), &out.keys);
            out.digest = fileDigest(paths.at(i));
            out.steady = before && FileKeys::of(paths.at(i), &after) && after == out.keys;
        }));
    }
    pool.waitForDone();
    return true;
}

bool MakeDownloadReplaceListFunc::digestMatches(const QString& path, const QString& expected)
{
    auto cached = digests.constFind(path);
    if (cached == digests.constEnd())
        cached = digests.insert(path, QByteArray::fromHex(fileDigest(path).toLatin1()));
    // An unreadable file has no digest and so matches nothing, not even an
    // empty expected digest.
    return spells(*cached, expected);
}

QString MakeDownloadReplaceListFunc::fileDigest(const QString& path)
{
    return hexDigestOf(path);
}

void MakeDownloadReplaceListFunc::copyUpdaterFile(const QString& installedPath)
{
    const QString source = installDir + QLatin1Char('/') + installedPath;
    const QString destination = tempDir + QLatin1Char('/') + installedPath;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    const bool copied = QFile::copy(source, destination);
    qDebug() << "Copying updater files:" << source << "to" << destination << copied;
}

bool MakeDownloadReplaceListFunc::belongsToThisRun(const ProductIni& ini)
{
    const QString product = clientTypeName(clientUpdate != 0);
    if (!ini.product() || !ini.version()) {
        qWarning() << "Product ini names no product and version:" << ini.product().value_or("-")
                   << ini.version().value_or("-");
        emit message(QObject::tr("The product ini does not name its product and version, so "
                                 "it could be another release; nothing was changed"));
        return false;
    }
    if (ini.product()->trimmed() != product) {
        qWarning() << "Product ini names product" << *ini.product() << "instead of" << product;
        emit message(QObject::tr("The product ini is for %1, not for %2; nothing was changed")
                         .arg(*ini.product(), product));
        return false;
    }
    const std::optional<ProductIni::Identity> identity = ini.identity();
    if (!identity || identity->version != versionNr) {
        qWarning() << "Product ini names version" << *ini.version() << "instead of" << versionNr;
        emit message(QObject::tr("The product ini is for version %1, not for version %2; "
                                 "nothing was changed")
                         .arg(*ini.version())
                         .arg(versionNr));
        return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::respectsFloor(int signedVersion)
{
    const int floor = InstalledVersion::floor(installDir);
    if (floor <= 0 || signedVersion >= floor)
        return true;
    if (allowDowngrade) {
        qWarning() << "Downgrade from" << floor << "to" << signedVersion
                   << "allowed by --allow-downgrade";
        emit message(QObject::tr("Installing version %1 below the installed version %2, as "
                                 "--allow-downgrade asks")
                         .arg(signedVersion)
                         .arg(floor));
        return true;
    }
    qWarning() << "Refusing version" << signedVersion << "below the installed version" << floor;
    emit message(QObject::tr("Version %1 is older than the installed version %2 and was "
                             "refused; nothing was changed")
                     .arg(signedVersion)
                     .arg(floor));
    return false;
}

bool MakeDownloadReplaceListFunc::refuseLine(const QString& section, const QString& reason)
{
    qDebug() << "Refused a line of section" << section << ":" << reason;
    emit message(QStringLiteral("Warning: product ini contains invalid line in section %1")
                     .arg(section));
    return false;
}
