#include "downloadfiletaskspecification.h"

#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileserver.h"

#include <QDebug>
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

void DownloadFileTaskSpecification::connectSubtask(TaskSpecification* task)
{
    ComposedTaskSpecification::connectSubtask(task);
    if (!m_Replaceable)
        return;
    // Whether the download's failure is worth reporting is known only at its end.
    disconnect(task, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(task, &TaskSpecification::message, this,
            &DownloadFileTaskSpecification::onDownloadMessage);
}

void DownloadFileTaskSpecification::onDownloadMessage(QString text)
{
    m_HeldMessages << text;
}

void DownloadFileTaskSpecification::releaseHeldMessages()
{
    const QStringList held = m_HeldMessages;
    m_HeldMessages.clear();
    for (const QString& text : held)
        emit message(text);
}

void DownloadFileTaskSpecification::subtasksDone()
{
    const bool refused = m_Replaceable && !cancelRequested && p_Download &&
                         p_Download->state == TASK_FAILED && p_Download->digestRefused();
    if (!refused) {
        releaseHeldMessages();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    qWarning() << "Replaceable download failed its digest:" << m_Entry.name;
    m_Refusal = m_HeldMessages.isEmpty() ? QStringLiteral("digest mismatch")
                                         : m_HeldMessages.last();
    m_HeldMessages.clear();
    setFinished();
}

void DownloadFileTaskSpecification::reset()
{
    deleteSubtasks();
    p_Download = nullptr;
    m_HeldMessages.clear();
    m_Refusal.clear();
    // Cleared here too: the next execution builds and starts fresh subtasks.
    subtaskCanceled = false;
    endReported = false;
    TaskSpecification::reset();
}
