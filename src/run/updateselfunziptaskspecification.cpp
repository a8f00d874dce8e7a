#include "updateselfunziptaskspecification.h"

#include "configuration.h"
#include "filereplacelisttaskspecification.h"
#include "replacementcontenttaskspecification.h"
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    const QList<ReplaceEntry> entries =
        FileReplaceListTaskSpecification::withPlainFileDigests(*m_ReplaceList, m_Configuration);

    // A plain entry already lies in the download directory under its installed
    // name; it only gets its digest checked, where one is known.
    int work = 0;
    for (const ReplaceEntry& entry : entries) {
        if (!entry.targetPath.isEmpty() || !entry.targetDigest.isEmpty())
            ++work;
    }

    // Each file is written, then checked against its digest, one after the
    // other: the new updater is started right after this task, so nothing
    // unverified may end up in it.
    const qreal share = work > 0 ? 1.0 / work : 0.0;
    for (const ReplaceEntry& entry : entries) {
        const QString installedPath = entry.installedPath();
        const QString target = tempDir + QLatin1Char('/') + installedPath;

        if (entry.targetPath.isEmpty()) {
            if (!entry.targetDigest.isEmpty())
                addSubtask(new ReplacementContentTaskSpecification(
                    entry, QString(), target, nullptr, m_Configuration, this, share));
            continue;
        }

        const bool hasPatch = ReplacementContentTaskSpecification::isPatched(entry);
        qDebug() << "Extracting updater file" << entry.name << installedPath << hasPatch;

        const QString targetDir = QFileInfo(target).absolutePath();
        if (!QDir(targetDir).exists())
            QDir().mkpath(targetDir);

        QString patchBase;
        if (hasPatch) {
            patchBase = target + QStringLiteral("_old");
            QFile::remove(patchBase);
            // A missing installed file makes the patch fail with its own message.
            QFile::copy(m_Configuration->installDir() + QLatin1Char('/') + installedPath,
                        patchBase);
            emit message(QStringLiteral("Patching %1").arg(installedPath));
        }
        auto* content = new ReplacementContentTaskSpecification(entry, patchBase, target, nullptr,
                                                                m_Configuration, this, share);
        content->setWholeFileSource(m_AccessManager);
        addSubtask(content);
    }
    startSubtasks();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    const QString tempDir = m_Configuration->tempDir();

    // Owner may write, nobody else: the download directory lies in the shared
    // temporary directory and this program is started next.
    const QString program = tempDir + QStringLiteral("/update");
    const bool exists = QFileInfo::exists(program);
    qDebug() << "chmod +x" << program << exists;
    if (exists)
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                           QFileDevice::WriteUser | QFileDevice::ExeUser |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                           QFileDevice::ReadOther | QFileDevice::ExeOther);

    const QString programDir = m_Configuration->programDir();
    UpdateIniData::modifyTempIniFrom(programDir + QStringLiteral("/update.ini"), tempDir);

    const QDir sourceDir(programDir + QStringLiteral("/translations"));
    const QStringList names = sourceDir.entryList({QStringLiteral("update_*.qm")},
                                                  QDir::Files, QDir::NoSort);
    const QString targetDir = tempDir + QStringLiteral("/translations");
    if (!QDir(targetDir).exists())
        QDir().mkdir(targetDir);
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

void UpdateSelfUnzipTaskSpecification::reset()
{
    deleteSubtasks();
    TaskSpecification::reset();
}

