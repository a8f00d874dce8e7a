#include "updaterresources.h"

#include <QtGlobal>

void initUpdaterResources()
{
    // Static-local initialisation runs once, also when called from several threads.
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    Q_UNUSED(registered);
}
