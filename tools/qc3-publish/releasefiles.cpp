#include "releasefiles.h"

#include "enginecalls.h"
#include "jobpool.h"
#include "progressline.h"
#include "publishcommon.h"

#include "filedigest.h"
#include "productinilines.h"
#include "releaseformat.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <set>

namespace publish {

namespace {

const QString kTopLevelSection = QStringLiteral("root");

// Measured peaks of the engine are about 14 bytes per input byte for a
// container and 20 to 36 per byte of the larger file for a patch; the
// estimates stay above them, since running out of memory loses the release.
constexpr qint64 kContainerBytesPerByte = 24;
constexpr qint64 kPatchBytesPerByte = 40;
constexpr qint64 kJobOverhead = qint64(16) << 20;

QString sectionFor(const QString& relativePath)
{
    const int slash = relativePath.indexOf('/');
    if (slash < 0)
        return kTopLevelSection;
    const QString folder = relativePath.left(slash);
    return folder == ReleaseFormat::DeleteSection ? folder + '_' : folder;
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
        if (relative.contains(ReleaseFormat::FieldSeparator))
            throw Failure(QStringLiteral("cannot publish %1: file names must not contain \"::\"")
                              .arg(relative));
        files << relative;
    }
    files.sort();
    return files;
}

} // namespace

ReleaseFiles::ReleaseFiles(const QString& input, const QStringList& previous,
                           PatchFormat patchFormat)
    : m_Input(input), m_Previous(previous), m_PatchFormat(patchFormat)
{
    for (const QString& relative : inputFiles(input)) {
        File file;
        file.relative = relative;
        file.section = sectionFor(relative);
        file.size = QFileInfo(input + '/' + relative).size();
        file.patches.resize(size_t(previous.size()));
        m_Files.push_back(file);
    }
}

qint64 ReleaseFiles::containerMemory(qint64 size)
{
    return kJobOverhead + kContainerBytesPerByte * std::max<qint64>(0, size);
}

qint64 ReleaseFiles::patchMemory(qint64 oldSize, qint64 newSize)
{
    return kJobOverhead +
           kPatchBytesPerByte * (std::max<qint64>(0, oldSize) + std::max<qint64>(0, newSize));
}

QString ReleaseFiles::stagePath(const File& file, const QString& key) const
{
    return m_Stage + '/' + file.section + '/' + key;
}

void ReleaseFiles::build(const QString& stage, int workers, qint64 memoryBudget,
                         ProgressLine* progress)
{
    m_Stage = stage;
    std::vector<JobPool::Job> jobs;
    std::vector<size_t> fileOfJob;
    std::set<QString> folders;
    for (size_t i = 0; i < m_Files.size(); ++i) {
        File* file = &m_Files[i];
        folders.insert(QFileInfo(stagePath(*file, file->relative)).path());
        jobs.push_back({containerMemory(file->size), [this, file] { pack(file); }});
        fileOfJob.push_back(i);
        // The updater cannot patch from an empty installed file, and an empty
        // file's container is smaller than any patch.
        for (int p = 0; p < m_Previous.size() && file->size > 0; ++p) {
            const QFileInfo old(m_Previous[p] + '/' + file->relative);
            if (!old.isFile() || old.size() == 0)
                continue;
            jobs.push_back({patchMemory(old.size(), file->size),
                            [this, file, p] { makePatchFrom(file, p); }});
            fileOfJob.push_back(i);
        }
    }
    for (size_t job = 0; job < jobs.size(); ++job)
        ++m_Files[fileOfJob[job]].jobsLeft;
    // Made here, before the workers, which then only add files.
    for (const QString& folder : folders) {
        if (!QDir().mkpath(folder))
            throw Failure(QStringLiteral("cannot create folder %1").arg(folder));
    }

    int filesDone = 0;
    std::vector<size_t> running;  // jobs in the order they started
    const int total = fileCount();
    JobPool(workers, memoryBudget).run(jobs, [&](const JobPool::Event& event) {
        if (event.started) {
            running.push_back(event.job);
        } else {
            running.erase(std::find(running.begin(), running.end(), event.job));
            if (--m_Files[fileOfJob[event.job]].jobsLeft == 0)
                ++filesDone;
        }
        if (progress)
            progress->show(filesDone, total,
                           running.empty() ? QString()
                                           : m_Files[fileOfJob[running.back()]].relative);
    });
    dropPatchesNotSmaller();
}

void ReleaseFiles::pack(File* file)
{
    const QByteArray data =
        readFile(m_Input + '/' + file->relative, QStringLiteral("input file"));
    const QByteArray container = packFile(data, true, file->relative);
    writeNewFile(stagePath(*file, file->relative + ReleaseFormat::ContainerSuffix), container);
    file->size = data.size();
    file->digest = sha512Hex(data);
    file->containerDigest = sha512Hex(container);
    file->containerSize = container.size();
}

bool ReleaseFiles::claim(const File& file, const QString& baseDigest)
{
    std::lock_guard<std::mutex> guard(m_ClaimLock);
    const QString key = file.relative + '\n' + baseDigest;
    if (m_Claimed.contains(key))
        return false;
    m_Claimed.insert(key);
    return true;
}

void ReleaseFiles::makePatchFrom(File* file, int previous)
{
    Patch& patch = file->patches[size_t(previous)];
    const QByteArray oldData =
        readFile(m_Previous[previous] + '/' + file->relative, QStringLiteral("previous file"));
    const QByteArray data =
        readFile(m_Input + '/' + file->relative, QStringLiteral("input file"));
    if (oldData.isEmpty() || data.isEmpty())
        return;
    patch.baseSize = oldData.size();
    patch.baseDigest = sha512Hex(oldData);
    if (oldData == data) {
        patch.state = PatchState::Unchanged;
        return;
    }
    // Identical copies in two installations make the same patch: whichever
    // worker gets there first makes it, and the release is the same.
    if (!claim(*file, patch.baseDigest)) {
        patch.state = PatchState::Duplicate;
        return;
    }
    const QByteArray bytes = makePatch(oldData, data, file->relative, m_PatchFormat);
    // The base digest in the name keeps the patches of one file apart. The
    // updater's own files are in both products, which share a version's
    // directory on the server, and their patches differ in format there: a
    // second-format patch has a name of its own.
    const QString format = m_PatchFormat == PatchFormat::Second ? QStringLiteral(".2") : QString();
    patch.key = file->relative + '.' + patch.baseDigest.left(16) + format +
                ReleaseFormat::PatchSuffix;
    writeNewFile(stagePath(*file, patch.key), bytes);
    patch.digest = sha512Hex(bytes);
    patch.size = bytes.size();
    patch.state = PatchState::Made;
}

void ReleaseFiles::dropPatchesNotSmaller()
{
    for (File& file : m_Files) {
        for (Patch& patch : file.patches) {
            if (patch.state != PatchState::Made)
                continue;
            // Otherwise the container alone serves: a patch that is no smaller
            // only costs the updater a base check and the patching.
            patch.listed = patch.size < file.containerSize;
            if (!patch.listed && !QFile::remove(stagePath(file, patch.key)))
                throw Failure(
                    QStringLiteral("cannot remove %1").arg(stagePath(file, patch.key)));
        }
    }
}

void ReleaseFiles::addLines(ProductIni::Lines* ini) const
{
    for (const File& file : m_Files) {
        ProductFileLine packed;
        packed.key = file.relative + ReleaseFormat::ContainerSuffix;
        packed.digest = file.containerDigest;
        packed.size = quint64(file.containerSize);
        packed.hasTargetFields = true;
        packed.targetDigest = file.digest;
        packed.targetSize = quint64(file.size);
        packed.targetPath = file.relative;
        (*ini)[file.section][packed.key] = ProductIniLines::valueOf(packed);
        for (const Patch& patch : file.patches) {
            if (patch.state != PatchState::Made || !patch.listed)
                continue;
            ProductPatchLine line;
            line.key = patch.key;
            line.digest = patch.digest;
            line.size = quint64(patch.size);
            line.baseDigest = patch.baseDigest;
            line.baseSize = quint64(patch.baseSize);
            line.targetPath = file.relative;
            (*ini)[file.section][line.key] = ProductIniLines::valueOf(line);
        }
    }
}

int ReleaseFiles::listedPatchCount() const
{
    int count = 0;
    for (const File& file : m_Files)
        count += int(std::count_if(file.patches.begin(), file.patches.end(), [](const Patch& p) {
            return p.state == PatchState::Made && p.listed;
        }));
    return count;
}

int ReleaseFiles::unlistedPatchCount() const
{
    int count = 0;
    for (const File& file : m_Files)
        count += int(std::count_if(file.patches.begin(), file.patches.end(), [](const Patch& p) {
            return p.state == PatchState::Made && !p.listed;
        }));
    return count;
}

// The patches of a file in the order of the installations they start from:
// a size when listed, "(size)" when the container serves instead, "-" when
// none was made. Identical copies share one patch, shown once.
QString ReleaseFiles::patchColumn(const File& file) const
{
    QStringList column;
    QStringList shown;
    for (const Patch& patch : file.patches) {
        if (patch.state != PatchState::Made && patch.state != PatchState::Duplicate)
            continue;
        if (shown.contains(patch.baseDigest))
            continue;
        shown << patch.baseDigest;
        const auto made = std::find_if(file.patches.begin(), file.patches.end(),
                                       [&patch](const Patch& p) {
                                           return p.state == PatchState::Made &&
                                                  p.baseDigest == patch.baseDigest;
                                       });
        if (made == file.patches.end())
            continue;
        const QString size = QString::number(made->size);
        column << (made->listed ? size : '(' + size + ')');
    }
    return column.isEmpty() ? QStringLiteral("-") : column.join(' ');
}

QString ReleaseFiles::summary() const
{
    const QString size = QStringLiteral("size");
    const QString container = QStringLiteral("container");
    const QString patches = QStringLiteral("patches");
    int sizeWidth = size.size();
    int containerWidth = container.size();
    int patchWidth = patches.size();
    QStringList patchColumns;
    for (const File& file : m_Files) {
        patchColumns << patchColumn(file);
        sizeWidth = std::max(sizeWidth, int(QString::number(file.size).size()));
        containerWidth =
            std::max(containerWidth, int(QString::number(file.containerSize).size()));
        // A long column of many installations must not push every path out.
        patchWidth = std::min(24, std::max(patchWidth, int(patchColumns.last().size())));
    }
    const auto line = [&](const QString& a, const QString& b, const QString& c,
                          const QString& path) {
        return QStringLiteral("%1  %2  %3  %4\n")
            .arg(a, sizeWidth)
            .arg(b, containerWidth)
            .arg(c, -patchWidth)
            .arg(path);
    };
    QString text = line(size, container, patches, QStringLiteral("file"));
    for (size_t i = 0; i < m_Files.size(); ++i) {
        const File& file = m_Files[i];
        text += line(QString::number(file.size), QString::number(file.containerSize),
                     patchColumns[int(i)], file.relative);
    }
    return text;
}

} // namespace publish
