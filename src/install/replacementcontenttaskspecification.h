#ifndef REPLACEMENTCONTENTTASKSPECIFICATION_H
#define REPLACEMENTCONTENTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "updatelists.h"

#include <QString>
#include <QStringList>

class Configuration;
class DownloadFileTaskSpecification;
class QNetworkAccessManager;
class RollbackDataList;
class SlowFileOpTaskSpecification;

// Makes the new content of one replace-list entry at a given path and checks
// it against the entry's digest; the client's installation and the updater's
// new copy both get their files from it. A plain download is copied, a packed
// one unpacked (LZMA2 container or gzip, by its suffix), and a patch is
// applied to the installed file.
//
// A patch is only a shortcut to the whole file the product ini also lists:
// when its download failed its digest, it does not apply, or its result does
// not match, the whole file is
// fetched and unpacked to the same path, and the attempt's own messages are
// summed up in one line of the details log. Only when that fails too, or no
// whole file can be fetched, does the task fail, with all messages shown.
class ReplacementContentTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // patchBase: the installed file a patch applies to (only read; unused
    // for other entries). rollbackList: journal of the files written, may be
    // null. An entry without a target digest is written unchecked, and then
    // a failed patch has no second try.
    ReplacementContentTaskSpecification(const ReplaceEntry& entry, const QString& patchBase,
                                        const QString& targetPath,
                                        RollbackDataList* rollbackList,
                                        Configuration* configuration, QObject* parent,
                                        qreal weight);

    // Whether the new content of entry is made by a patch.
    static bool isPatched(const ReplaceEntry& entry);

    // The writer's share of this task when the result is checked after it
    // (0.8 unless set); the check takes the rest.
    void setWriteShare(qreal share) { m_WriteShare = share; }

    // Where the whole file of a failed patch comes from (not owned); without
    // a manager a failed patch fails the task.
    void setWholeFileSource(QNetworkAccessManager* accessManager)
    {
        m_AccessManager = accessManager;
    }

    // The written file is left unsynced, for a caller that syncs it (or its
    // file system, with the other files of an installation) before its name
    // counts.
    void leaveSyncToCaller() { m_SyncLeftToCaller = true; }

    void execute() override;
    // Drops the subtasks without waiting for their workers: whoever undoes
    // what they wrote waits for them first.
    void reset() override;

protected:
    void connectSubtask(TaskSpecification* task) override;
    void subtasksDone() override;
    void abortForOtherTask(TaskSpecification* other) override;

private slots:
    void onAttemptMessage(QString text);

private:
    // The patch's download was refused: the whole file right away.
    void startWithWholeFile();
    // Where the download of the given name lies in the download directory.
    QString downloadedPath(const QString& name) const;
    // The copy, unpacker or patch for the entry; null when the download
    // already is the target and nothing needs writing.
    SlowFileOpTaskSpecification* makeWriter(qreal weight);
    SlowFileOpTaskSpecification* makeUnpacker(qreal weight);
    void addCheck(qreal weight);
    // A patch that can give way to the whole file holds its messages.
    bool canFallBack() const;
    bool shouldFallBack() const;
    // The whole file instead of the failed patch; false when it cannot be
    // fetched.
    bool fallBackToWholeFile();
    DownloadFileTaskSpecification* makeWholeFileDownload(QString* error);
    QString fallbackNotice() const;
    void releaseHeldMessages();

    const ReplaceEntry m_Entry;
    const QString m_PatchBase;
    const QString m_TargetPath;
    RollbackDataList* const m_RollbackList;
    Configuration* const m_Configuration;
    QNetworkAccessManager* m_AccessManager = nullptr;
    QStringList m_HeldMessages;
    qreal m_WriteShare = 0.8;
    bool m_HoldMessages = false;
    bool m_FellBack = false;
    // A sibling failed: this task is being stopped, not retried.
    bool m_AbortedForOther = false;
    bool m_SyncLeftToCaller = false;
};

#endif // REPLACEMENTCONTENTTASKSPECIFICATION_H
