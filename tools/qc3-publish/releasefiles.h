// The files of one release: every input file's container and its patches
// from the previous installations, made by a pool of workers and written into
// the release being built. The product ini lines and the summary follow the
// sorted paths, so the release is the same bytes whatever the order in which
// the workers finish.
#ifndef QC3PUBLISH_RELEASEFILES_H
#define QC3PUBLISH_RELEASEFILES_H

#include "enginecalls.h"
#include "productini.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

namespace publish {

class ProgressLine;

class ReleaseFiles
{
public:
    // Lists the files of input (sorted paths); throws Failure for names the
    // product ini cannot carry.
    ReleaseFiles(const QString& input, const QStringList& previous, PatchFormat patchFormat);
    ReleaseFiles(const ReleaseFiles&) = delete;
    ReleaseFiles& operator=(const ReleaseFiles&) = delete;

    bool isEmpty() const { return m_Files.empty(); }

    // Writes every container and every patch that pays into stage, with up to
    // workers files at once whose estimated memory stays within
    // memoryBudget. progress may be null. Throws Failure.
    void build(const QString& stage, int workers, qint64 memoryBudget, ProgressLine* progress);

    // The lines of the packed files and of their listed patches.
    void addLines(ProductIni::Lines* ini) const;

    int fileCount() const { return int(m_Files.size()); }
    int listedPatchCount() const;
    int unlistedPatchCount() const;
    // One line per file: its size, its container's and each patch's.
    QString summary() const;

    // Conservative peak memory of packing a file of size bytes, and of making
    // (and checking) a patch between files of these sizes.
    static qint64 containerMemory(qint64 size);
    static qint64 patchMemory(qint64 oldSize, qint64 newSize);

private:
    enum class PatchState {
        NotMade,    // no copy there, an empty one, or the file is empty now
        Unchanged,  // that copy is the new file
        Duplicate,  // another installation's copy has the same bytes
        Made,
    };
    // The patch from one previous installation's copy of a file.
    struct Patch {
        PatchState state = PatchState::NotMade;
        qint64 baseSize = 0;
        QString baseDigest;
        QString key;
        QString digest;
        qint64 size = 0;
        bool listed = false;  // smaller than the container
    };
    struct File {
        QString relative;
        QString section;
        qint64 size = 0;
        QString digest;
        QString containerDigest;
        qint64 containerSize = 0;
        std::vector<Patch> patches;  // one per previous installation
        int jobsLeft = 0;
    };

    QString stagePath(const File& file, const QString& key) const;
    void pack(File* file);
    void makePatchFrom(File* file, int previous);
    // Claims a patch from this base for the file; false when another
    // installation's identical copy has claimed it.
    bool claim(const File& file, const QString& baseDigest);
    void dropPatchesNotSmaller();
    QString patchColumn(const File& file) const;

    QString m_Input;
    QStringList m_Previous;
    PatchFormat m_PatchFormat;
    QString m_Stage;
    std::vector<File> m_Files;
    std::mutex m_ClaimLock;
    QSet<QString> m_Claimed;
};

} // namespace publish

#endif // QC3PUBLISH_RELEASEFILES_H
