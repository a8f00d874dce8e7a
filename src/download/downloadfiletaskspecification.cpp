#include "downloadfiletaskspecification.h"

#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileserver.h"

#include <QDir>
#include <QStringList>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(
    const DownloadEntry& entry, QNetworkAccessManager* accessManager,
    Configuration* configuration, QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_Entry(entry),
      p_AccessManager(accessManager),
      p_Configuration(configuration)
{
}

bool DownloadFileTaskSpecification::isSafeDownloadName(const QString& name)
{
    if (name.isEmpty() || QDir::isAbsolutePath(name) || name.startsWith(QLatin1Char('/')))
        return false;
    return !name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

void DownloadFileTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileTaskSpecification::makeSubtasksAndStart()
{
    // The product ini names the local file; it must not reach outside the
    // download directory whatever the ini says.
    if (!isSafeDownloadName(m_Entry.name)) {
        state = TASK_RUNNING;
        emit message(QStringLiteral("Refusing to save %1 outside the download directory")
                         .arg(m_Entry.name));
        setFailed();
        return;
    }

    const QString localFile = p_Configuration->tempDir() + QLatin1Char('/') + m_Entry.name;
    p_Download = new DownloadTaskSpecification(
        p_AccessManager, p_Configuration->fileServer(),
        FileServer::sectionFilePath(m_Entry.section, m_Entry.name),
        p_Configuration->versionNr(), localFile, qint64(m_Entry.size), this, 1.0);
    // A download that does not match its signed digest ends here: nothing
    // unpacks or patches unverified bytes. The download hashes the bytes as
    // they arrive, so the check costs no second reading of the file.
    p_Download->setExpectedDigest(m_Entry.digest);
    addSubtask(p_Download);
    state = TASK_RUNNING;
    startSubtasks();
}

void DownloadFileTaskSpecification::reset()
{
    deleteSubtasks();
    p_Download = nullptr;
    // Cleared here too: the next execution builds and starts fresh subtasks.
    subtaskCanceled = false;
    endReported = false;
    TaskSpecification::reset();
}
