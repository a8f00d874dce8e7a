// "versions": the version server's answer, one binary Versions message.
#include "commands.h"
#include "publishcommon.h"

#include "UpdateMessage.pb.h"

#include <QSet>

#include <limits>
#include <string>

namespace publish {

// Builds the version server's Versions message from the command line and writes it to --out.
// Channels are arguments of the form NAME=NUMBER:TEXT, where NAME is one of stable, beta or alpha;
// each may appear at most once, and channels go into the message in the order given.
void runVersions(const QStringList& arguments)
{
    com::quillcast::update::Versions versions;
    // The license agreement id is 0 unless --license is given; a repeated --license keeps the last
    // value.
    versions.set_licenseagreementid(0);
    QString out;
    // Holds the channel names already given, so that a second "beta=..." is refused rather than
    // becoming two beta channels.
    QSet<QString> seen;
    Arguments args(arguments);
    while (!args.atEnd()) {
        const QString arg = args.next();
        QString value;
        if (args.option(arg, QStringLiteral("--out"), &value)) {
            out = value;
        } else if (args.option(arg, QStringLiteral("--license"), &value)) {
            versions.set_licenseagreementid(parseInt(value, QStringLiteral("--license"),
                                                     std::numeric_limits<qint32>::min(),
                                                     std::numeric_limits<qint32>::max()));
        } else if (arg.startsWith(QLatin1String("stable=")) ||
                   arg.startsWith(QLatin1String("beta=")) ||
                   arg.startsWith(QLatin1String("alpha="))) {
            // The colon is searched for only after the '=', and only the first one splits the
            // argument, so the text may contain colons. For example, "beta=12:1.2: rc" gives
            // equals 4, colon 7, name "beta", number "12" and text "1.2: rc".
            const int equals = arg.indexOf('=');
            const int colon = arg.indexOf(':', equals);
            const QString name = arg.left(equals);
            if (colon < 0)
                throw UsageError(QStringLiteral("%1 needs NUMBER:TEXT, not '%2'").arg(name, arg));
            if (seen.contains(name))
                throw UsageError(QStringLiteral("channel %1 given twice").arg(name));
            seen.insert(name);
            com::quillcast::update::Channel* channel = versions.add_channels();
            channel->set_name(name.toStdString());
            channel->set_version_number(parseInt(arg.mid(equals + 1, colon - equals - 1),
                                                 QStringLiteral("the version number of ") + name,
                                                 std::numeric_limits<qint32>::min(),
                                                 std::numeric_limits<qint32>::max()));
            channel->set_version_string(arg.mid(colon + 1).toStdString());
        } else {
            throw UsageError(QStringLiteral("versions: unknown argument '%1'").arg(arg));
        }
    }
    // Checked only after every argument is read, so --out may come anywhere on the line.
    if (out.isEmpty())
        throw UsageError(QStringLiteral("versions needs --out"));

    std::string message;
    // A failed encoding is a Failure, not a usage error.
    if (!versions.SerializeToString(&message))
        throw Failure(QStringLiteral("cannot encode the version message"));
    writeFileAtomically(out, QByteArray::fromStdString(message), QStringLiteral("version message"));
}

} // namespace publish
