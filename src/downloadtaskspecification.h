#ifndef DOWNLOADTASKSPECIFICATION_H
#define DOWNLOADTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QFile>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Downloads one file of the product from the file server with a GET request
// and writes the body to a local file while it arrives. A failed attempt is
// discarded completely and started again, up to MaxAttempts attempts in all.
// A stalled transfer is detected through getDownloadProgress(), which the
// engine calls once a second.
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
    DownloadTaskSpecification(QNetworkAccessManager* accessManager, const QString& urlPath,
                              int versionNr, const QString& fileName, qint64 expectedSize,
                              QObject* parent = nullptr, qreal weight = 1.0);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    // Not a pure query: every call while running counts one poll towards the
    // stall time-out.
    void getDownloadProgress(quint64* downloadDone, quint64* downloadTotal, quint64* speed,
                             bool* downloading) override;
    void cancel() override;
    void abortForOtherTask(TaskSpecification* other) override;

    // A body longer than maxBytes is refused: the attempt ends as soon as the
    // server announces or sends more, and the task fails without retrying,
    // since a server that sent too much once will do so again. -1 (the
    // default) sets no cap. Set before execute().
    void setMaximumSize(qint64 maxBytes);
    qint64 maximumSize() const { return m_MaximumSize; }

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
    bool readAvailable();
    bool retryOrFail(const QString& reason);
    // Ends the task for a body over the cap; always returns false.
    bool refuseOversized(qint64 size);
    void cleanupAttempt();

    QNetworkAccessManager* p_AccessManager;
    QNetworkReply* p_Reply = nullptr;
    int stallCount = 0;
    QString m_UrlPath;
    int m_VersionNr;
    QFile m_File;
    int retryCount = 0;
    qint64 bytesAtLastPoll = 0;
    qint64 expectedSize;
    const qint64 initialExpectedSize;
    qint64 bytesWritten = 0;
    qint64 m_MaximumSize = -1;
};

#endif // DOWNLOADTASKSPECIFICATION_H
