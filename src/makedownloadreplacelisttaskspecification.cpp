/*
 * Plans an update on a pool thread. It reads the product ini from the download directory, checks
 * that it names this run's product and version, and turns its lines into the downloads,
 * replacements and deletions of UpdateLists. The func fills the task's own lists, and onRunResult
 * copies them into the destination only after a successful run. Digests of the installed and
 * already downloaded files are computed up front in parallel and cached, and processFileLine
 * compares against that cache through digestMatches. Any line with wrong fields or a refused path
 * ends the whole plan with a warning.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "configuration.h"
#include "filedigest.h"
#include "fileserver.h"
#include "productini.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QVector>

#include <algorithm>

namespace {

const QString kDeleteSection = QStringLiteral("delete");
// Keys ending in this suffix name patches; all other keys name files.
const QString kPatchSuffix = QStringLiteral("_patch_");

} // namespace

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* configuration, UpdateLists* destination, QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), configuration(configuration),
      destination(destination)
{
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc()
{
    // The func writes into this task's lists, so a failed run leaves the destination untouched.
    return new MakeDownloadReplaceListFunc(configuration, &lists);
}

void MakeDownloadReplaceListTaskSpecification::onRunResult(bool res)
{
    if (res && destination) {
        destination->downloads = lists.downloads;
        destination->replacements = lists.replacements;
        destination->deletions = lists.deletions;
    }
    ASyncTaskSpecification::onRunResult(res);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* configuration,
                                                         UpdateLists* lists)
    : configuration(configuration), lists(lists),
      clientUpdate(configuration->m_clientUpdate), versionNr(configuration->m_versionNr),
      tempDir(configuration->m_tempDir),
      installDir(configuration->m_installDir)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    lists->downloads.clear();
    lists->replacements.clear();
    lists->deletions.clear();
    // The cache is emptied too, so files changed since an earlier run are hashed again.
    digests.clear();

    const QString path = tempDir + QLatin1Char('/') + FileServer::productIniName(clientUpdate);
    qDebug() << "prodIni" << path;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 (clientUpdate != 0 ? QStringLiteral("client") : QStringLiteral("updater")));

    const ProductIni ini = ProductIni::read(path);
    if (!belongsToThisRun(ini))
        return false;
    const int total = ini.lineCount();
    if (total == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }

    // The pass below then finds most digests already in the cache.
    hashInParallel(filesToHash(ini));

    int count = 0;
    for (const ProductIni::Section& section : ini.sections()) {
        QList<ProductIni::Line> fileLines;
        // Patches of one section apply to the files of that section only.
        QMultiHash<QString, PatchEntry> patches;
        for (const ProductIni::Line& line : section.lines) {
            if (!line.key.endsWith(kPatchSuffix)) {
                fileLines.append(line);
                continue;
            }
            const QStringList f = ProductIni::fields(line.value);
            // A patch line has five fields: digest, size, base digest, base size and target path.
            // Its key and its target must both pass the containment check.
            if (f.size() != 5 || !ProductIni::isContainedPath(line.key) ||
                !ProductIni::isContainedPath(f[4]))
                return refuseLine(section.name);
            PatchEntry patch;
            patch.section = section.name;
            patch.key = line.key;
            patch.digest = f[0].trimmed();
            patch.size = ProductIni::number(f[1]);
            patch.baseDigest = f[2].trimmed();
            patch.baseSize = ProductIni::number(f[3]);
            patch.targetPath = f[4];
            patches.insert(patch.targetPath, patch);
            qDebug() << "ADD PATCH" << patch.targetPath << patch.key << patch.digest
                     << patch.size << patch.baseDigest << patch.baseSize;
        }

        if (section.name == kDeleteSection) {
            for (const ProductIni::Line& line : qAsConst(fileLines)) {
                ++count;
                emit progress(qreal(count) / total);
                // Refused before any file is looked at, so a key outside the installation is never
                // tested.
                if (!ProductIni::isContainedPath(line.key))
                    return refuseLine(section.name);
                if (!QFileInfo::exists(installDir + QLatin1Char('/') + line.key))
                    continue;
                // A value that is not a number gives 0 and so a deletion. "2" gives a deletion
                // with its flag set, "12" one without it, and "10" nothing.
                const int code = line.value.trimmed().toInt();
                if (code <= 9 || code == 12)
                    lists->deletions.append({line.key, code == 2});
            }
            continue;
        }

        for (const ProductIni::Line& line : qAsConst(fileLines)) {
            ++count;
            emit progress(qreal(count) / total);
            if (!processFileLine(section.name, line.key, line.value, patches))
                return false;
        }
    }
    return true;
}

bool MakeDownloadReplaceListFunc::processFileLine(
    const QString& section, const QString& key, const QString& value,
    const QMultiHash<QString, PatchEntry>& patches)
{
    DownloadEntry download;
    download.section = section;
    download.name = key;
    ReplaceEntry replace;
    replace.section = section;
    replace.name = key;

    const QStringList f = ProductIni::fields(value);
    // Two fields are digest and size. Five add the target digest, target size and target path.
    if (f.size() != 2 && f.size() != 5)
        return refuseLine(section);
    if (!ProductIni::isContainedPath(key))
        return refuseLine(section);
    download.digest = f[0].trimmed();
    download.size = ProductIni::number(f[1]);
    replace.wholeDigest = download.digest;
    replace.wholeSize = download.size;
    if (f.size() == 5) {
        replace.targetDigest = f[2].trimmed();
        replace.targetSize = ProductIni::number(f[3]);
        replace.targetPath = f[4];
        if (!replace.targetPath.isEmpty() && !ProductIni::isContainedPath(replace.targetPath))
            return refuseLine(section);
    }

    const QString installed = installDir + QLatin1Char('/') + replace.installedPath();
    const bool exists = QFileInfo::exists(installed);
    const bool hasPatches = !replace.targetPath.isEmpty() && patches.contains(replace.targetPath);
    qDebug() << "CHECK PATCH" << replace.targetPath << (exists ? "true" : "false")
             << (hasPatches ? "true" : "false");

    bool queue = !exists;
    // The first patch whose base digest matches the installed file wins. Its file is downloaded
    // instead of the whole file, and the entry remembers its name.
    if (exists && hasPatches) {
        // values() lists the patch inserted last first.
        const QList<PatchEntry> candidates = patches.values(replace.targetPath);
        for (const PatchEntry& patch : candidates) {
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
        // An unpacked or patched entry is compared with its target digest; a plain file is
        // compared with its own.
        const QString expected =
            replace.targetPath.isEmpty() ? download.digest : replace.targetDigest;
        queue = !digestMatches(installed, expected);
    }

    if (!queue) {
        // On an updater run, an unchanged file is copied into the download directory beside the
        // new downloads.
        if (clientUpdate == 0)
            copyUpdaterFile(replace.installedPath());
        return true;
    }

    // The replacement is listed even when the download is already at hand. Only a download that is
    // missing or fails its digest is queued again.
    lists->replacements.append(replace);
    const QString downloaded = tempDir + QLatin1Char('/') + download.name;
    if (QFileInfo::exists(downloaded) && digestMatches(downloaded, download.digest))
        return true;
    qDebug() << "Queueing download:" << download.name;
    lists->downloads.append(download);
    return true;
}

QStringList MakeDownloadReplaceListFunc::filesToHash(const ProductIni& ini) const
{
    // Every installed file the lines name is hashed by the pass below; so is
    // a file already in the download directory at its listed size. Lines the
    // pass will refuse name nothing here, so nothing outside is read.
    QStringList paths;
    QSet<QString> seen;
    // Each path is added once. A listed size of -1 accepts any size, while a download of another
    // size is left to be hashed later, and only if asked for.
    auto add = [&](const QString& path, qint64 size) {
        if (seen.contains(path))
            return;
        const QFileInfo info(path);
        if (!info.isFile() || (size >= 0 && info.size() != size))
            return;
        seen.insert(path);
        paths.append(path);
    };
    for (const ProductIni::Section& section : ini.sections()) {
        if (section.name == kDeleteSection)
            continue;
        for (const ProductIni::Line& line : section.lines) {
            const QStringList f = ProductIni::fields(line.value);
            // The same checks that processFileLine and the patch pass make, so no refused line
            // names a file to read.
            if ((f.size() != 2 && f.size() != 5) || !ProductIni::isContainedPath(line.key))
                continue;
            const QString target = f.size() == 5 ? f[4] : QString();
            if (!target.isEmpty() && !ProductIni::isContainedPath(target))
                continue;
            const qint64 listedSize = qint64(ProductIni::number(f[1]));
            add(tempDir + QLatin1Char('/') + line.key, listedSize);
            // A patch's base is the installed target that its file line names, which that line
            // adds.
            if (line.key.endsWith(kPatchSuffix))
                continue;
            add(installDir + QLatin1Char('/') + (target.isEmpty() ? line.key : target), -1);
        }
    }
    return paths;
}

void MakeDownloadReplaceListFunc::hashInParallel(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    // Hashing is most of the plan's time; one worker per core. The pool is
    // this plan's own, so waiting for it waits for nothing else.
    QThreadPool pool;
    pool.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    // Each runnable writes only its own slot, and the shared hash is filled on this thread after
    // the wait. The runnables hold references to paths and results, so waitForDone must come
    // before returning.
    QVector<QString> results(paths.size());
    // Largest first, so that no big file starts last and runs alone.
    QVector<int> order(paths.size());
    QVector<qint64> sizes(paths.size());
    for (int i = 0; i < paths.size(); ++i) {
        order[i] = i;
        sizes[i] = QFileInfo(paths.at(i)).size();
    }
    // Sizes 10, 300, 300 and 5 give the order 1, 2, 0, 3. The stable sort keeps equal sizes in
    // list order.
    std::stable_sort(order.begin(), order.end(),
                     [&sizes](int a, int b) { return sizes.at(a) > sizes.at(b); });
    for (int i : qAsConst(order)) {
        pool.start(QRunnable::create(
            [this, &paths, &results, i] { results[i] = fileDigest(paths.at(i)); }));
    }
    pool.waitForDone();
    for (int i = 0; i < paths.size(); ++i)
        digests.insert(paths.at(i), results.at(i));
}

bool MakeDownloadReplaceListFunc::digestMatches(const QString& path, const QString& expected)
{
    auto cached = digests.constFind(path);
    // A miss is hashed now and stored, including the empty digest of an unreadable file, so it is
    // not read again.
    if (cached == digests.constEnd())
        cached = digests.insert(path, fileDigest(path));
    // An unreadable file has no digest and so matches nothing, not even an
    // empty expected digest.
    return !cached->isEmpty() && cached->compare(expected, Qt::CaseInsensitive) == 0;
}

QString MakeDownloadReplaceListFunc::fileDigest(const QString& path)
{
    // Unbuffered: the digest reads large pieces itself, a buffer would only copy.
    QFile file(path);
    // Any failure gives an empty digest, which digestMatches treats as no match.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QString();
    QString digest;
    if (!sha512HexOfFile(&file, &digest))
        return QString();
    return digest;
}

void MakeDownloadReplaceListFunc::copyUpdaterFile(const QString& installedPath)
{
    const QString source = installDir + QLatin1Char('/') + installedPath;
    const QString destination = tempDir + QLatin1Char('/') + installedPath;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // QFile::copy does not overwrite, so a file already at the destination stays and the failure
    // is only logged.
    const bool copied = QFile::copy(source, destination);
    qDebug() << "Copying updater files:" << source << "to" << destination << copied;
}

bool MakeDownloadReplaceListFunc::belongsToThisRun(const ProductIni& ini)
{
    const QString product = clientTypeName(clientUpdate != 0);
    // An ini without a product line is not checked for one; the same holds for the version below.
    if (ini.product() && ini.product()->trimmed() != product) {
        qWarning() << "Product ini names product" << *ini.product() << "instead of" << product;
        emit message(QStringLiteral("The product ini is for %1, not for %2; nothing was changed")
                         .arg(*ini.product(), product));
        return false;
    }
    // Compared as numbers, so that "042" is 42; anything else names no version.
    bool numeric = false;
    const int version = ini.version() ? ini.version()->trimmed().toInt(&numeric, 10) : 0;
    // "42 " is trimmed and matches 42. "4x" is not a number and is refused, as is any other
    // version.
    if (ini.version() && (!numeric || version != versionNr)) {
        qWarning() << "Product ini names version" << *ini.version() << "instead of" << versionNr;
        emit message(QStringLiteral("The product ini is for version %1, not for version %2; "
                                    "nothing was changed")
                         .arg(*ini.version())
                         .arg(versionNr));
        return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::refuseLine(const QString& section)
{
    // Returns false so callers can end the plan with return refuseLine(section).
    emit message(QStringLiteral("Warning: product ini contains invalid line in section %1")
                     .arg(section));
    return false;
}
