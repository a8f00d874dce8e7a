#ifndef DOWNLOADFILELISTTASKSPECIFICATION_H
#define DOWNLOADFILELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "updatelists.h"

#include <QList>

class Configuration;
class QNetworkAccessManager;

// Downloads every file of the plan's downloads list, up to streams() of the
// configuration at a time. The list is read when the task executes, so the
// plan may be filled after construction. A patch that fails its digest does
// not fail the list when its whole file can stand in: its replacements are
// marked to take the whole file instead.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    DownloadFileListTaskSpecification(UpdateLists* lists, QNetworkAccessManager* accessManager,
                                      Configuration* configuration, QObject* parent = nullptr,
                                      qreal weight = 1.0);

    void execute() override;
    void reset() override;
    // The total is the size of every listed download, whether started or not.
    void getDownloadProgress(quint64* downloadDone, quint64* downloadTotal, quint64* speed,
                             bool* downloading) const override;

    quint64 getTotalBytes() const { return totalBytes; }

protected:
    bool createDirectories();
    void subtasksDone() override;

private:
    // Whether a replacement could take its whole file instead of this download.
    bool isReplaceablePatch(const DownloadEntry& entry) const;
    void markRefusedPatches();

    const QList<DownloadEntry>* p_Downloads;
    QList<ReplaceEntry>* p_Replacements;
    QNetworkAccessManager* p_AccessManager;
    Configuration* p_Configuration;
    quint64 totalBytes = 0;
};

#endif // DOWNLOADFILELISTTASKSPECIFICATION_H
