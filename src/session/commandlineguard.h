#ifndef COMMANDLINEGUARD_H
#define COMMANDLINEGUARD_H

#include <QString>

#include <string>
#include <vector>

// Qt takes its own options (-reverse, -stylesheet=FILE, -platform ...) from
// anywhere in the argument list, even after "--". The updater's arguments come
// from the client and from its previous copy, which learnt the version text
// from the unsigned version answer, so they are checked before the
// application object sees them, and the sending side checks them the same way.
class CommandLineGuard
{
public:
    CommandLineGuard() = delete;

    // The longest version text that travels as an argument.
    static constexpr int MaxVersionTextLength = 64;

    // Whether text may travel as the version text: printable, at most
    // MaxVersionTextLength characters, and not starting with '-'.
    static bool isSafeVersionText(const QString& text);

    // The arguments (argv[0] first) as the application may see them. An
    // argument that starts with '-' and is no option of the updater, and a
    // version text that is not safe, are replaced by "#" (no value), so that
    // the others keep their places. Each replacement is described in
    // *dropped when it is not null.
    static std::vector<std::string> sanitize(int argc, const char* const* argv,
                                             std::vector<std::string>* dropped);
};

#endif // COMMANDLINEGUARD_H
