/*
 * Runs the worker's blocking work and emits its result as a signal.
 */
#include "asyncfunc.h"

ASyncFunc::ASyncFunc() : QObject(nullptr)
{
}

void ASyncFunc::runAndReport()
{
    emit runResult(run());
}
