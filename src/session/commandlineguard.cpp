/*
 * Copies argv into strings, then walks every argument after argv[0], counting positions while
 * skipping the flags that may stand anywhere. When the first positional argument is --clientupdate
 * or --nouser, the fourth positional one is the version text and must pass isSafeVersionText. Any
 * other argument starting with '-' must be one of the updater's options. A failing argument is
 * overwritten in place with the no-value marker, so no other argument changes its index.
 */
#include "commandlineguard.h"

#include "configuration.h"

#include <QStringList>

namespace {

// The same "#" the command line accepts as "no version text", so a dropped version text reads as
// none.
const char NoValue[] = "#";

// Options that may stand anywhere and so hold no position of their own:
// the configuration's, compared by the names it defines.
bool isFlag(const std::string& argument)
{
    const QString option = QString::fromLocal8Bit(argument.c_str());
    return option == Configuration::AllowDowngradeOption || option == Configuration::VerifyOption;
}

bool isUpdaterOption(const std::string& argument)
{
    static const char* const options[] = {"--clientupdate", "--nouser", "--help", "-h",
                                          "--version"};
    for (const char* option : options) {
        if (argument == option)
            return true;
    }
    return isFlag(argument);
}

} // namespace

bool CommandLineGuard::isSafeVersionText(const QString& text)
{
    // Empty text passes: its size is 0, it has no leading '-', and the loop finds no character.
    if (text.size() > MaxVersionTextLength || text.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : text) {
        if (!c.isPrint())
            return false;
    }
    return true;
}

std::vector<std::string> CommandLineGuard::sanitize(int argc, const char* const* argv,
                                                    std::vector<std::string>* dropped)
{
    std::vector<std::string> arguments;
    // Yields an empty list, without even argv[0].
    if (argc <= 0 || !argv)
        return arguments;
    // A null entry becomes an empty string, which is neither a flag nor an option and only takes a
    // position.
    for (int i = 0; i < argc; ++i)
        arguments.emplace_back(argv[i] ? argv[i] : "");

    const auto drop = [&](size_t index, const char* why) {
        if (dropped)
            dropped->push_back("argument " + std::to_string(index) + " '" + arguments[index] +
                               "': " + why);
        arguments[index] = NoValue;
    };
    // Positions as the configuration counts them, without the flags.
    int position = 0;
    bool optionForm = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (isFlag(argument))
            continue;
        ++position;
        if (position == 1)
            optionForm = argument == "--clientupdate" || argument == "--nouser";
        // Example: "update --verify --clientupdate client_linux_amd64 42 -x" skips --verify,
        // counts --clientupdate as 1 and -x as 4; -x starts with '-', so it is dropped with this
        // reason.
        if (optionForm && position == 4 &&
            !isSafeVersionText(QString::fromLocal8Bit(argument.c_str()))) {
            drop(i, "not a printable version text of at most 64 characters that starts "
                    "with no '-'");
            continue;
        }
        if (!argument.empty() && argument[0] == '-' && !isUpdaterOption(argument))
            drop(i, "not an option of the updater");
    }
    return arguments;
}
