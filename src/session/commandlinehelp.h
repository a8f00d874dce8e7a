#ifndef COMMANDLINEHELP_H
#define COMMANDLINEHELP_H

#include <QString>

#include <cstdio>

// What the updater says about itself when asked on the command line, before
// any window, log or network request exists.
class CommandLineHelp
{
public:
    CommandLineHelp() = delete;

    // "update" and the updater's own version, one line.
    static QString versionText();
    // The command-line forms the updater accepts.
    static QString usageText();

    // When the first argument asks for help or the version, writes the answer
    // to out and returns the exit code (0); otherwise returns -1 and writes
    // nothing.
    static int answer(int argc, const char *const *argv, std::FILE *out);
};

#endif // COMMANDLINEHELP_H
