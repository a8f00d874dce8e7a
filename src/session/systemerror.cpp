#include "systemerror.h"

#include <cstring>

QString systemErrorText(int error)
{
    // strerror speaks the locale's encoding.
    return QString::fromLocal8Bit(std::strerror(error));
}
