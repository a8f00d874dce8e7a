/*
 * Writes the new updater's files into the temporary directory and makes them ready to be started.
 * For each replace entry the outer task adds one per-file task: a patch, zip or lzma2 writer
 * followed by a digest check, or a digest check alone for an entry without a target path. While a
 * per-file task could still fetch the whole file, it keeps back its writer's messages. On a failed
 * attempt it swaps its subtasks for download, unpack and check. After every file is done, the
 * outer task marks the update program executable, adjusts the temporary ini and copies missing
 * translations.
 */
#include "updateselfunziptaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "patchfallback.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// One file of the new updater: written, then checked against its digest,
// one after the other. The new updater is started right after this task, so
// nothing unverified may end up in it. A patch that fails, or whose result
// does not match, gives way to the whole file, fetched then.
class UpdaterFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // entry, accessManager and configuration name the whole file for a
    // failed patch; without a manager there is no second try.
    UpdaterFileTaskSpecification(TaskSpecification* writer, const QString& writtenPath,
                                 const QString& digest, QObject* parent, qreal weight,
                                 const ReplaceEntry& entry = ReplaceEntry(),
                                 QNetworkAccessManager* accessManager = nullptr,
                                 Configuration* configuration = nullptr)
        : ComposedTaskSpecification(1, parent, weight),
          m_Entry(entry),
          m_WrittenPath(writtenPath),
          m_AccessManager(accessManager),
          m_Configuration(configuration),
          m_CanFallBack(writer && !digest.isEmpty() &&
                        PatchFallback::isPossible(entry, accessManager))
    {
        // Subtasks added while this is set have their messages collected by connectSubtask. It is
        // cleared below, so the subtasks fallBack adds later report their messages straight away.
        m_HoldMessages = m_CanFallBack;
        if (writer) {
            writer->setParent(this);
            // The writers are created with their weight already; a lone
            // writer carries it all.
            addSubtask(writer);
        }
        // Weights sum to one per file: a writer given 0.8 by the caller plus 0.2 here, or 1.0 for
        // a check without a writer.
        if (!digest.isEmpty())
            addSubtask(new CheckSignatureTaskSpecification(writtenPath, digest, true, this,
                                                           writer ? 0.2 : 1.0));
        m_HoldMessages = false;
    }

    void execute() override { startSubtasks(); }

protected:
    // Undoes the base class's direct forwarding of message for this subtask and keeps the text in
    // m_HeldMessages instead.
    void connectSubtask(TaskSpecification* task) override
    {
        ComposedTaskSpecification::connectSubtask(task);
        if (!m_HoldMessages)
            return;
        // Reported only when the whole file cannot be tried instead.
        disconnect(task, &TaskSpecification::message, this, &TaskSpecification::message);
        connect(task, &TaskSpecification::message, this, [this](const QString& text) {
            qDebug() << "Patch attempt:" << text;
            m_HeldMessages << text;
        });
    }

    // Remembered so that an abort caused by another task never turns into a fallback download.
    void abortForOtherTask(TaskSpecification* other) override
    {
        m_AbortedForOther = true;
        ComposedTaskSpecification::abortForOtherTask(other);
    }

    // When the fallback starts, the end is not reported yet; it comes after the second round.
    // Otherwise the held messages go out first, then the base completion.
    void subtasksDone() override
    {
        if (shouldFallBack() && fallBack())
            return;
        // Copied and cleared before emitting, so the list is empty before any receiver runs.
        const QStringList held = m_HeldMessages;
        m_HeldMessages.clear();
        for (const QString& text : held)
            emit message(text);
        ComposedTaskSpecification::subtasksDone();
    }

private:
    bool shouldFallBack() const
    {
        // Falls back at most once, only after a real failure, and not after a cancel or an abort
        // for another task.
        return m_CanFallBack && !m_FellBack && !m_AbortedForOther && !cancelRequested &&
               subtasksResult() == TASK_FAILED;
    }

    bool fallBack()
    {
        QString error;
        // The weights 0.5 download, 0.3 unpack and 0.2 check sum to 1.0, like the first attempt.
        auto* download = PatchFallback::makeDownload(m_Entry, m_AccessManager, m_Configuration,
                                                     this, 0.5, &error);
        if (!download) {
            // The error joins the held messages, which subtasksDone then emits with the original
            // failure.
            if (!error.isEmpty())
                m_HeldMessages << error;
            return false;
        }
        // The held messages are folded into this one notice and cleared so they are not emitted a
        // second time.
        emit message(PatchFallback::notice(m_Entry, m_HeldMessages));
        m_HeldMessages.clear();
        m_FellBack = true;
        // Removes the failed writer and check and resets the base's cancel and end flags before
        // the new round of subtasks is added.
        deleteSubtasks();
        subtaskCanceled = false;
        endReported = false;

        addSubtask(download);
        // The downloaded whole file lies in the temporary directory under the entry's name.
        // Unpacking it overwrites whatever the failed patch left at m_WrittenPath.
        const QString source = m_Configuration->tempDir() + QLatin1Char('/') + m_Entry.name;
        addSubtask(PatchFallback::makeUnpacker(m_Entry, nullptr, source, m_WrittenPath, this, 0.3));
        addSubtask(new CheckSignatureTaskSpecification(m_WrittenPath, m_Entry.targetDigest, true,
                                                       this, 0.2));
        startSubtasks();
        return true;
    }

    const ReplaceEntry m_Entry;
    const QString m_WrittenPath;
    QNetworkAccessManager* const m_AccessManager;
    Configuration* const m_Configuration;
    // True only with a writer, a non-empty digest and PatchFallback::isPossible agreeing; fixed
    // for the task's lifetime.
    const bool m_CanFallBack;
    QStringList m_HeldMessages;
    bool m_HoldMessages = false;
    bool m_FellBack = false;
    bool m_AbortedForOther = false;
};

} // namespace

// The replace list is only pointed to; it must stay valid until execute runs.
UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(
    const QList<ReplaceEntry>* replaceList, Configuration* configuration, QObject* parent,
    qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_ReplaceList(replaceList),
      m_Configuration(configuration)
{
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Configuration->tempDir();
    // Works on the copy returned by withPlainFileDigests, not on the list itself.
    const QList<ReplaceEntry> entries =
        FileReplaceListTaskSpecification::withPlainFileDigests(*m_ReplaceList, m_Configuration);

    // A plain entry already lies in the download directory under its installed
    // name; it only gets its digest checked, where one is known.
    int work = 0;
    // Counts exactly the entries that get a subtask below; an entry with neither a target path nor
    // a digest is skipped.
    for (const ReplaceEntry& entry : entries) {
        if (!entry.targetPath.isEmpty() || !entry.targetDigest.isEmpty())
            ++work;
    }

    // For example, four such entries give each a share of 0.25. With none, no subtask is added and
    // the share is unused.
    const qreal share = work > 0 ? 1.0 / work : 0.0;
    for (const ReplaceEntry& entry : entries) {
        const QString installedPath = entry.installedPath();
        const QString target = tempDir + QLatin1Char('/') + installedPath;

        if (entry.targetPath.isEmpty()) {
            if (!entry.targetDigest.isEmpty())
                addSubtask(new UpdaterFileTaskSpecification(nullptr, target, entry.targetDigest,
                                                            this, share));
            continue;
        }

        const bool hasPatch = !entry.patchName.isEmpty();
        qDebug() << "Extracting updater file" << entry.name << installedPath << hasPatch;

        // The target may lie in a subdirectory that the download did not create.
        const QString targetDir = QFileInfo(target).absolutePath();
        if (!QDir(targetDir).exists())
            QDir().mkpath(targetDir);

        const qreal writeWeight = entry.targetDigest.isEmpty() ? 1.0 : 0.8;
        SlowFileOpSpecification* writer = nullptr;
        if (hasPatch) {
            // The previous copy is removed first because QFile::copy does not overwrite an
            // existing file.
            const QString old = target + QStringLiteral("_old");
            QFile::remove(old);
            // A missing installed file makes the patch fail with its own message.
            QFile::copy(m_Configuration->installDir() + QLatin1Char('/') + installedPath, old);
            emit message(QStringLiteral("Patching %1").arg(installedPath));
            writer = new FileTaskSpecification_patch(
                nullptr, old, tempDir + QLatin1Char('/') + entry.patchName, target, nullptr,
                writeWeight);
        } else {
            const QString source = tempDir + QLatin1Char('/') + entry.name;
            // The text after the last dot decides the unpacker. "a.bin._lzma2_" gives "_lzma2_"
            // and goes to lzma2. A name without a dot yields the whole name (lastIndexOf is -1)
            // and goes to zip.
            if (entry.name.mid(entry.name.lastIndexOf(QLatin1Char('.')) + 1) !=
                QLatin1String("_lzma2_"))
                writer = new FileUnpackTaskSpecification_zip(nullptr, source, target, nullptr,
                                                             writeWeight);
            else
                writer = new FileUnpackTaskSpecification_lzma2(nullptr, source, target, nullptr,
                                                               writeWeight);
        }
        // Only packed files and patches name the signed size of their result.
        if (!entry.targetPath.isEmpty())
            writer->limitOutputTo(entry.targetSize);
        // The per-file task takes the writer as its child and owns it from here.
        addSubtask(new UpdaterFileTaskSpecification(writer, target, entry.targetDigest, this,
                                                    share, entry, m_AccessManager,
                                                    m_Configuration));
    }
    startSubtasks();
}

// Runs once every per-file task has finished.
void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = m_Configuration->tempDir();

    // Owner may write, nobody else: the download directory lies in the shared
    // temporary directory and this program is started next.
    const QString program = tempDir + QStringLiteral("/update");
    // Permissions are set only on a program that exists; a missing one is just logged.
    const bool exists = QFileInfo::exists(program);
    qDebug() << "chmod +x" << program << exists;
    if (exists)
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                           QFileDevice::WriteUser | QFileDevice::ExeUser |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                           QFileDevice::ReadOther | QFileDevice::ExeOther);

    const QString programDir = m_Configuration->programDir();
    // The temporary ini is built from the installed program's update.ini.
    UpdateIniData::modifyTempIniFrom(programDir + QStringLiteral("/update.ini"), tempDir);

    const QDir sourceDir(programDir + QStringLiteral("/translations"));
    const QStringList names = sourceDir.entryList({QStringLiteral("update_*.qm")},
                                                  QDir::Files, QDir::NoSort);
    const QString targetDir = tempDir + QStringLiteral("/translations");
    if (!QDir(targetDir).exists())
        QDir().mkdir(targetDir);
    // Only translations whose names match update_*.qm are copied.
    for (const QString& name : names) {
        const QString source = sourceDir.filePath(name);
        const QString target = targetDir + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << source << target;
        // A translation that came with the download is newer than ours.
        if (!QFileInfo::exists(target))
            QFile::copy(source, target);
    }

    ComposedTaskSpecification::subtasksDone();
}

// Deleting the subtasks lets the next execute build fresh ones from the replace list.
void UpdateSelfUnzipTaskSpecification::reset()
{
    deleteSubtasks();
    TaskSpecification::reset();
}

#include "updateselfunziptaskspecification.moc"
