#ifndef UPDATELOG_H
#define UPDATELOG_H

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

class QFile;

// The optional log file of one updater process. Logging is on only when the
// marker file "qc3_update_log" exists in the temporary directory at start-up.
class UpdateLog
{
public:
    // The process-wide log in QDir::tempPath(), created on the first call and
    // never destroyed.
    static UpdateLog *instance();

    // A log for the given temporary directory, named after `startTime`.
    UpdateLog(const QString &tempDir, const QDateTime &startTime);
    ~UpdateLog();
    UpdateLog(const UpdateLog &) = delete;
    UpdateLog &operator=(const UpdateLog &) = delete;

    bool loggingEnabled() const { return m_loggingEnabled; }
    // The open log file, or null when nothing is written.
    QFile *file() const { return m_file; }

    // Writes one line for a message; safe to call from any thread.
    void write(QtMsgType type, const QString &text);
    // Flushes and closes the file; later messages are dropped.
    void close();

    // "update__2015-06-01__12_34_56.log" for a start at that local time.
    static QString fileNameFor(const QDateTime &startTime);
    static QString logDirName() { return QStringLiteral("quillcast_update_log"); }
    static QString markerName() { return QStringLiteral("qc3_update_log"); }

private:
    void open(const QString &tempDir, const QDateTime &startTime);

    QMutex m_mutex;
    bool m_loggingEnabled = false;
    QFile *m_file = nullptr;
    QTextStream m_stream;
};

// The handler installed with qInstallMessageHandler; writes to UpdateLog::instance().
void updateLogHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);

// Creates the process-wide log and installs updateLogHandler.
void installUpdateLogHandler();

#endif // UPDATELOG_H
