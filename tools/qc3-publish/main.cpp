// qc3-publish: makes what the updater reads from its servers.
//
// Exit status: 0 success, 1 failure (one line on stderr), 2 usage error.
#include "commands.h"
#include "publishcommon.h"
#include "tool_status.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

namespace {

using tool_status::kExitFailure;
using tool_status::kExitSuccess;
using tool_status::kExitUsage;

// Printed to stdout on --help, and to stderr after every usage error.
constexpr char kUsage[] =
    "usage: qc3-publish release --product client|update --version N --input DIR\n"
    "                           --out ROOT --key PEM --ed25519-key SEED [--previous DIR]...\n"
    "                           [--delete PATH=CODE]... [--jobs J]\n"
    "       qc3-publish versions --out FILE [stable=N:TEXT] [beta=N:TEXT] [alpha=N:TEXT]\n"
    "                            [--license ID]\n"
    "       qc3-publish keygen --private PEM --public DER --ed25519-private SEED\n"
    "                          --ed25519-public KEY\n"
    "       qc3-publish --help\n"
    "\n"
    "  release   write version N of the client or of the updater to ROOT/N: the signed\n"
    "            product ini (with its LZMA2 container, its RSA signature \".sig\" made with\n"
    "            --key and its Ed25519 signature \".ed25519\" made with --ed25519-key) and\n"
    "            every file of DIR as an LZMA2 container (executables preprocessed). Each\n"
    "            top-level folder of DIR is a section of that name; the files at the top\n"
    "            level of DIR form the section \"root\" (a folder named \"delete\" becomes the\n"
    "            section \"delete_\"). For each --previous installation, every file that\n"
    "            changed also gets a patch from that installation's copy, listed when it is\n"
    "            smaller than the file's container. --delete lists an installed path to\n"
    "            remove (code 2: a folder with its contents). --jobs packs and patches J\n"
    "            files at once (default: one per core, fewer when memory is short); a\n"
    "            terminal shows the progress, and a summary lists each file's size,\n"
    "            container size and patch sizes. ROOT/N appears only when the release is\n"
    "            complete; an existing, non-empty ROOT/N is never replaced.\n"
    "  versions  write the version server's answer: the current version number and\n"
    "            display text per channel (in the order given), and the licence\n"
    "            agreement id (default 0)\n"
    "  keygen    make the two signing key pairs: a 1024-bit RSA pair, the private key\n"
    "            as PEM \"RSA PRIVATE KEY\" for --key, the public key as DER\n"
    "            RSAPublicKey for the updater's build (QC3_VERIFY_KEY); and an Ed25519\n"
    "            pair, the private key as its 32-byte seed in 64 hexadecimal digits for\n"
    "            --ed25519-key, the public key as its 32 raw bytes for the updater's\n"
    "            build (QC3_ED25519_KEYS). Existing files are not overwritten\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Looked for anywhere in the arguments, so "qc3-publish release --help" prints the usage without
// running release.
bool wantsHelp(const QStringList& arguments)
{
    return arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // mid(1) drops the program name.
    QStringList arguments = app.arguments().mid(1);
    if (wantsHelp(arguments)) {
        std::fputs(kUsage, stdout);
        return kExitSuccess;
    }
    try {
        if (arguments.isEmpty())
            throw publish::UsageError(QStringLiteral("no command given"));
        // takeFirst removes the command, so each runner sees only its own options.
        const QString command = arguments.takeFirst();
        if (command == QLatin1String("release"))
            publish::runRelease(arguments);
        else if (command == QLatin1String("versions"))
            publish::runVersions(arguments);
        else if (command == QLatin1String("keygen"))
            publish::runKeygen(arguments);
        else
            throw publish::UsageError(QStringLiteral("unknown command '%1'").arg(command));
    } catch (const publish::UsageError& e) {
        // UsageError is caught ahead of the std::exception handler; otherwise it would be reported
        // with exit status 1 and no usage text.
        std::fprintf(stderr, "qc3-publish: %s\n%s", e.what(), kUsage);
        return kExitUsage;
    } catch (const publish::Failure& e) {
        std::fprintf(stderr, "qc3-publish: %s\n", e.what());
        return kExitFailure;
    } catch (const std::exception& e) {
        // Any other standard exception, such as std::bad_alloc, still gives one line and exit
        // status 1.
        std::fprintf(stderr, "qc3-publish: %s\n", e.what());
        return kExitFailure;
    }
    return kExitSuccess;
}
