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
    // False when it could not be started (missing, not executable, a
    // directory mounted noexec), with the reason in *error when given.
    static bool startClientUpdater(const QString &directory, const QStringList &arguments,
                                   QString *error = nullptr);
    // Starts the installation's "qc3client_runscript.sh" without arguments,
    // in the installation directory.
    static void startQc3Client(const QString &installDir);

    static QString updaterProgramName() { return QStringLiteral("/update"); }
    static QString clientScriptName() { return QStringLiteral("qc3client_runscript.sh"); }

private:
    static bool startNewUpdater_linux(const QString &directory, const QStringList &arguments,
                                      QString *error);
    static void startQc3Client_linux(const QString &installDir);
};

#endif // PROCESSTOOLS_H
