#ifndef ASYNCFUNC_H
#define ASYNCFUNC_H

#include <QObject>
#include <QString>

// Blocking work run on a pool thread. It must not touch any task or widget: it
// talks to its task only through its signals, which the task receives queued.
class ASyncFunc : public QObject
{
    Q_OBJECT

public:
    ASyncFunc();

    // Called on the pool thread; true means success.
    virtual bool run() = 0;
    void runAndReport();

signals:
    void runResult(bool res);
    void message(QString message);
    void error(QString errorMessage);
    void progress(qreal progress);
};

#endif // ASYNCFUNC_H
