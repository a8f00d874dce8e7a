#ifndef DOWNLOADTASKSPECIFICATION_H
#define DOWNLOADTASKSPECIFICATION_H

#include "fileserver.h"
#include "taskspecification.h"

#include <QFile>
#include <QString>
#include <QUrl>

#include <memory>

class FileHashFollower;
class QNetworkAccessManager;
class QNetworkReply;

// Downloads one file of the product from the file server with a GET request
// and writes the body to a local file while it arrives, up to MaxAttempts
// attempts that bring no new bytes. A transfer that breaks off keeps what arrived when the
// server named a validator for it (PartialDownload); the next attempt, in
// this run or a later one, asks only for the rest with a Range request and
// starts over when the server sends the whole file instead. The body is
// hashed as it arrives, so an expected digest costs nothing to check. A
// stalled transfer is detected through endPoll(), which the engine calls once
// a second.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    static constexpr qint64 ReadChunkSize = 4096;
    static constexpr int MaxAttempts = 5;
    // Consecutive polls without data that are tolerated; the next one times out.
    static constexpr int StallLimit = 15;
    // Bytes Qt may hold for a capped download before this task has read them;
    // beyond that it stops reading the socket.
    static constexpr qint64 CappedReadBufferSize = 1024 * 1024;

    // urlPath is the file's path below the version directory on the file
    // server; expectedSize is the size from the product ini, or -1 when none
    // is known. The manager is shared and not owned.
    DownloadTaskSpecification(QNetworkAccessManager* accessManager, const FileServer& fileServer,
                              const QString& urlPath, int versionNr, const QString& fileName,
                              qint64 expectedSize, QObject* parent = nullptr, qreal weight = 1.0);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    // A download that the coming endPoll() times out no longer counts as
    // downloading.
    void getDownloadProgress(quint64* downloadDone, quint64* downloadTotal, quint64* speed,
                             bool* downloading) const override;
    // A poll without new bytes counts towards the stall time-out; past
    // StallLimit of them the attempt is retried or the task fails.
    void endPoll() override;
    void cancel() override;
    void abortForOtherTask(TaskSpecification* other) override;

    // A body longer than maxBytes is refused: the attempt ends as soon as the
    // server announces or sends more, and the task fails without retrying,
    // since a server that sent too much once will do so again. -1 (the
    // default) sets no cap. Set before execute().
    void setMaximumSize(qint64 maxBytes);
    qint64 maximumSize() const { return m_MaximumSize; }

    // The SHA-512 (hexadecimal, any case) the whole file must have. A
    // mismatch fails the task; when the file was m_Joined from several
    // transfers it is first fetched once more whole, as the kept part may be
    // what was wrong. Empty (the default): no check. Set before execute().
    void setExpectedDigest(const QString& digest) { m_ExpectedDigest = digest; }
    // Whether the task failed because the complete file did not match the
    // expected digest (and not for want of bytes).
    bool digestRefused() const { return m_DigestRefused; }

    QString urlPath() const { return m_UrlPath; }
    QString fileName() const { return m_File.fileName(); }
    QUrl url() const;

protected:
    // Called once the body has been saved completely and the file is closed.
    virtual void downloadFinished();

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    void startDownload();
    // How many bytes of the local file a new attempt may keep and ask the
    // rest for: 0 unless its record matches this download.
    qint64 resumableBytes();
    // Starts the digest over when the follower does not cover the first
    // `keep` bytes of the file, and lets it hash them.
    void followDigestFrom(qint64 keep);
    // Hands what is written so far to the digest follower.
    void advanceDigest();
    void onDigestCaughtUp(quint64 generation, qint64 hashed);
    // The whole file is written: its digest decides how the task ends.
    void checkDigest();
    bool openForAttempt(qint64 keep);
    // The status line has arrived: 200 (whole), 206 (the rest) or a failure.
    bool acceptWholeAnswer();
    bool acceptPartialAnswer();
    bool readAvailable();
    bool retryOrFail(const QString& reason);
    // Ends the task for a body over the cap; always returns false.
    bool refuseOversized(qint64 size);
    // Ends the attempt; what arrived stays for the next one when the server
    // gave a validator for it, unless dropPartial asks to start over.
    void cleanupAttempt(bool dropPartial = false);
    // Forgets the local file, its record and its digest.
    void discardPartial();

    QNetworkAccessManager* m_AccessManager;
    QNetworkReply* p_Reply = nullptr;
    int m_StallCount = 0;
    const FileServer m_FileServer;
    QString m_UrlPath;
    int m_VersionNr;
    QFile m_File;
    int m_RetryCount = 0;
    qint64 m_BytesAtLastPoll = 0;
    qint64 m_ExpectedSize;
    const qint64 m_InitialExpectedSize;
    // Bytes in the local file, the part kept from earlier transfers included,
    // so that progress and counters count every byte once.
    qint64 m_BytesWritten = 0;
    qint64 m_MaximumSize = -1;
    QString m_ExpectedDigest;
    bool m_DigestRefused = false;
    // Where the current attempt's body starts in the file: 0, or the kept
    // bytes asked to be continued.
    qint64 m_ResumedFrom = 0;
    // The file's size when the current attempt started.
    qint64 m_AttemptStart = 0;
    // Whether the file holds bytes of an earlier transfer.
    bool m_Joined = false;
    // Whether the current attempt's answer may be kept if it breaks off.
    bool m_Keepable = false;
    bool m_StatusSeen = false;
    // Where the current answer's body ends in the file, when announced.
    qint64 m_AnnouncedEnd = -1;
    // Hashes the file as it is written; null without an expected digest.
    std::shared_ptr<FileHashFollower> m_Digest;
    // Tells reports of a follower let go from those of the current one.
    quint64 m_DigestGeneration = 0;
    // Bytes handed to the follower.
    qint64 m_DigestAdvancedTo = 0;
    // The body is complete and the digest's last bytes are being hashed.
    bool m_AwaitingDigest = false;
};

#endif // DOWNLOADTASKSPECIFICATION_H
