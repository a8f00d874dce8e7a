#ifndef DOWNLOADFILETASKSPECIFICATION_H
#define DOWNLOADFILETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "updatelists.h"

#include <QString>
#include <QStringList>

class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// Downloads one file of the plan into the download directory and checks its
// digest; a mismatch fails the task (the replacement checks the file again
// before it is used), unless something else can stand in for the file: then
// the task ends without it and says why in refusal().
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

    // A file that fails its digest is not needed for the run to go on (a
    // patch whose whole file can be fetched instead): the task then finishes
    // without it, and its messages are held back. Set before execute().
    void setReplaceable(bool replaceable) { m_Replaceable = replaceable; }
    // Why the file could not be used; empty unless a replaceable file failed
    // its digest.
    const QString& refusal() const { return m_Refusal; }

    // Whether a name from the product ini stays inside the download directory
    // when appended to it: relative, not empty, and without a ".." component.
    static bool isSafeDownloadName(const QString& name);

protected:
    void connectSubtask(TaskSpecification* task) override;
    void subtasksDone() override;

private slots:
    void onDownloadMessage(QString text);

private:
    void makeSubtasksAndStart();
    void releaseHeldMessages();

    DownloadEntry m_Entry;
    QNetworkAccessManager* p_AccessManager;
    Configuration* p_Configuration;
    DownloadTaskSpecification* p_Download = nullptr;
    QStringList m_HeldMessages;
    QString m_Refusal;
    bool m_Replaceable = false;
};

#endif // DOWNLOADFILETASKSPECIFICATION_H
