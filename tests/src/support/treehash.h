// A picture of a directory tree for before/after comparisons: every entry's
// relative path with its kind, mode and content digest (or link target).
#ifndef TREEHASH_H
#define TREEHASH_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <ostream>

struct TreeSnapshot
{
    // Relative path -> "file 0644 <sha256>", "dir 0755", "link -> target",
    // "other". Links are not followed.
    QMap<QString, QString> entries;

    // One digest over all entries.
    QByteArray digest() const;
    // The entries that differ from other's, one line each, for failure output.
    QStringList differences(const TreeSnapshot& other) const;

    bool operator==(const TreeSnapshot& other) const { return entries == other.entries; }
    bool operator!=(const TreeSnapshot& other) const { return !(*this == other); }
};

// Takes the snapshot of root; relative paths in `excluded` (and everything
// below them) are left out. Without modes only paths, kinds and contents count.
TreeSnapshot snapshotTree(const QString& root, const QStringList& excluded = QStringList(),
                          bool withModes = true);

void PrintTo(const TreeSnapshot& snapshot, std::ostream* out);

// The permission bits of path (following links), or -1 when it cannot be read.
int modeOf(const QString& path);

// Copies every file below from to the same place below to, with its
// permissions, replacing files already there. False on the first failure.
bool copyTree(const QString& from, const QString& to);

#endif // TREEHASH_H
