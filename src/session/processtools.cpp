#include "processtools.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

void ProcessTools::startClientUpdater(const QString &directory, const QStringList &arguments)
{
    qDebug() << "startClientUpdater" << directory << arguments;
    startNewUpdater_linux(directory, arguments);
}

void ProcessTools::startQc3Client(const QString &installDir)
{
    qDebug() << "startQc3Client";
    startQc3Client_linux(installDir);
}

void ProcessTools::startNewUpdater_linux(const QString &directory, const QStringList &arguments)
{
    const QString program = directory + updaterProgramName();
    qDebug() << "startNewUpdater_linux" << program;
    if (!QFile::exists(program)) {
        qDebug() << "Failed to find" << program;
        return;
    }
    qDebug() << "starting" << program;
    // The updater is closing right after this; there is nobody left to act on
    // a failed start.
    QProcess::startDetached(program, arguments, directory);
}

void ProcessTools::startQc3Client_linux(const QString &installDir)
{
    const QString program = installDir + QLatin1Char('/') + clientScriptName();
    qDebug().noquote() << "starting " + program;
    QProcess::startDetached(program, QStringList(), installDir);
}
