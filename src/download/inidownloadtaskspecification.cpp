#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileserver.h"
#include "productiniunpacktaskspecification.h"

#include <QDebug>
#include <QFileInfo>

namespace {

const qreal kDownloadWeight = 0.3333;
const qreal kUnpackWeight = 1.0;

} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* accessManager,
                                                           Configuration* configuration,
                                                           QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), p_AccessManager(accessManager),
      configuration(configuration)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const int clientUpdate = configuration->clientUpdate();
    const QString tempDir = configuration->tempDir() + QLatin1Char('/');
    const QString iniName = FileServer::productIniName(clientUpdate);
    const QString containerName = FileServer::productIniContainerName(clientUpdate);
    const QString signatureName = FileServer::productIniSignatureName(clientUpdate);
    qDebug() << "makeSubtasksAndStart" << iniName << containerName;

    // After a failed verification nothing on disk is trusted any more.
    const bool fresh = verifyCount >= 1;
    qreal checkWeight = 1.0;
    if (fresh || !QFileInfo::exists(tempDir + iniName)) {
        qDebug() << "Requesting" << containerName;
        auto* download = new DownloadTaskSpecification(p_AccessManager, configuration->fileServer(),
                                                       containerName,
                                                       configuration->versionNr(),
                                                       tempDir + containerName, -1, this,
                                                       kDownloadWeight);
        download->setMaximumSize(MaxContainerSize);
        addSubtask(download);
        addSubtask(new ProductIniUnpackTaskSpecification(tempDir + containerName,
                                                         tempDir + iniName, this,
                                                         kUnpackWeight));
        checkWeight -= kDownloadWeight;
    }
    if (fresh || !QFileInfo::exists(tempDir + signatureName)) {
        qDebug() << "Requesting" << signatureName;
        // A shorter signature is left to the check, which refuses it.
        auto* download = new DownloadTaskSpecification(p_AccessManager, configuration->fileServer(),
                                                       signatureName,
                                                       configuration->versionNr(),
                                                       tempDir + signatureName, -1, this,
                                                       kDownloadWeight);
        download->setMaximumSize(SignatureSize);
        addSubtask(download);
        checkWeight -= kDownloadWeight;
    }
    auto* check =
        new CheckSignatureTaskSpecification(tempDir + iniName, QString(), false, this, checkWeight);
    addSubtask(check);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    state = TASK_RUNNING;
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass,
                                                  CheckSignatureTaskSpecification* /*check*/)
{
    if (pass)
        return;
    ++verifyCount;
    // Called while the check reports: dropping the subtasks here also drops
    // the check's own end, so this attempt ends only the way chosen below.
    if (verifyCount > MaxVerifyFailures) {
        qDebug() << "Failed to verify product ini, aborting";
        emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
        deleteSubtasks();
        setFailed();
        return;
    }
    qDebug() << "Failed to verify product ini, retrying";
    emit message(QStringLiteral("Could not verify the product ini file. Retrying"));
    deleteSubtasks();
    // A cancellation requested meanwhile must survive the restart, so that the
    // new attempt ends at once instead of downloading again.
    const bool canceling = cancelRequested;
    ComposedTaskSpecification::reset();
    cancelRequested = canceling;
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    deleteSubtasks();
    verifyCount = 0;
    ComposedTaskSpecification::reset();
}
