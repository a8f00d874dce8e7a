// The updater's entry point: prepares the process, clears leftovers of earlier
// versions, hands over to an instance that is already running, and otherwise
// builds the configuration and the window and runs the event loop. The
// version query, the network set-up and the banner wait for the window's
// first paint; the run itself is started from the event loop (two seconds
// after start, or when the version server has answered).
#include "commandlineguard.h"
#include "commandlinehelp.h"
#include "configuration.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "singleinstancechecker.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updatelog.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const int StartDelayMs = 2000;

void removeLeftovers(const QString &appDir)
{
    UpdateEngine::removeQt4Files(appDir);
    UpdateEngine::removeOldFiles(appDir);
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/old"));
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/imageformats"));
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/accessible"));
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/sqldrivers"));
    // Succeeds only when nothing else is left in it.
    QDir().rmdir(appDir + QStringLiteral("/old"));
}

} // namespace

int main(int argc, char *argv[])
{
    // Answered before anything else: no window, no log, no network request.
    const int helpExitCode = CommandLineHelp::answer(argc, argv, stdout);
    if (helpExitCode >= 0)
        return helpExitCode;

    ProtobufHelper::verifyVersion();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    // The log exists before anything, Qt included, can produce a message.
    UpdateLog::instance();
    installUpdateLogHandler();
    ProtobufHelper::routeLogToUpdateLog();

    // Qt would take any of its options from the arguments, wherever they stand.
    std::vector<std::string> dropped;
    std::vector<std::string> arguments = CommandLineGuard::sanitize(argc, argv, &dropped);
    for (const std::string &why : dropped)
        qWarning().noquote() << "Dropped" << QString::fromLocal8Bit(why.c_str());
    std::vector<char *> safeArgv;
    for (std::string &argument : arguments)
        safeArgv.push_back(&argument[0]);
    safeArgv.push_back(nullptr);
    int safeArgc = int(arguments.size());

    // The window is plain widgets on a raster surface. Without this, each
    // widget window is made ready for OpenGL, which loads the system's GL
    // driver before the first paint: the longest step of the start-up.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    QApplication app(safeArgc, safeArgv.data());
    const QString appDir = QCoreApplication::applicationDirPath();
    qDebug() << "Quillcast updater started";

    removeLeftovers(appDir);
    qDebug() << "Removing old files done";

    if (SingleInstanceChecker::sendToRunningInstance(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return MainWindow::NormalExit;
    }

    // A missing file leaves the translator empty and the English texts in place.
    const QString localeName = QLocale::system().name();
    QTranslator updateTranslator;
    updateTranslator.load(appDir + QStringLiteral("/translations/update_") + localeName);
    app.installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    qtTranslator.load(appDir + QStringLiteral("/translations/qt_") + localeName);
    app.installTranslator(&qtTranslator);

    Configuration config;
    // The version server is asked once the window is on screen.
    config.deferVersionQuery();
    // Connects to the configuration's signals, so that an error found while
    // parsing is already shown in a box.
    MainWindow window(&config);

    if (!config.parseCommandLineOptions()) {
        qDebug() << "Failed to parse command line options, aborting";
        return MainWindow::ConfigurationErrorExit;
    }

    QTimer::singleShot(StartDelayMs, &window, &MainWindow::onStartUpdate);
    window.updateStatusText();
    window.show();
    const int exitCode = app.exec();

    UpdateLog::instance()->close();
    ProtobufHelper::shutdown();
    return exitCode;
}
