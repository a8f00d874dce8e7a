#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileserver.h"
#include "installedversion.h"
#include "keptreleasetaskspecification.h"
#include "productinifetchtaskspecification.h"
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
    const QString ed25519Name = FileServer::productIniEd25519SignatureName(clientUpdate);
    qDebug() << "makeSubtasksAndStart" << iniName << containerName;

    // After a failed verification nothing on disk is trusted any more.
    const bool fresh = verifyCount >= 1;
    qreal checkWeight = 1.0;
    const bool iniNeeded = fresh || !QFileInfo::exists(tempDir + iniName);
    // A client run may find the release requested kept in the installation
    // (a run with nothing to do, mostly): its signatures come first then, and
    // when they are the kept ones the container, the run's largest download,
    // is neither downloaded nor unpacked. Not after a failed check.
    const QString kept = InstalledVersion::keptReleasePathIn(configuration->installDir());
    const bool signaturesFirst =
        iniNeeded && !fresh && clientUpdate == 1 && QFileInfo::exists(kept);
    if (iniNeeded && !signaturesFirst) {
        addSubtask(ProductIniFetchTaskSpecification::makeContainerDownload(
            p_AccessManager, configuration, this, kDownloadWeight));
        addSubtask(new ProductIniUnpackTaskSpecification(tempDir + containerName,
                                                         tempDir + iniName, this,
                                                         kUnpackWeight));
        checkWeight -= kDownloadWeight;
    }
    // A shorter signature is left to the check, which refuses it.
    if (fresh || !QFileInfo::exists(tempDir + signatureName)) {
        addSignatureDownload(signatureName, SignatureSize, QStringLiteral("RSA"));
        checkWeight -= kDownloadWeight;
    }
    if (fresh || !QFileInfo::exists(tempDir + ed25519Name)) {
        addSignatureDownload(ed25519Name, Ed25519SignatureSize, QStringLiteral("Ed25519"));
        checkWeight -= kDownloadWeight;
    }
    if (signaturesFirst) {
        addSubtask(new KeptReleaseTaskSpecification(kept, tempDir + iniName, this, 0.0));
        addSubtask(new ProductIniFetchTaskSpecification(p_AccessManager, configuration, this,
                                                        kDownloadWeight + kUnpackWeight));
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

void IniDownloadTaskSpecification::addSignatureDownload(const QString& name, qint64 maxSize,
                                                        const QString& scheme)
{
    qDebug() << "Requesting" << name;
    const QString tempDir = configuration->tempDir() + QLatin1Char('/');
    auto* download = new DownloadTaskSpecification(p_AccessManager, configuration->fileServer(),
                                                   name, configuration->versionNr(),
                                                   tempDir + name, -1, this, kDownloadWeight);
    download->setMaximumSize(maxSize);
    // Connected before the step's own reaction, so that this line comes
    // before the step ends: without the signature the ini is never trusted.
    connect(download, &TaskSpecification::canceled, this,
            [this, name, scheme](TaskSpecification* task) {
                if (task->state != TASK_FAILED)
                    return;
                emit message(QStringLiteral("The product ini's %1 signature %2 could not be "
                                            "downloaded, so the ini is refused; nothing was "
                                            "changed")
                                 .arg(scheme, name));
            });
    addSubtask(download);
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
        emit message(QStringLiteral("Could not verify the product ini file; nothing was "
                                    "changed. Aborting"));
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
