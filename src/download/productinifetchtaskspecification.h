#ifndef PRODUCTINIFETCHTASKSPECIFICATION_H
#define PRODUCTINIFETCHTASKSPECIFICATION_H

#include "composedtaskspecification.h"

class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// Downloads the product ini's container and unpacks it into the download
// directory, unless the ini is there already when this step starts: the
// step before may have taken it from the installed release. Whether it is
// is decided at the start, so the two steps can be queued together.
class ProductIniFetchTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // Neither the manager nor the configuration is owned.
    ProductIniFetchTaskSpecification(QNetworkAccessManager* accessManager,
                                     Configuration* configuration, QObject* parent,
                                     qreal weight);

    void execute() override;

    // The download of the container into the download directory, refused
    // beyond the container's cap; the ini step's own first step too.
    static DownloadTaskSpecification* makeContainerDownload(QNetworkAccessManager* accessManager,
                                                            Configuration* configuration,
                                                            QObject* parent, qreal weight);

private:
    QNetworkAccessManager* p_AccessManager;
    Configuration* configuration;
};

#endif // PRODUCTINIFETCHTASKSPECIFICATION_H
