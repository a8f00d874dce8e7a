#ifndef UPDATERRESOURCES_H
#define UPDATERRESOURCES_H

// Registers the resources compiled into the updater's library (the window logo
// ":/quillcast_logo.png"). A resource inside a static library is not registered
// by itself; every widget that uses one calls this first. Safe to call often.
void initUpdaterResources();

#endif // UPDATERRESOURCES_H
