/*
 * Writes and reads the installation journal: each line carries a CRC of its text, and reading
 * stops at the first line that fails its check. begin writes the header, dir and stage lines in
 * one batch to a newly created file, and recordCommit appends the delete lines and the commit line
 * in a second batch. Each batch is sent with a write loop and then fdatasync. m_Staged and
 * m_KeptOld hold per-run answers for the installer, filled by begin and setOldFileKept. checkpoint
 * runs an optional process-wide hook after each durable step.
 */
#include "installjournal.h"

#include "filesync.h"
#include "systemerror.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// read demands both exactly on the first line, otherwise the journal is present but not valid.
const char HEADER[] = "qc3-install-journal";
const char VERSION[] = "1";
// Far above what any installation writes (a line per file); a bigger file is
// not one of ours.
const qint64 MAX_JOURNAL_SIZE = 64 * 1024 * 1024;

// Atomic so a hook set on one thread can be read in checkpoint on another without a data race;
// null means no hook.
std::atomic<InstallJournal::CheckpointHook> checkpointHook{nullptr};

QByteArray encodeField(const QString& field)
{
    // Percent-encoding escapes spaces and line breaks, so a field such as "my file" becomes
    // "my%20file" and cannot split a line or a record.
    return field.toUtf8().toPercentEncoding();
}

QString decodeField(const QByteArray& field)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(field));
}

QByteArray crcOf(const QByteArray& text)
{
    // The seed is zlib's initial CRC value; lines are far smaller than uInt can hold, given the 64
    // MiB read limit.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.constData()),
                            uInt(text.size()));
    // Padded to exactly eight lowercase hex digits (0x1a2b gives "00001a2b"), which splitLine
    // relies on.
    return QByteArray::number(qulonglong(crc), 16).rightJustified(8, '0');
}

QByteArray makeLine(const QByteArray& keyword, const QStringList& fields = QStringList())
{
    // The CRC covers the keyword and encoded fields but not the space before it: makeLine("dir",
    // {"a b"}) gives "dir a%20b " plus the CRC of "dir a%20b".
    QByteArray text = keyword;
    for (const QString& field : fields)
        text += ' ' + encodeField(field);
    return text + ' ' + crcOf(text) + '\n';
}

bool isToken(const QString& token)
{
    // Sixteen lowercase hex digits, the form newToken produces.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{16}$"));
    return pattern.match(token).hasMatch();
}

QString cleanDir(const QString& dir)
{
    // Absolute and cleaned lexically, without resolving links, so the header and recovery's
    // comparison use the same spelling.
    return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

// The journal's bytes, or nothing when the file is missing, not a plain file
// of this user or implausibly large.
bool readJournalBytes(const QString& path, QByteArray* bytes)
{
    // O_NOFOLLOW makes a link at the journal's name fail to open instead of being read.
    const int fd = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info;
    const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                        info.st_uid == ::geteuid() && info.st_size <= MAX_JOURNAL_SIZE;
    if (!usable) {
        qDebug() << "InstallJournal: not reading" << path;
        ::close(fd);
        return false;
    }
    // Fits in int because the size was checked against MAX_JOURNAL_SIZE.
    bytes->resize(int(info.st_size));
    qint64 done = 0;
    while (done < info.st_size) {
        const ssize_t n = ::read(fd, bytes->data() + done, size_t(info.st_size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    // A file that shrank while being read keeps only the bytes actually read.
    bytes->truncate(int(done));
    return true;
}

// The fields of one line without its CRC; false for a torn or altered line.
bool splitLine(const QByteArray& line, QList<QByteArray>* fields)
{
    const int space = line.lastIndexOf(' ');
    // Rejects a line with no space, one starting with a space, or a CRC field that is not eight
    // characters long.
    if (space <= 0 || line.size() - space - 1 != 8)
        return false;
    const QByteArray text = line.left(space);
    if (crcOf(text) != line.mid(space + 1))
        return false;
    *fields = text.split(' ');
    return true;
}

bool parseRecord(const QList<QByteArray>& fields, InstallJournal::Record* record)
{
    // split always yields at least one element, so first() has something to return.
    const QByteArray& keyword = fields.first();
    if (keyword == "commit") {
        record->kind = InstallJournal::Commit;
        return fields.size() == 1;
    }
    if (fields.size() < 2)
        return false;
    record->path = decodeField(fields.at(1));
    // Checked after decoding, so an encoded ".." is caught as well.
    if (!InstallJournal::isSafeRelativePath(record->path))
        return false;
    if (keyword == "dir") {
        record->kind = InstallJournal::Dir;
        return fields.size() == 2;
    }
    if (fields.size() != 3)
        return false;
    const QByteArray& flag = fields.at(2);
    if (keyword == "stage" && (flag == "old" || flag == "none")) {
        record->kind = InstallJournal::Stage;
        record->flag = flag == "old";
        return true;
    }
    if (keyword == "delete" && (flag == "file" || flag == "tree")) {
        record->kind = InstallJournal::Delete;
        record->flag = flag == "tree";
        return true;
    }
    return false;
}

} // namespace

const char* const InstallJournal::FILE_NAME = "qc3_install.journal";

bool InstallJournal::Contents::committed() const
{
    for (const Record& record : records) {
        if (record.kind == Commit)
            return true;
    }
    return false;
}

QString InstallJournal::pathIn(const QString& downloadDir)
{
    return downloadDir + QLatin1Char('/') + QLatin1String(FILE_NAME);
}

InstallJournal::Contents InstallJournal::read(const QString& journalPath)
{
    Contents contents;
    QByteArray bytes;
    if (!readJournalBytes(journalPath, &bytes))
        return contents;
    contents.present = true;
    // Only lines with their line break; what follows the last one is torn.
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeLast();
    for (int i = 0; i < lines.size(); ++i) {
        QList<QByteArray> fields;
        if (!splitLine(lines.at(i), &fields)) {
            qDebug() << "InstallJournal: ignoring a torn end from line" << i + 1;
            break;
        }
        if (i == 0) {
            // A bad first line returns present but not valid, which recovery treats as a journal
            // begun but not finished.
            if (fields.size() != 4 || fields.at(0) != HEADER || fields.at(1) != VERSION)
                return contents;
            contents.installDir = decodeField(fields.at(2));
            contents.token = decodeField(fields.at(3));
            if (contents.installDir.isEmpty() || !isToken(contents.token))
                return contents;
            contents.valid = true;
            continue;
        }
        Record record;
        if (!parseRecord(fields, &record)) {
            qDebug() << "InstallJournal: ignoring an unreadable end from line" << i + 1;
            break;
        }
        contents.records << record;
    }
    return contents;
}

QString InstallJournal::stagedPathFor(const QString& path, const QString& token)
{
    // For "/inst/lib/x.so" this gives "/inst/lib/x.so.qc3-new-" followed by the token.
    return path + QLatin1String(".qc3-new-") + token;
}

QString InstallJournal::backupPathFor(const QString& path, const QString& token)
{
    return path + QLatin1String(".qc3-old-") + token;
}

QString InstallJournal::newToken()
{
    // Zero-padded to 16 hex digits, so isToken accepts every value produced here.
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                    QLatin1Char('0'));
}

bool InstallJournal::isSafeRelativePath(const QString& path)
{
    // Splitting on '/' also catches "a//b" and a trailing slash, which both yield an empty part.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

InstallJournal::~InstallJournal()
{
    close();
}

bool InstallJournal::begin(const QString& downloadDir, const QString& installDir,
                           const QStringList& createdDirs, const QStringList& stagedFiles)
{
    // Drops any descriptor left from an earlier run before a new journal is begun.
    close();
    m_Error.clear();
    if (downloadDir.isEmpty() || installDir.isEmpty())
        return fail(QStringLiteral("no download or installation directory"));
    QList<QByteArray> lines;
    m_InstallDir = cleanDir(installDir);
    m_Token = newToken();
    lines << makeLine(HEADER, {QString::fromLatin1(VERSION), m_InstallDir, m_Token});
    for (const QString& dir : createdDirs) {
        if (!isSafeRelativePath(dir))
            return fail(QStringLiteral("'%1' is outside the installation").arg(dir));
        lines << makeLine("dir", {dir});
    }
    m_Staged.clear();
    m_KeptOld.clear();
    for (const QString& file : stagedFiles) {
        if (!isSafeRelativePath(file))
            return fail(QStringLiteral("'%1' is outside the installation").arg(file));
        // A duplicate keeps the first entry and writes no second stage line.
        if (m_Staged.contains(file))
            continue;
        struct stat info;
        // lstat counts any existing entry as an old file, including a link, even a dangling one.
        const bool old = ::lstat(absolutePath(file).toUtf8().constData(), &info) == 0;
        m_Staged.insert(file, old);
        lines << makeLine("stage", {file, QLatin1String(old ? "old" : "none")});
    }

    m_Path = pathIn(downloadDir);
    // O_EXCL refuses an existing journal, and 0600 keeps the file to this user, matching
    // readJournalBytes' owner check.
    m_Fd = ::open(m_Path.toUtf8().constData(),
                  O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_Fd < 0)
        return fail(systemErrorText());
    // append closes the descriptor on failure, so only the unlink remains to be done.
    if (!append(lines)) {
        // Nothing was changed under it yet.
        ::unlink(m_Path.toUtf8().constData());
        return false;
    }
    // The journal's own name must survive a power loss like its lines.
    if (!FileSync::directory(downloadDir))
        return fail(QStringLiteral("cannot sync the download directory"));
    checkpoint("journal begun");
    return true;
}

QString InstallJournal::absolutePath(const QString& relativePath) const
{
    return m_InstallDir + QLatin1Char('/') + relativePath;
}

QString InstallJournal::stagedPathOf(const QString& relativePath) const
{
    return stagedPathFor(absolutePath(relativePath), m_Token);
}

QString InstallJournal::backupPathOf(const QString& relativePath) const
{
    return backupPathFor(absolutePath(relativePath), m_Token);
}

bool InstallJournal::replacesOldFile(const QString& relativePath) const
{
    // Defaults to false for a path that is not staged.
    return m_Staged.value(relativePath, false);
}

bool InstallJournal::stages(const QString& relativePath) const
{
    return m_Staged.contains(relativePath);
}

void InstallJournal::setOldFileKept(const QString& relativePath)
{
    m_KeptOld.insert(relativePath);
}

bool InstallJournal::takeKeptOldFile(const QString& relativePath)
{
    // True only for the first call after setOldFileKept.
    return m_KeptOld.remove(relativePath);
}

bool InstallJournal::recordCommit(const QList<DeleteEntry>& deletions)
{
    QList<QByteArray> lines;
    for (const DeleteEntry& entry : deletions) {
        // The plan only lists paths inside the installation; one that is not
        // is left out here as it is by the deletion itself.
        if (!isSafeRelativePath(QDir::cleanPath(entry.path)))
            continue;
        lines << makeLine("delete", {QDir::cleanPath(entry.path),
                                     QLatin1String(entry.recursive ? "tree" : "file")});
    }
    // Last and in the same write: without it the deletions are not acted on.
    lines << makeLine("commit");
    if (!append(lines))
        return false;
    checkpoint("commit recorded");
    return true;
}

void InstallJournal::close()
{
    // Also safe after close or after a failed append, because m_Fd is reset to -1 each time.
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

bool InstallJournal::remove()
{
    close();
    // Nothing was begun, so there is no file to delete.
    if (m_Path.isEmpty())
        return true;
    const bool ok = removeFile(m_Path);
    m_Path.clear();
    return ok;
}

bool InstallJournal::removeFile(const QString& journalPath)
{
    // A missing file counts as removed, so recovery can call this again after a crash.
    if (::unlink(journalPath.toUtf8().constData()) != 0 && errno != ENOENT) {
        qDebug() << "InstallJournal: cannot remove" << journalPath << std::strerror(errno);
        return false;
    }
    // The directory sync's result is not checked; the unlink already succeeded.
    FileSync::parentOf(journalPath);
    checkpoint("journal removed");
    return true;
}

void InstallJournal::setCheckpointHook(CheckpointHook hook)
{
    checkpointHook = hook;
}

void InstallJournal::checkpoint(const char* step)
{
    // Loads the hook once, so a concurrent reset cannot make it null between the test and the
    // call.
    if (const CheckpointHook hook = checkpointHook)
        hook(step);
}

bool InstallJournal::append(const QList<QByteArray>& lines)
{
    if (m_Fd < 0)
        return fail(QStringLiteral("the journal is not open"));
    QByteArray data;
    // One buffer lets the whole batch go through a single write loop and one fdatasync.
    for (const QByteArray& line : lines)
        data += line;
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(m_Fd, data.constData() + done, size_t(data.size() - done));
        // A write interrupted by a signal before writing anything is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero-byte write sets no errno, so EIO describes it.
            const QString reason = systemErrorText(n < 0 ? errno : EIO);
            // Whatever follows a torn line would be ignored on reading, so
            // nothing more may be written after it.
            close();
            return fail(reason);
        }
        done += n;
    }
    // The lines are durable before the caller changes anything they describe; on failure the
    // descriptor is closed so nothing more is appended.
    if (::fdatasync(m_Fd) != 0) {
        const QString reason = systemErrorText();
        close();
        return fail(reason);
    }
    return true;
}

bool InstallJournal::fail(const QString& text)
{
    // Kept until the next begin clears it, so error() reports the most recent failure.
    m_Error = text;
    qDebug() << "InstallJournal:" << m_Path << text;
    return false;
}
