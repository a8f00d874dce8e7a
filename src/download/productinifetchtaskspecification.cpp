/*
 * Queues the container download and its unpacking only when the product ini is missing from the
 * download directory at execute() time, and otherwise starts with no subtasks.
 * makeContainerDownload() builds the capped download that both this step and the ini step use,
 * with -1 as the expected size, so no size is known before the answer.
 */
#include "productinifetchtaskspecification.h"

#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileserver.h"
#include "productini.h"
#include "productiniunpacktaskspecification.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// Shares of the download and the unpacking, in the proportion the ini step
// gives them when it runs them itself.
const qreal kDownloadShare = 0.25;
// The two shares split this step's weight; for example, the ini step gives it 1.3333, which yields
// 0.3333 for the download and 1.0 for unpacking.
const qreal kUnpackShare = 0.75;

} // namespace

ProductIniFetchTaskSpecification::ProductIniFetchTaskSpecification(
    QNetworkAccessManager* accessManager, Configuration* configuration, QObject* parent,
    qreal weight)
    : ComposedTaskSpecification(1, parent, weight), p_AccessManager(accessManager),
      configuration(configuration)
{
}

void ProductIniFetchTaskSpecification::execute()
{
    const int clientUpdate = configuration->clientUpdate();
    const QString tempDir = configuration->tempDir() + QLatin1Char('/');
    const QString iniName = FileServer::productIniName(clientUpdate);
    const QString containerName = FileServer::productIniContainerName(clientUpdate);
    // Checked here, not in the constructor, so that a copy made by the step queued before this one
    // counts.
    if (QFileInfo::exists(tempDir + iniName)) {
        qDebug() << "Not requesting" << containerName << ": the ini is in place";
        // Started even with no subtasks added.
        startSubtasks();
        return;
    }
    addSubtask(makeContainerDownload(p_AccessManager, configuration, this, kDownloadShare));
    addSubtask(new ProductIniUnpackTaskSpecification(tempDir + containerName, tempDir + iniName,
                                                     this, kUnpackShare));
    startSubtasks();
}

DownloadTaskSpecification* ProductIniFetchTaskSpecification::makeContainerDownload(
    QNetworkAccessManager* accessManager, Configuration* configuration, QObject* parent,
    qreal weight)
{
    const QString containerName =
        FileServer::productIniContainerName(configuration->clientUpdate());
    qDebug() << "Requesting" << containerName;
    auto* download = new DownloadTaskSpecification(
        accessManager, configuration->fileServer(), containerName, configuration->versionNr(),
        configuration->tempDir() + QLatin1Char('/') + containerName, -1, parent, weight);
    // The cap ends the download, without retrying, once the server announces or sends more than a
    // container may hold.
    download->setMaximumSize(ProductIni::MaxContainerSize);
    return download;
}
