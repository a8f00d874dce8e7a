// Times the updater's own steps for bench/updater.sh, each on its own or as a
// whole client run, and prints the wall time as "wall_ms N" (plus a few
// counts) so that the script can put it beside the peer programs' figures.
//
//   qc3-updaterbench plan --install DIR --ini FILE --version N [--updater]
//       the plan of a run: every file of the product ini FILE against the
//       installation DIR (prints the download list with --urls OUT)
//   qc3-updaterbench download --install DIR --ini FILE --base URL --version N
//                             --out DIR [--streams 6] [--urls OUT]
//       the plan, then only the downloads it lists (into DIR), from URL
//   qc3-updaterbench update --install DIR --version N
//       a whole client run through the engine; the caller sets
//       QC3_DOWNLOAD_BASE_URL, QC3_CONFIG_DIR and TMPDIR
#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "fileserver.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "updateengine.h"
#include "updatelists.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: qc3-updaterbench plan --install DIR --ini FILE --version N [--updater] [--urls OUT]\n"
                 "       qc3-updaterbench download --install DIR --ini FILE --base URL --version N"
                 " --out DIR [--streams N] [--urls OUT]\n"
                 "       qc3-updaterbench update --install DIR --version N\n");
}

// Debug lines of the updater go nowhere: the program under test writes them
// to its own log, and a terminal would slow the run more than that does.
void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

struct Options
{
    QString install;
    QString ini;
    QString base;
    QString out;
    QString urls;
    int version = 0;
    int streams = 6;
    bool updater = false;
};

bool parse(const QStringList& args, Options* options)
{
    for (int i = 2; i < args.size(); ++i) {
        const QString& name = args.at(i);
        if (name == QLatin1String("--updater")) {
            options->updater = true;
            continue;
        }
        if (i + 1 >= args.size())
            return false;
        const QString value = args.at(++i);
        if (name == QLatin1String("--install"))
            options->install = value;
        else if (name == QLatin1String("--ini"))
            options->ini = value;
        else if (name == QLatin1String("--base"))
            options->base = value.endsWith(QLatin1Char('/')) ? value : value + QLatin1Char('/');
        else if (name == QLatin1String("--out"))
            options->out = value;
        else if (name == QLatin1String("--urls"))
            options->urls = value;
        else if (name == QLatin1String("--version"))
            options->version = value.toInt();
        else if (name == QLatin1String("--streams"))
            options->streams = value.toInt();
        else
            return false;
    }
    return true;
}

// Runs a task to its end on this thread's event loop; true when it finished.
bool runTask(TaskSpecification* task)
{
    QEventLoop loop;
    QObject::connect(task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    QObject::connect(task, &TaskSpecification::message, task,
                     [](const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    // The engine polls the download counters once a second, which also drives
    // the stall time-out; do the same here.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, task, [task] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadProgress(&done, &total, &speed, &downloading);
    });
    poll.start(1000);
    task->execute();
    if (task->state == TASK_RUNNING)
        loop.exec();
    return task->state == TASK_FINISHED;
}

// The product ini goes where the plan looks for it: the download directory.
bool preparePlan(const Options& options, Configuration* configuration, const QString& tempDir)
{
    ConfigurationSettings settings = configuration->settings();
    settings.clientUpdate = options.updater ? 0 : 1;
    settings.installDir = options.install;
    settings.tempDir = tempDir;
    settings.versionNr = options.version;
    settings.streams = options.streams;
    configuration->applySettings(settings);
    const QString target = tempDir + QLatin1Char('/')
            + FileServer::productIniName(configuration->clientUpdate());
    QFile::remove(target);
    if (!QFile::copy(options.ini, target)) {
        std::fprintf(stderr, "cannot copy %s to %s\n", qPrintable(options.ini), qPrintable(target));
        return false;
    }
    return true;
}

bool writeUrls(const Options& options, const UpdateLists& lists)
{
    if (options.urls.isEmpty())
        return true;
    QFile file(options.urls);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream out(&file);
    // One "path<TAB>size" line per download, the path relative to the
    // version directory.
    for (const DownloadEntry& entry : lists.downloads)
        out << FileServer::sectionFilePath(entry.section, entry.name) << '\t' << entry.size << '\n';
    return true;
}

int plan(const Options& options, UpdateLists* lists, const QString& tempDir)
{
    Configuration configuration;
    if (!preparePlan(options, &configuration, tempDir))
        return 2;
    MakeDownloadReplaceListTaskSpecification task(&configuration, lists, nullptr, 1.0);
    QElapsedTimer timer;
    timer.start();
    const bool ok = runTask(&task);
    const qint64 ms = timer.elapsed();
    if (!ok) {
        std::fprintf(stderr, "plan failed\n");
        return 1;
    }
    quint64 bytes = 0;
    for (const DownloadEntry& entry : lists->downloads)
        bytes += entry.size;
    std::printf("plan_ms %lld\ndownloads %d\ndownload_bytes %llu\nreplacements %d\ndeletions %d\n",
                static_cast<long long>(ms), lists->downloads.size(),
                static_cast<unsigned long long>(bytes), lists->replacements.size(),
                lists->deletions.size());
    return 0;
}

int planCommand(const Options& options)
{
    QTemporaryDir temp;
    UpdateLists lists;
    QElapsedTimer timer;
    timer.start();
    const int status = plan(options, &lists, temp.path());
    if (status == 0 && !writeUrls(options, lists))
        return 2;
    if (status == 0)
        std::printf("wall_ms %lld\n", static_cast<long long>(timer.elapsed()));
    return status;
}

int downloadCommand(const Options& options)
{
    if (options.out.isEmpty() || options.base.isEmpty() || options.version <= 0)
        return 2;
    QDir().mkpath(options.out);
    UpdateLists lists;
    if (const int status = plan(options, &lists, options.out))
        return status;
    if (!writeUrls(options, lists))
        return 2;

    ConfigurationSettings settings;
    settings.clientUpdate = options.updater ? 0 : 1;
    settings.tempDir = options.out;
    settings.versionNr = options.version;
    settings.streams = options.streams;
    settings.downloadBaseUrl = options.base;
    Configuration configuration(settings);

    QNetworkAccessManager accessManager;
    DownloadFileListTaskSpecification task(&lists, &accessManager, &configuration);
    QElapsedTimer timer;
    timer.start();
    const bool ok = runTask(&task);
    const qint64 ms = timer.elapsed();
    if (!ok) {
        std::fprintf(stderr, "downloads failed\n");
        return 1;
    }
    std::printf("wall_ms %lld\nbytes %llu\n", static_cast<long long>(ms),
                static_cast<unsigned long long>(task.getTotalBytes()));
    return 0;
}

int updateCommand(const Options& options)
{
    if (options.install.isEmpty() || options.version <= 0)
        return 2;
    Configuration configuration;
    configuration.setProgramDir(options.install);
    configuration.parseCommandLineOptions(
            {QStringLiteral("update"), QStringLiteral("--clientupdate"),
             QStringLiteral("client_linux_amd64"), QString::number(options.version),
             QStringLiteral("bench")});

    QElapsedTimer timer;
    timer.start();
    UpdateEngine engine(&configuration);
    QObject::connect(&engine, &UpdateEngine::fatalError, &engine, [](const QString& text) {
        std::fprintf(stderr, "fatal: %s\n", qPrintable(text));
    });
    QObject::connect(&engine, &UpdateEngine::error, &engine, [](const QString& text) {
        std::fprintf(stderr, "error: %s\n", qPrintable(text));
    });
    QStringList messages;
    QObject::connect(&engine, &UpdateEngine::message, &engine,
                     [&messages](const QString& text) { messages << text; });
    if (!engine.initialize()) {
        std::fprintf(stderr, "initialize failed\n");
        return 1;
    }
    QEventLoop loop;
    QObject::connect(&engine, &UpdateEngine::updateFinished, &loop, &QEventLoop::quit);
    QObject::connect(&engine, &UpdateEngine::updateCanceled, &loop, &QEventLoop::quit);
    if (!engine.startUpdate()) {
        std::fprintf(stderr, "start failed\n");
        return 1;
    }
    if (engine.state() == UpdateEngine::RUNNING)
        loop.exec();
    const qint64 ms = timer.elapsed();
    if (engine.state() != UpdateEngine::FINISHED) {
        std::fprintf(stderr, "update did not finish:\n%s\n", qPrintable(messages.join('\n')));
        return 1;
    }
    std::printf("wall_ms %lld\n", static_cast<long long>(ms));
    // How many installed files the plan took from the digest record and read.
    const QStringList installed = messages.filter(QStringLiteral("Installed files:"));
    if (!installed.isEmpty())
        std::printf("%s\n", qPrintable(installed.first()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(quietHandler);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    Options options;
    if (args.size() < 2 || !parse(args, &options)) {
        usage();
        return 2;
    }
    const QString command = args.at(1);
    if ((command == QLatin1String("plan") || command == QLatin1String("download"))
        && (options.install.isEmpty() || options.ini.isEmpty())) {
        usage();
        return 2;
    }
    if (command == QLatin1String("plan"))
        return planCommand(options);
    if (command == QLatin1String("download"))
        return downloadCommand(options);
    if (command == QLatin1String("update"))
        return updateCommand(options);
    usage();
    return 2;
}
