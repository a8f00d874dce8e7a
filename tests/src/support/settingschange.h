#ifndef SETTINGSCHANGE_H
#define SETTINGSCHANGE_H

#include "configuration.h"

// Changes some values of a configuration in one step through its settings,
// leaving the others as they are:
//   changeSettings(&config, [](ConfigurationSettings& s) { s.versionNr = 5; });
template<typename Change>
void changeSettings(Configuration* config, Change change)
{
    ConfigurationSettings settings = config->settings();
    change(settings);
    config->applySettings(settings);
}

#endif // SETTINGSCHANGE_H
