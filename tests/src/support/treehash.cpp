/*
 * Builds and compares snapshots of directory trees. walk descends in name order and asks describe
 * for one line per entry (kind, optional mode, SHA-256 of a file's contents or a link's target),
 * storing each line in a map keyed by relative path. digest hashes that sorted map, differences
 * turns two maps into readable lines, and PrintTo prints a snapshot for gtest. modeOf and copyTree
 * are helpers for preparing and checking trees.
 */
#include "treehash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace {

QString describe(const QString& path, bool withModes)
{
    // With modes the low 12 mode bits print as four zero-padded octal digits, so 0100755 gives
    // "0755". Without modes a dash stands in, so mode changes do not count.
    const auto modeText = [withModes](mode_t mode) {
        return withModes ? QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'))
                         : QStringLiteral("-");
    };
    struct stat st;
    // lstat, not stat, so a symbolic link is described as a link and is never followed to its
    // target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("unreadable");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("link -> ") + QFile::symLinkTarget(path);
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("dir ") + modeText(st.st_mode);
    // Fifos, sockets, devices and the like are listed only as "other", without being opened.
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("other");
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A file that cannot be opened or read still gets an entry with its kind and mode, so the two
    // snapshots keep the same paths.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QStringLiteral("file ") + modeText(st.st_mode) + QStringLiteral(" unreadable");
    return QStringLiteral("file ") + modeText(st.st_mode) + QLatin1Char(' ')
            + QString::fromLatin1(hash.result().toHex());
}

void walk(const QString& root, const QString& relative, const QSet<QString>& excluded,
          bool withModes, QMap<QString, QString>* entries)
{
    const QDir dir(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                    | QDir::NoDotAndDotDot,
                                            QDir::Name);
    for (const QString& name : names) {
        // Keys are relative to root with '/' separators, for example "sub/a.txt", and these are
        // the strings compared against excluded.
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        // The check comes before recursion, so an excluded directory drops out together with
        // everything below it.
        if (excluded.contains(path))
            continue;
        const QString description = describe(root + QLatin1Char('/') + path, withModes);
        entries->insert(path, description);
        // Only real directories are entered; a link to a directory is described as "link -> …" and
        // not followed, so link cycles cannot recurse.
        if (description.startsWith(QLatin1String("dir ")))
            walk(root, path, excluded, withModes, entries);
    }
}

} // namespace

TreeSnapshot snapshotTree(const QString& root, const QStringList& excluded, bool withModes)
{
    TreeSnapshot snapshot;
    // Converting the list to a set makes each exclusion check a hash lookup.
    walk(root, QString(), QSet<QString>(excluded.cbegin(), excluded.cend()), withModes,
         &snapshot.entries);
    return snapshot;
}

QByteArray TreeSnapshot::digest() const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // QMap iterates in key order, so the digest does not depend on the order in which the file
    // system listed the entries.
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        hash.addData(it.key().toUtf8());
        // A NUL after the path and a newline after the description keep the fields and the entries
        // apart in the hashed stream.
        hash.addData("\0", 1);
        hash.addData(it.value().toUtf8());
        hash.addData("\n", 1);
    }
    return hash.result().toHex();
}

QStringList TreeSnapshot::differences(const TreeSnapshot& other) const
{
    QStringList lines;
    // The first pass finds paths that are missing from other or described differently; the second
    // pass finds paths that only other has.
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const auto there = other.entries.constFind(it.key());
        if (there == other.entries.cend())
            lines << QStringLiteral("only before: %1 (%2)").arg(it.key(), it.value());
        else if (there.value() != it.value())
            lines << QStringLiteral("changed: %1 (%2 -> %3)").arg(it.key(), it.value(), there.value());
    }
    for (auto it = other.entries.cbegin(); it != other.entries.cend(); ++it) {
        if (!entries.contains(it.key()))
            lines << QStringLiteral("only after: %1 (%2)").arg(it.key(), it.value());
    }
    return lines;
}

void PrintTo(const TreeSnapshot& snapshot, std::ostream* out)
{
    *out << "{\n";
    for (auto it = snapshot.entries.cbegin(); it != snapshot.entries.cend(); ++it)
        *out << "  " << it.key().toStdString() << ": " << it.value().toStdString() << '\n';
    *out << '}';
}

int modeOf(const QString& path)
{
    struct stat st;
    // Unlike describe, stat follows links. Any failure, such as a missing path, gives -1.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool copyTree(const QString& from, const QString& to)
{
    // Only files are listed, so directories appear in the copy only as parents of copied files,
    // and an empty directory is not recreated.
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy will not overwrite an existing file, hence the remove before it.
        QFile::remove(target);
        if (!QFile::copy(source, target))
            return false;
        // Applies the source's permission bits after the copy, so the target's mode matches the
        // source.
        QFile::setPermissions(target, QFile::permissions(source));
    }
    return true;
}
