/*
 * A pool job that owns one worker; destroying the job deletes the worker.
 */
#include "asyncrun.h"

#include "asyncfunc.h"

ASyncRun::ASyncRun(ASyncFunc* func) : func(func)
{
}

ASyncRun::~ASyncRun()
{
    delete func;
}

void ASyncRun::run()
{
    func->runAndReport();
}
