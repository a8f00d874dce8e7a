#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    UpdateLists* lists, QNetworkAccessManager* accessManager, Configuration* configuration,
    QObject* parent, qreal weight)
    : ComposedTaskSpecification(configuration->streams(), parent, weight),
      p_Downloads(&lists->downloads),
      p_AccessManager(accessManager),
      p_Configuration(configuration)
{
}

void DownloadFileListTaskSpecification::execute()
{
    if (p_Downloads->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        setFinished();
        return;
    }
    if (!createDirectories())
        return;

    emit message(QStringLiteral("Downloading files"));
    totalBytes = 0;
    const qreal share = 1.0 / p_Downloads->size();
    for (const DownloadEntry& entry : *p_Downloads) {
        addSubtask(new DownloadFileTaskSpecification(entry, p_AccessManager, p_Configuration,
                                                     this, share));
        totalBytes += entry.size;
    }
    state = TASK_RUNNING;
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    QDir dir(p_Configuration->tempDir());
    QSet<QString> created{QStringLiteral(".")};
    for (const DownloadEntry& entry : *p_Downloads) {
        // mkpath() would follow ".." or an absolute path out of the download
        // directory; such an entry fails the whole list before anything starts.
        if (!DownloadFileTaskSpecification::isSafeDownloadName(entry.name)) {
            emit message(QStringLiteral("Refusing to save %1 outside the download directory")
                             .arg(entry.name));
            setFailed();
            return false;
        }
        const QString path = QFileInfo(entry.name).path();
        if (created.contains(path))
            continue;
        if (!dir.mkpath(path)) {
            emit message(QStringLiteral("Could not create dir %1")
                             .arg(dir.canonicalPath() + QLatin1Char('/') + path));
            setFailed();
            return false;
        }
        created.insert(path);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64* downloadDone,
                                                            quint64* downloadTotal,
                                                            quint64* speed, bool* downloading) const
{
    ComposedTaskSpecification::getDownloadProgress(downloadDone, downloadTotal, speed,
                                                   downloading);
    *downloadTotal = totalBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    deleteSubtasks();
    totalBytes = 0;
    // Cleared here too: the next execution builds and starts fresh subtasks.
    subtaskCanceled = false;
    endReported = false;
    TaskSpecification::reset();
}
