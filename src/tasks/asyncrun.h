#ifndef ASYNCRUN_H
#define ASYNCRUN_H

#include <QRunnable>

class ASyncFunc;

// Pool job that runs one worker. The pool deletes the job right after run(),
// and the job deletes its worker, so the worker never outlives its work.
class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc* func);
    ~ASyncRun() override;

    void run() override;

private:
    ASyncFunc* func;
};

#endif // ASYNCRUN_H
