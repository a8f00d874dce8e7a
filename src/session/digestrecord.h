#ifndef DIGESTRECORD_H
#define DIGESTRECORD_H

#include "filekeys.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// The SHA-512 of each installed file as a successful client run last knew it,
// with the keys stat() gave for it then, so that the next plan reads only the
// files that changed since. It lives in the installation as
// "qc3_installed_digests" and is written whole or not at all (a temporary
// file beside it, synced, renamed over it).
//
// An entry is trusted only when its keys all still match and it was marked
// trustworthy when it was made: the file's change time lay more than the
// file system's timestamp granularity before the moment its bytes were
// hashed, read on the file system's own clock (FileSystemClock). Otherwise a
// write in the same tick as the hash could leave every key as it was and hide
// the change. A record that is missing, of another installation, cut short or
// damaged is no record: every file is hashed, as without one.
//
// Format (integers little-endian):
//
//   offset size  field
//   0      8     magic "QC3DGREC"
//   8      4     format version, 1
//   12     8     the installation directory's device
//   20     8     the installation directory's inode
//   28     4     number of entries (at most MaxEntries)
//   32     ...   the entries, written in path order, each:
//                  2   path length in bytes, 1..MaxPathBytes
//                  n   path relative to the installation, UTF-8, inside it
//                  8   size
//                  8   modification time, ns since the epoch
//                  8   change time, ns since the epoch
//                  8   inode
//                  8   device
//                  1   flags: bit 0 trustworthy, the others 0
//                  64  SHA-512 of the content
//   end-32 32    SHA-256 of every byte before it
//
// An entry takes 107 bytes plus its path, at most 287; files with longer
// paths are not recorded and so are hashed on every run.
class DigestRecord
{
public:
    struct Entry
    {
        FileKeys keys;
        // The raw SHA-512, 64 bytes.
        QByteArray digest;
        bool trustworthy = false;
    };

    enum ReadResult { Read, Missing, Unreadable, Foreign, Corrupt };

    static const char FileName[];
    static const int MaxPathBytes = 180;
    static const int MaxEntries = 200000;
    static const int HeaderBytes = 32;
    static const int ChecksumBytes = 32;
    static const int EntryBytesWithoutPath = 2 + 5 * 8 + 1 + 64;

    static QString pathIn(const QString& installDir);
    // The name a record is written under before it is renamed into place.
    static QString temporaryPathIn(const QString& installDir);
    // The installation's identity as the header holds it (device and inode).
    static bool installationKeys(const QString& installDir, FileKeys* keys);

    // Reads the record of installDir into *record, which is emptied first and
    // stays empty unless the result is Read.
    static ReadResult read(const QString& installDir, DigestRecord* record);
    // The same from a record's bytes; installation is the directory's keys.
    static ReadResult decode(const QByteArray& bytes, const FileKeys& installation,
                             DigestRecord* record);
    // The bytes of the record for installation; empty when it holds more
    // than MaxEntries entries.
    QByteArray encode(const FileKeys& installation) const;
    // Replaces the record of installDir whole; false when it could not be
    // written, which leaves the old one as it was.
    bool write(const QString& installDir) const;

    // Adds or replaces the entry of path (relative to the installation);
    // false, with nothing changed, for a path that leaves the installation or
    // is too long, or a digest that is no SHA-512 in hexadecimal.
    bool set(const QString& path, const FileKeys& keys, const QString& hexDigest,
             bool trustworthy);
    // Drops the entry of path and those below it.
    void remove(const QString& path);
    // The same for many paths in one pass over the entries, where a pass per
    // path would take time that grows with both.
    void remove(const QStringList& paths);
    // The digest of path, lower-case hexadecimal, when its entry is
    // trustworthy and its keys equal current; false otherwise.
    bool trustedDigest(const QString& path, const FileKeys& current, QString* hexDigest) const;
    // The same, and moves the entry into *target (replacing its entry of
    // path) when it vouches: a plan that carries a large record over to the
    // next one holds each entry once, not twice. The digest comes raw, shared
    // with the entry rather than spelt out, as a plan takes it for every file
    // of a large release.
    bool moveTrustedTo(const QString& path, const FileKeys& current, DigestRecord* target,
                       QByteArray* rawDigest);
    // The entry of path; false when there is none.
    bool entry(const QString& path, Entry* found) const;

    int size() const { return m_Entries.size(); }
    // Room for n entries, for a record about to be filled with them.
    void reserve(int n) { m_Entries.reserve(n); }
    QStringList paths() const;
    // Name of a read result, for the log.
    static QString describe(ReadResult result);

private:
    static bool isRecordablePath(const QString& path);
    // One entry at *at of a record whose entries end at end; false for bytes
    // that are missing or hold no valid entry.
    static bool decodeEntry(const QByteArray& bytes, qint64 end, qint64* at, QString* path,
                            Entry* entry);

    QHash<QString, Entry> m_Entries;
};

#endif // DIGESTRECORD_H
