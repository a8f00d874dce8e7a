/*
 * Answers only the first argument. --version prints one version line, and --help or -h prints that
 * line, a blank line and the usage text. Both are encoded in the local 8-bit encoding and flushed,
 * and the call returns 0. Any other first argument, or bad input, returns -1 with nothing written,
 * leaving the caller to go on.
 */
#include "commandlinehelp.h"

#include <cstring>

namespace {

bool isOneOf(const char *argument, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (std::strcmp(argument, name) == 0)
            return true;
    }
    return false;
}

} // namespace

QString CommandLineHelp::versionText()
{
    // QC3_UPDATER_VERSION must expand to a string literal, since QStringLiteral accepts nothing
    // else.
    return QStringLiteral("update (Quillcast 3 updater) %1").arg(QStringLiteral(QC3_UPDATER_VERSION));
}

QString CommandLineHelp::usageText()
{
    return QStringLiteral(
            "Usage:\n"
            "  update\n"
            "      Update the updater, then the client, to the version the version\n"
            "      server names for the installation's channel (or the alpha revision\n"
            "      in update.ini).\n"
            "  update CLIENT_TYPE VERSION\n"
            "      The same, to VERSION.\n"
            "  update --clientupdate [CLIENT_TYPE VERSION [VERSION_TEXT | #]]\n"
            "      Update only the client (the updater's second step).\n"
            "  update --nouser [CLIENT_TYPE VERSION [VERSION_TEXT | #]]\n"
            "      Update the updater, then the client.\n"
            "  --allow-downgrade, anywhere among the arguments\n"
            "      Install VERSION even when it is older than the installed version\n"
            "      (which is otherwise refused); both steps of the run take it.\n"
            "  --verify, anywhere among the arguments\n"
            "      Read every installed file instead of trusting the digests recorded\n"
            "      by the last run, and repair what differs; both steps take it.\n"
            "  update --help | -h\n"
            "      Show this text.\n"
            "  update --version\n"
            "      Show the updater's version.\n"
            "\n"
            "CLIENT_TYPE is client_linux_amd64 or update_linux_amd64; VERSION is a\n"
            "release number; VERSION_TEXT is shown in the window (# for none).\n"
            "Settings come from update.ini in $QC3_CONFIG_DIR (default ~/.qc3client/)\n"
            "or beside the program.\n");
}

int CommandLineHelp::answer(int argc, const char *const *argv, std::FILE *out)
{
    // No argument, a null argv or argv[1], or a null stream all count as "not asked".
    if (argc < 2 || !argv || !argv[1] || !out)
        return -1;
    const char *first = argv[1];
    // Exact comparison of argv[1] only: "update --verify --help" and "--version=1" are not
    // answered here.
    if (isOneOf(first, {"--version"})) {
        std::fprintf(out, "%s\n", versionText().toLocal8Bit().constData());
        // Flushed before returning, so the answer is written out by the time the caller gets the
        // exit code.
        std::fflush(out);
        return 0;
    }
    if (isOneOf(first, {"--help", "-h"})) {
        // The usage text ends with its own newline, so no extra one follows it.
        std::fprintf(out, "%s\n\n%s", versionText().toLocal8Bit().constData(),
                     usageText().toLocal8Bit().constData());
        std::fflush(out);
        return 0;
    }
    return -1;
}
