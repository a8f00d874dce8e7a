/*
 * Hands the run over to a detached program. startClientUpdater refuses an empty directory, then
 * passes to startNewUpdater_linux, which builds directory + "/update", checks that it exists and
 * starts it detached with the arguments and that directory as working directory. The reason for
 * any failure goes to the log and, when asked for, to *error. startQc3Client starts the
 * installation's run script detached with no arguments and does not report whether the start
 * worked.
 */
#include "processtools.h"

#include "systemerror.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <unistd.h>

bool ProcessTools::startClientUpdater(const QString &directory, const QStringList &arguments,
                                      QString *error)
{
    qDebug() << "startClientUpdater" << directory << arguments;
    // Stays empty unless a failing branch below names the reason; the success path returns before
    // it is used.
    QString reason;
    if (directory.isEmpty())
        reason = QStringLiteral("no directory for the new updater");
    else if (startNewUpdater_linux(directory, arguments, &reason))
        return true;
    qWarning().noquote() << "The new updater could not be started:" << reason;
    if (error)
        *error = reason;
    return false;
}

void ProcessTools::startQc3Client(const QString &installDir)
{
    qDebug() << "startQc3Client";
    startQc3Client_linux(installDir);
}

bool ProcessTools::startNewUpdater_linux(const QString &directory, const QStringList &arguments,
                                         QString *error)
{
    // With no place for the reason, nothing is started and the result is false; startClientUpdater
    // always passes one.
    if (!error)
        return false;
    // updaterProgramName already begins with '/', so the directory comes without a trailing slash:
    // "/opt/qc3" gives "/opt/qc3/update".
    const QString program = directory + updaterProgramName();
    qDebug() << "startNewUpdater_linux" << program;
    if (!QFileInfo::exists(program)) {
        *error = QStringLiteral("%1 does not exist").arg(program);
        return false;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(directory);
    // The detached start reports a failed exec too (not executable, noexec).
    if (process.startDetached())
        return true;
    // Qt does not always keep exec's own reason; the same check of the system
    // names it (a noexec mount included).
    const bool runnable = ::access(QFile::encodeName(program).constData(), X_OK) == 0;
    *error = QStringLiteral("%1: %2").arg(program, runnable ? process.errorString()
                                                            : systemErrorText(errno));
    return false;
}

void ProcessTools::startQc3Client_linux(const QString &installDir)
{
    const QString program = installDir + QLatin1Char('/') + clientScriptName();
    qDebug().noquote() << "starting " + program;
    QProcess::startDetached(program, QStringList(), installDir);
}
