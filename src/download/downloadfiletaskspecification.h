#ifndef DOWNLOADFILETASKSPECIFICATION_H
#define DOWNLOADFILETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "updatelists.h"

class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// Downloads one file of the plan into the download directory and checks its
// digest; a mismatch fails the task (the replacement checks the file again
// before it is used).
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileTaskSpecification(const DownloadEntry& entry,
                                  QNetworkAccessManager* accessManager,
                                  Configuration* configuration, QObject* parent = nullptr,
                                  qreal weight = 1.0);

    void execute() override;
    void reset() override;

    const DownloadEntry& entry() const { return m_Entry; }
    // The download subtask of the current execution; null before execute().
    DownloadTaskSpecification* download() const { return p_Download; }

    // Whether a name from the product ini stays inside the download directory
    // when appended to it: relative, not empty, and without a ".." component.
    static bool isSafeDownloadName(const QString& name);

private:
    void makeSubtasksAndStart();

    DownloadEntry m_Entry;
    QNetworkAccessManager* p_AccessManager;
    Configuration* p_Configuration;
    DownloadTaskSpecification* p_Download = nullptr;
};

#endif // DOWNLOADFILETASKSPECIFICATION_H
