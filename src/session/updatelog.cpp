#include "updatelog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QString TimestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");

// Closes a descriptor when it goes out of scope unless released.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

const char *levelText(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\t|\tDebug\t|\t";
    case QtWarningMsg:
        return "\t|\tWarning\t|\t";
    case QtCriticalMsg:
        return "\t|\tCritical\t|\t";
    case QtFatalMsg:
        return "\t|\tFatal\t|\t";
    default:
        return nullptr;
    }
}

// The log directory sits in the shared temporary directory under a fixed
// name. Another user could put a link or a directory of their own there, so
// it is used only when it is a real directory owned by this user.
int openLogDirectory(const QString &tempDir)
{
    Descriptor temp(::open(QFile::encodeName(tempDir).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (temp.get() < 0)
        return -1;
    const QByteArray name = QFile::encodeName(UpdateLog::logDirName());
    if (::mkdirat(temp.get(), name.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    Descriptor dir(::openat(temp.get(), name.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return -1;
    struct stat status = {};
    if (::fstat(dir.get(), &status) != 0 || !S_ISDIR(status.st_mode)
            || status.st_uid != ::geteuid())
        return -1;
    return dir.release();
}

// Opens the log file without following links and truncates it only once it is
// known to be this user's own regular file with no other names.
int openLogFile(int dirFd, const QString &fileName)
{
    Descriptor file(::openat(dirFd, QFile::encodeName(fileName).constData(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.get() < 0)
        return -1;
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)
            || status.st_uid != ::geteuid() || status.st_nlink != 1)
        return -1;
    // A file left by an earlier start keeps its old mode otherwise.
    if (::ftruncate(file.get(), 0) != 0 || ::fchmod(file.get(), 0600) != 0)
        return -1;
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file.release();
}

// Set while a thread writes a line: a message raised by the writing itself is
// dropped instead of re-entering the handler and its lock.
thread_local bool writingLine = false;

} // namespace

UpdateLog *UpdateLog::instance()
{
    static UpdateLog *const log = new UpdateLog(QDir::tempPath(), QDateTime::currentDateTime());
    return log;
}

UpdateLog::UpdateLog(const QString &tempDir, const QDateTime &startTime)
{
    m_loggingEnabled = QFileInfo::exists(tempDir + QLatin1Char('/') + markerName());
    if (m_loggingEnabled)
        open(tempDir, startTime);
}

UpdateLog::~UpdateLog()
{
    close();
}

QString UpdateLog::fileNameFor(const QDateTime &startTime)
{
    QString stamp = startTime.toString(Qt::ISODate);
    stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
    stamp.replace(QLatin1Char('T'), QLatin1String("__"));
    return QStringLiteral("update__") + stamp + QStringLiteral(".log");
}

void UpdateLog::open(const QString &tempDir, const QDateTime &startTime)
{
    Descriptor dir(openLogDirectory(tempDir));
    if (dir.get() < 0)
        return;
    Descriptor fd(openLogFile(dir.get(), fileNameFor(startTime)));
    if (fd.get() < 0)
        return;
    auto *file = new QFile;
    if (!file->open(fd.get(), QIODevice::WriteOnly | QIODevice::Text,
                    QFileDevice::AutoCloseHandle)) {
        delete file;
        return;
    }
    fd.release();
    m_file = file;
    m_stream.setDevice(m_file);
}

void UpdateLog::write(QtMsgType type, const QString &text)
{
    if (!m_loggingEnabled || writingLine)
        return;
    const char *level = levelText(type);
    writingLine = true;
    {
        QMutexLocker locker(&m_mutex);
        if (m_file) {
            if (level) {
                m_stream << QDateTime::currentDateTime().toString(TimestampFormat)
                         << QLatin1String(level) << text << QLatin1Char('\n');
            }
            m_stream.flush();
        }
    }
    writingLine = false;
}

void UpdateLog::close()
{
    QMutexLocker locker(&m_mutex);
    if (!m_file)
        return;
    m_stream.flush();
    m_stream.setDevice(nullptr);
    m_file->close();
    delete m_file;
    m_file = nullptr;
}

void updateLogHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Q_UNUSED(context);
    UpdateLog::instance()->write(type, text);
    // The line has been flushed above, so the reason survives the abort.
    if (type == QtFatalMsg)
        std::abort();
}

void installUpdateLogHandler()
{
    UpdateLog::instance();
    qInstallMessageHandler(updateLogHandler);
}
