#ifndef PROCESSTOOLS_H
#define PROCESSTOOLS_H

#include <QString>
#include <QStringList>

// Starts the program the updater hands over to at the end of a run: the new
// updater after a self-update, or the client after a client run. Both start
// detached so that they outlive this process.
class ProcessTools
{
public:
    ProcessTools() = delete;

    // Starts directory + "/update" with the arguments, in that directory.
    // A missing program is only logged.
    static void startClientUpdater(const QString &directory, const QStringList &arguments);
    // Starts the installation's "qc3client_runscript.sh" without arguments,
    // in the installation directory.
    static void startQc3Client(const QString &installDir);

    static QString updaterProgramName() { return QStringLiteral("/update"); }
    static QString clientScriptName() { return QStringLiteral("qc3client_runscript.sh"); }

private:
    static void startNewUpdater_linux(const QString &directory, const QStringList &arguments);
    static void startQc3Client_linux(const QString &installDir);
};

#endif // PROCESSTOOLS_H
