#include "filereplacelisttaskspecification.h"

#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "fileinstalltaskspecification.h"
#include "filereplacetaskspecification.h"
#include "fileserver.h"
#include "productini.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThreadPool>

#include <algorithm>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    const QList<ReplaceEntry>* replaceList, Configuration* configuration, QObject* parent,
    qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_ReplaceList(replaceList),
      m_Configuration(configuration)
{
}

QList<ReplaceEntry> FileReplaceListTaskSpecification::withPlainFileDigests(
    const QList<ReplaceEntry>& list, const Configuration* configuration)
{
    QList<ReplaceEntry> entries = list;
    const bool digestMissing =
        std::any_of(entries.cbegin(), entries.cend(),
                    [](const ReplaceEntry& e) { return e.targetDigest.isEmpty(); });
    if (!digestMissing)
        return entries;

    // A plain file is installed as downloaded, so the digest of its download,
    // the first field of its line, is also the digest of the installed file.
    const QString iniPath = configuration->m_tempDir + QLatin1Char('/') +
                            FileServer::productIniName(configuration->m_clientUpdate);
    QHash<QPair<QString, QString>, QString> digests;
    const ProductIni ini = ProductIni::read(iniPath);
    for (const ProductIni::Section& section : ini.sections()) {
        for (const ProductIni::Line& line : section.lines) {
            const QStringList fields = ProductIni::fields(line.value);
            if (fields.size() == 2)
                digests.insert(qMakePair(section.name, line.key), fields[0].trimmed());
        }
    }
    for (ReplaceEntry& entry : entries) {
        if (entry.targetDigest.isEmpty() && entry.targetPath.isEmpty())
            entry.targetDigest = digests.value(qMakePair(entry.section, entry.name));
    }
    return entries;
}

void FileReplaceListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting file updates"));

    const QList<ReplaceEntry> entries = withPlainFileDigests(*m_ReplaceList, m_Configuration);
    const QString installDir = m_Configuration->m_installDir;

    QSet<QString> seen;
    QStringList missingDirs;
    for (const ReplaceEntry& entry : entries) {
        const QString dir =
            QFileInfo(installDir + QLatin1Char('/') + entry.installedPath()).absolutePath();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QDir(dir).exists())
            missingDirs << dir;
    }
    std::sort(missingDirs.begin(), missingDirs.end());
    for (const QString& dir : qAsConst(missingDirs))
        addSubtask(new DirCreateTaskSpecification(dir, &m_Rollback, this,
                                                  0.1 / missingDirs.size()));

    // The directory subtasks end inside their execute(), so every directory
    // exists before the first replacement starts.
    const qreal share = missingDirs.isEmpty() ? 1.0 : 0.9;
    for (const ReplaceEntry& entry : entries)
        addSubtask(new FileReplaceTaskSpecification(entry, &m_Rollback, m_Configuration, this,
                                                    share / entries.size()));
    startSubtasks();
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    if (subtasksResult() != TASK_FINISHED) {
        emit message(QStringLiteral("rolling back file updates"));
        m_Rollback.rollback(this);
    } else {
        // The update is complete; the old files kept for an undo go, and with
        // them the means to undo, so the journal goes too.
        FileInstallTaskSpecification::removeBackups(m_Rollback);
        m_Rollback.clear();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceListTaskSpecification::reset()
{
    // Replacements still under way undo their own, newer work first (their
    // reset waits for the workers); then the merged work and the directories.
    QThreadPool::globalInstance()->waitForDone(-1);
    for (TaskSpecification* task : qAsConst(subtasks))
        task->reset();
    deleteSubtasks();
    m_Rollback.rollback(this);
    TaskSpecification::reset();
}
