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
// A record may also vouch for a whole release: that its entries are every
// file one product ini installs, each with the digest that ini lists, and that
// none of the paths the ini deletes was there. While every entry still holds,
// a plan of that same ini has nothing to do, and needs no more than a look at
// each file's keys.
//
// Format (integers little-endian):
//
//   offset size  field
//   0      8     magic "QC3DGREC"
//   8      4     format version, 2 (version 1, written before, has no
//                release: its header ends at 32 and no absent paths follow
//                the entries)
//   12     8     the installation directory's device
//   20     8     the installation directory's inode
//   28     4     number of entries (at most MaxEntries)
//   32     4     the release's version, 0 when the record vouches for none
//   36     64    SHA-512 of the release's product ini, zero without a release
//   100    ...   the entries, written in path order, each:
//                  2   path length in bytes, 1..MaxPathBytes
//                  n   path relative to the installation, UTF-8, inside it
//                  8   size
//                  8   modification time, ns since the epoch
//                  8   change time, ns since the epoch
//                  8   inode
//                  8   device
//                  1   flags: bit 0 trustworthy, the others 0
//                  64  SHA-512 of the content
//          4     number of absent paths (at most MaxEntries; 0 without a
//                release), then each as a path of an entry: 2 bytes of
//                length and the path
//   end-32 32    SHA-256 of every byte before it
//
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

    // The release a record vouches for.
    struct Release
    {
        // 0: none.
        int version = 0;
        // The raw SHA-512 of the product ini's bytes.
        QByteArray iniDigest;
        // The paths its delete section removes.
        QStringList absentPaths;

        bool operator==(const Release& other) const
        {
            return version == other.version && iniDigest == other.iniDigest &&
                   absentPaths == other.absentPaths;
        }
    };

    enum ReadResult { Read, Missing, Unreadable, Foreign, Corrupt };

    static const char FileName[];
    static constexpr int MaxPathBytes = 180;
    static constexpr int MaxEntries = 200000;
    static constexpr int HeaderBytes = 100;
    static constexpr int FirstVersionHeaderBytes = 32;
    static constexpr int ChecksumBytes = 32;
    static constexpr int EntryBytesWithoutPath = 2 + 5 * 8 + 1 + 64;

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

    // Whether the record of installDir vouches for the release of this
    // product ini digest and version and still holds: every entry
    // trustworthy and matching its file's keys now, no absent path there.
    // Reads no file but the record; *entries is set to the number of entries.
    //
    // With unsettled, an entry that is not trustworthy yet or whose file's
    // keys changed does not end the check while its file is there: its path
    // goes to *unsettled, and the whole record to *whole, so that a reader of
    // those files alone can tell whether the release still holds.
    static bool stillHoldsRelease(const QString& installDir, const QByteArray& iniDigest,
                                  int version, int* entries, QStringList* unsettled = nullptr,
                                  DigestRecord* whole = nullptr);

    // Makes the record vouch for release; false, with no release set, for
    // one without a version or a SHA-512, or with an absent path that could
    // not be recorded.
    bool setRelease(const Release& release);
    const Release& release() const { return m_Release; }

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
    // decode() once the checksum has held; *record is written only when the
    // result is Read.
    static ReadResult decodeChecked(const QByteArray& bytes, const FileKeys& installation,
                                    DigestRecord* record);
    // One entry at *at of a record whose entries end at end; false for bytes
    // that are missing or hold no valid entry.
    static bool decodeEntry(const QByteArray& bytes, qint64 end, qint64* at, QString* path,
                            Entry* entry);

    QHash<QString, Entry> m_Entries;
    Release m_Release;
};

#endif // DIGESTRECORD_H
