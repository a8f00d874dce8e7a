// The main window against a real engine and a local HTTP server: how a run is
// started, closing during a run, the cancellation notice, the hand-over at the
// end, the header text (also in German) and the activation by a second start.
#include "mainwindow.h"

#include "bannercache.h"
#include "configuration.h"
#include "installedversion.h"
#include "settingschange.h"
#include "singleinstancechecker.h"
#include "testhttpserver.h"
#include "updateengine.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>

#include <functional>
#include <gtest/gtest.h>

namespace {

// Debug lines of the code under test, so that a test can tell which path
// onStartUpdate took.
QStringList g_logLines;
QMutex g_logMutex;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&g_logMutex);
    g_logLines << text;
}

// Answers the window's modal boxes while a test waits: `onBox` gets each new
// box once and returns the button to press, or NoButton to leave the box open
// for now (it is offered again on the next poll).
class BoxAnswerer : public QObject
{
public:
    static QMessageBox *openBox()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                return box;
        }
        return nullptr;
    }

    using Handler = std::function<QMessageBox::StandardButton(QMessageBox *)>;

    explicit BoxAnswerer(Handler onBox) : m_onBox(std::move(onBox))
    {
        connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
        m_timer.start(10);
    }

    QStringList texts;

private:
    void poll()
    {
        QMessageBox *box = openBox();
        if (!box)
            return;
        if (box != m_lastBox) {
            m_lastBox = box;
            texts << box->windowTitle() + ": " + box->text();
        }
        const QMessageBox::StandardButton button = m_onBox(box);
        if (button != QMessageBox::NoButton) {
            m_lastBox = nullptr;
            box->button(button)->click();
        }
    }

    Handler m_onBox;
    QTimer m_timer;
    QMessageBox *m_lastBox = nullptr;
};

class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        clearPendingQuit();
        // Download directories, the log marker and the banner cache all live
        // in the temporary directory; keep them inside the test's own.
        m_savedTmp = qgetenv("TMPDIR");
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath("tmp")));
        qputenv("TMPDIR", QFile::encodeName(m_dir.filePath("tmp")));
        qputenv("QC3_CONFIG_DIR", QFile::encodeName(m_dir.filePath("config")));
        qputenv("QC3_BANNER_HOST", "");
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath("install")));

        ASSERT_TRUE(m_server.start());
        // A client run whose version is still open: the tests play the version
        // server's part by setting the version and emitting ready().
        changeSettings(&m_config, [this](ConfigurationSettings& s) {
            s.programDir = m_dir.filePath("install");
            s.clientUpdate = 1;
            s.channel = Configuration::STABLE;
            s.clientType = "client_linux_amd64";
            s.versionNr = 5;
            s.downloadBaseUrl = m_server.baseUrl() + "/";
        });

        {
            QMutexLocker locker(&g_logMutex);
            g_logLines.clear();
        }
        m_previousHandler = qInstallMessageHandler(captureMessage);
        m_window.reset(new MainWindow(&m_config));
        m_engine = m_window->findChild<UpdateEngine *>();
        ASSERT_NE(m_engine, nullptr);
    }

    void TearDown() override
    {
        m_window.reset();
        qInstallMessageHandler(m_previousHandler);
        if (m_savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_savedTmp);
        qunsetenv("QC3_CONFIG_DIR");
        qunsetenv("QC3_BANNER_HOST");
    }

    // The product ini download never completes, so a started run stays running.
    void stallTheRun()
    {
        TestHttpServer::Response stalled;
        stalled.body = QByteArray(1000, 'x');
        stalled.stallAfterBytes = 10;
        m_server.setResponse("/5/qc3_client_linux_amd64.ini._lzma2_", stalled);
        m_server.setResponse("/5/qc3_client_linux_amd64.ini.sig", stalled);
    }

    void startRunningUpdate()
    {
        stallTheRun();
        changeSettings(&m_config, [&](ConfigurationSettings& s) { s.ready = true; });
        invoke("onStartUpdate");
        ASSERT_EQ(m_engine->state(), UpdateEngine::RUNNING);
    }

    void invoke(const char *slot) { ASSERT_TRUE(QMetaObject::invokeMethod(m_window.get(), slot)); }

    static bool logged(const QString &line)
    {
        QMutexLocker locker(&g_logMutex);
        return g_logLines.contains(line);
    }
    static int loggedCount(const QString &line)
    {
        QMutexLocker locker(&g_logMutex);
        return g_logLines.count(line);
    }

    template<typename T> T *widget(const char *name) { return m_window->findChild<T *>(name); }
    QString logText() { return widget<QTextEdit>("outputTextEdit")->toPlainText(); }

    // Runs the application's event loop, as main does, until the code under
    // test ends it; 99 if it never does.
    static int runEventLoop(const std::function<void()> &start)
    {
        QTimer::singleShot(0, start);
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(30000);
        return QApplication::exec();
    }

    // A quit() made while no application loop runs would make every later
    // event loop, a message box's too, return at once; a short exec() clears it.
    static void clearPendingQuit()
    {
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QApplication::exec();
    }

    QTemporaryDir m_dir;
    QByteArray m_savedTmp;
    TestHttpServer m_server;
    Configuration m_config;
    std::unique_ptr<MainWindow> m_window;
    UpdateEngine *m_engine = nullptr;
    QtMessageHandler m_previousHandler = nullptr;
};

TEST_F(MainWindowTest, StartsOnReadyWhenTheVersionArrivesBeforeTheTimer)
{
    stallTheRun();
    changeSettings(&m_config, [&](ConfigurationSettings& s) { s.ready = true; });
    emit m_config.ready();
    EXPECT_EQ(m_engine->state(), UpdateEngine::RUNNING);
    EXPECT_TRUE(logged("Update engine initialized"));

    // The start-up timer's later call leaves the running session alone.
    invoke("onStartUpdate");
    EXPECT_TRUE(logged("Session already active"));
    EXPECT_EQ(m_engine->state(), UpdateEngine::RUNNING);
    EXPECT_EQ(loggedCount("Update engine initialized"), 1);
}

TEST_F(MainWindowTest, TimerBeforeTheVersionWaitsForReady)
{
    stallTheRun();
    invoke("onStartUpdate");
    EXPECT_TRUE(logged("Aborting start update, configuration not yet ready"));
    EXPECT_EQ(m_engine->state(), UpdateEngine::PRE_INIT);

    changeSettings(&m_config, [&](ConfigurationSettings& s) { s.ready = true; });
    emit m_config.ready();
    EXPECT_EQ(m_engine->state(), UpdateEngine::RUNNING);
}

TEST_F(MainWindowTest, ClosingDuringARunAndAnsweringNoKeepsTheRunAndAsksAgain)
{
    startRunningUpdate();
    m_window->show();
    BoxAnswerer answerer([](QMessageBox *) { return QMessageBox::No; });

    EXPECT_FALSE(m_window->close());
    EXPECT_FALSE(m_window->close());

    EXPECT_TRUE(m_window->isVisible());
    EXPECT_EQ(m_engine->state(), UpdateEngine::RUNNING);
    const QString question = "Question: <p>Update in progress.</p><p>Are you sure you want to abort?</p>";
    EXPECT_EQ(answerer.texts, QStringList({question, question}));
}

TEST_F(MainWindowTest, ClosingDuringARunAndAnsweringYesQuitsOnceTheRunIsCancelled)
{
    startRunningUpdate();
    m_window->show();
    BoxAnswerer answerer([](QMessageBox *) { return QMessageBox::Yes; });

    bool closedAtOnce = true;
    const int exitCode = runEventLoop([&] { closedAtOnce = m_window->close(); });

    EXPECT_EQ(exitCode, 0);  // quit() ended the loop
    EXPECT_FALSE(closedAtOnce);
    EXPECT_EQ(answerer.texts.size(), 1);
    EXPECT_EQ(m_engine->state(), UpdateEngine::CANCELED);
    EXPECT_TRUE(logText().contains("User aborted update"));
    EXPECT_FALSE(logText().contains("Update cancelled"));
}

TEST_F(MainWindowTest, FailedRunShowsOneNoticeEvenWhenAnotherRunFailsMeanwhile)
{
    // Nothing on the server: the product ini download fails.
    changeSettings(&m_config, [&](ConfigurationSettings& s) { s.ready = true; });
    bool secondRunFailed = false;
    BoxAnswerer answerer([&](QMessageBox *) {
        if (!secondRunFailed) {
            // The start-up timer fires while the first notice is still open.
            QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
            secondRunFailed = QTest::qWaitFor([&] { return logText().count("Update cancelled") == 2; },
                                              20000);
            return QMessageBox::NoButton;
        }
        return QMessageBox::Ok;
    });

    emit m_config.ready();
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondRunFailed && !BoxAnswerer::openBox(); },
                                30000));

    EXPECT_EQ(answerer.texts,
              QStringList({"Update: Update cancelled. Push \"Details\" to check reasons."}));
    EXPECT_EQ(widget<QProgressBar>("totalProgressBar")->value(), 0);
    // Back at the start: a new run may begin.
    EXPECT_EQ(m_engine->state(), UpdateEngine::PRE_INIT);
    EXPECT_TRUE(m_window->close());
}

TEST_F(MainWindowTest, FatalErrorsEndTheEventLoopWithTheirCodeAfterTheBox)
{
    struct Case { const char *slot; int exitCode; };
    for (const Case &c : {Case{"onFatalConfigError", 1}, Case{"onFatalError", 2}}) {
        BoxAnswerer answerer([](QMessageBox *) { return QMessageBox::Ok; });
        const int exitCode = runEventLoop([&] {
            QMetaObject::invokeMethod(m_window.get(), c.slot, Q_ARG(QString, "It broke"));
        });
        EXPECT_EQ(exitCode, c.exitCode) << c.slot;
        EXPECT_EQ(answerer.texts, QStringList({"Error: It broke"})) << c.slot;
    }

    // A run's error is shown and logged but ends nothing.
    BoxAnswerer answerer([](QMessageBox *) { return QMessageBox::Ok; });
    QMetaObject::invokeMethod(m_window.get(), "onError", Q_ARG(QString, "A file failed"));
    EXPECT_EQ(answerer.texts, QStringList({"Error: A file failed"}));
    EXPECT_EQ(logText(), "A file failed");
}

// What a server said (an HTTP reason phrase, say) reaches the boxes and the
// details log as it is: markup is shown, never rendered or clickable.
TEST_F(MainWindowTest, ServerTextIsShownAsPlainText)
{
    const QString markup = "Bad Gateway <a href=\"http://evil.test/\">repair</a> <b>now</b>";
    {
        Qt::TextFormat format = Qt::AutoText;
        BoxAnswerer answerer([&](QMessageBox *box) {
            format = box->textFormat();
            return QMessageBox::Ok;
        });
        QMetaObject::invokeMethod(m_window.get(), "onError", Q_ARG(QString, markup));
        EXPECT_EQ(answerer.texts, QStringList({"Error: " + markup}));
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(logText(), markup);
    }

    Qt::TextFormat informativeFormat = Qt::AutoText;
    BoxAnswerer queryAnswerer([&](QMessageBox *box) {
        if (auto *label = box->findChild<QLabel *>("qt_msgbox_informativelabel"))
            informativeFormat = label->textFormat();
        return QMessageBox::Abort;
    });
    runEventLoop([&] { emit m_config.versionQueryFailed(markup); });
    EXPECT_EQ(informativeFormat, Qt::PlainText);
}

// The configuration reports that the version server gave no version; the
// window shows why and ends the program as a failed configuration.
TEST_F(MainWindowTest, VersionQueryFailureShowsTheBoxAndEndsWithTheConfigurationStatus)
{
    QString informative;
    QMessageBox::StandardButtons buttons;
    BoxAnswerer answerer([&](QMessageBox *box) {
        informative = box->informativeText();
        buttons = box->standardButtons();
        return QMessageBox::Abort;
    });
    const int exitCode = runEventLoop([&] {
        emit m_config.versionQueryFailed("http://versions.test/qc3: Connection refused");
    });
    EXPECT_EQ(exitCode, MainWindow::ConfigurationErrorExit);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(answerer.texts,
              QStringList({"Error: Failed to query latest client\nversion from update server."}));
    EXPECT_EQ(informative, "http://versions.test/qc3: Connection refused");
    EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Abort));
    EXPECT_EQ(m_engine->state(), UpdateEngine::PRE_INIT);
}

TEST_F(MainWindowTest, ProgressIsShownInThousandths)
{
    auto *bar = widget<QProgressBar>("totalProgressBar");
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 1000);
    struct Case { qreal fraction; int shown; };
    for (const Case &c : {Case{0.4567, 456}, Case{0.9999, 999}, Case{1.0, 1000}, Case{0.0, 0},
                          Case{0.25, 250}}) {
        QMetaObject::invokeMethod(m_window.get(), "onProgressUpdate", Q_ARG(qreal, c.fraction));
        EXPECT_EQ(bar->value(), c.shown) << c.fraction;
    }
    // Values outside the range leave the bar as it was.
    QMetaObject::invokeMethod(m_window.get(), "onProgressUpdate", Q_ARG(qreal, 1.5));
    EXPECT_EQ(bar->value(), 250);
}

TEST_F(MainWindowTest, HeaderNamesVersionChannelAndStep)
{
    struct Case { int channel; int clientUpdate; QString versionString; QStringList parts; };
    const QList<Case> cases = {
        {Configuration::STABLE, 1, "3.0.42",
         {"<div style=\"font-weight:bold;font-size:14px\">Update to Quillcast 3.0.42</div>",
          "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>",
          "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Quillcast client</div>"}},
        // The version text arrives unsigned: its markup is shown, not obeyed.
        {Configuration::BETA, 1, "3.1 <a href=\"http://x.example/\">beta</a><img src=x>&",
         {"<div style=\"font-weight:bold;font-size:14px\">Update to Quillcast 3.1 "
          "&lt;a href=&quot;http://x.example/&quot;&gt;beta&lt;/a&gt;&lt;img src=x&gt;&amp;</div>",
          "<div style=\"margin-top:4px\">You are currently on <strong>Beta channel</strong>.</div>",
          "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Quillcast client</div>"}},
        {Configuration::BETA, 0, "",
         {"<div style=\"margin-top:4px\">You are currently on <strong>Beta channel</strong>.</div>",
          "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"}},
        {Configuration::ALPHA, 1, "",
         {"<div style=\"margin-top:4px\">You are currently on <strong>Alpha channel</strong>.</div>",
          "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Quillcast client</div>"}},
        {7, 0, "",
         {"<div style=\"margin-top:4px\">You are currently on <strong> channel</strong>.</div>",
          "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"}},
    };
    for (const Case &c : cases) {
        changeSettings(&m_config, [&](ConfigurationSettings& s) {
            s.channel = c.channel;
            s.clientUpdate = c.clientUpdate;
            s.versionString = c.versionString;
        });
        m_window->updateStatusText();
        EXPECT_EQ(widget<QLabel>("versionLabel")->text(), c.parts.join(QString())) << c.channel;
    }
}

TEST_F(MainWindowTest, GermanCatalogueBesideTheProgramTranslatesTheWindow)
{
    // The catalogue main loads for a German system locale.
    QTranslator german;
    ASSERT_TRUE(german.load(QStringLiteral(QC3_BIN_DIR) + "/translations/update_de_DE"));
    QApplication::installTranslator(&german);
    m_window.reset(new MainWindow(&m_config));
    changeSettings(&m_config, [&](ConfigurationSettings& s) {
        s.versionString = "3.0.42";
        s.channel = Configuration::BETA;
        s.clientUpdate = 0;
    });
    m_window->updateStatusText();
    const QString header = widget<QLabel>("versionLabel")->text();
    const QString detailsText = widget<QPushButton>("detailsButton")->text();
    const QString title = m_window->windowTitle();
    const QString error = QObject::tr("Error");
    // Texts of the run that reach the details log and the error box.
    const QString refusal = InstalledVersion::refusal(41, 42);
    const QString restored = QObject::tr("Previous version restored");
    const QString keptIni = QObject::tr("The product ini is the installed release's; its "
                                        "container is not downloaded");
    const QString stopped = QObject::tr("An interrupted installation in %1 could not be completed "
                                        "or undone; the updater stops so that its record is "
                                        "kept. Run `update --verify` once the cause (for example "
                                        "a full disk or missing permissions) is fixed.");
    const QString linkRefused =
        QObject::tr("The installation's directory '%1' is a link to '%2', which another user "
                    "could change; nothing was changed")
            .arg("data", "/elsewhere");
    QApplication::removeTranslator(&german);

    EXPECT_TRUE(header.contains("Aktualisierung auf Quillcast 3.0.42")) << qPrintable(header);
    EXPECT_TRUE(header.contains("Schritt eins")) << qPrintable(header);
    EXPECT_EQ(title, "Quillcast 3 Client-Aktualisierung");
    EXPECT_EQ(error, "Fehler");
    EXPECT_EQ(detailsText, "Details");
    EXPECT_EQ(refusal, "Der Update-Server bietet Version 41 an, die älter ist als die installierte "
                       "Version 42. Es wurde nichts geändert.");
    EXPECT_EQ(restored, "Vorherige Version wiederhergestellt");
    EXPECT_EQ(keptIni, "Die Produkt-INI ist die der installierten Version; ihr Container wird "
                       "nicht heruntergeladen");
    EXPECT_TRUE(stopped.startsWith("Eine unterbrochene Installation in %1")) << qPrintable(stopped);
    EXPECT_EQ(linkRefused, "Das Verzeichnis 'data' der Installation ist ein Verweis auf "
                           "'/elsewhere', den ein anderer Benutzer ändern könnte; es wurde nichts "
                           "geändert");
}

TEST_F(MainWindowTest, SecondStartBringsTheWindowToTheFront)
{
    m_window->show();
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

    // Anything but "#" is ignored.
    QMetaObject::invokeMethod(m_window.get(), "onOtherInstanceActivate", Q_ARG(QString, "hello"));
    QTest::qWait(50);
    EXPECT_EQ(QApplication::activeWindow(), &other);

    // What a second updater process sends, through the real local socket.
    ASSERT_TRUE(SingleInstanceChecker::sendToRunningInstance("#"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == m_window.get(); }, 5000));
}

TEST_F(MainWindowTest, DetailsShowTheLogScrolledToTheEnd)
{
    m_window->show();
    auto *log = widget<QTextEdit>("outputTextEdit");
    auto *details = widget<QPushButton>("detailsButton");
    EXPECT_FALSE(log->isVisible());
    const QSize collapsed = m_window->size();
    for (int i = 0; i < 60; ++i)
        QMetaObject::invokeMethod(m_window.get(), "onAppendText", Q_ARG(QString, QString("line %1").arg(i)));
    log->verticalScrollBar()->setValue(0);

    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_TRUE(log->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return log->verticalScrollBar()->maximum() > 0
                && log->verticalScrollBar()->value() == log->verticalScrollBar()->maximum();
    }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->height() > collapsed.height(); }, 5000));

    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_FALSE(log->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->size() == collapsed; }, 5000));
}

// Lines that come in quick succession go into the log together, each on a
// line of its own and in order; none is lost or held back for long.
TEST_F(MainWindowTest, LinesInQuickSuccessionAllReachTheLog)
{
    QStringList sent;
    for (int i = 0; i < 500; ++i) {
        sent << QString("file %1").arg(i);
        QMetaObject::invokeMethod(m_window.get(), "onAppendText", Q_ARG(QString, sent.last()));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return logText() == sent.join('\n'); }, 2000))
        << logText().right(200).toStdString();
}

// Lines longer than the log is wide: the view stays at their start, however
// the lines arrive and wherever the focus is, and follows the end downwards.
TEST_F(MainWindowTest, DetailsKeepTheStartOfTheLinesInView)
{
    m_window->show();
    auto *log = widget<QTextEdit>("outputTextEdit");
    auto *details = widget<QPushButton>("detailsButton");
    QScrollBar *sideways = log->horizontalScrollBar();
    QScrollBar *downwards = log->verticalScrollBar();
    const auto append = [&](const QString &text) {
        QMetaObject::invokeMethod(m_window.get(), "onAppendText", Q_ARG(QString, text));
    };
    const QString longLine = QStringLiteral("Start %1 ") + QString(400, 'x') + QStringLiteral(" end");
    // The last line is a long one: the log's first showing brings its text
    // cursor into view.
    for (int i = 0; i <= 21; ++i)
        append(i % 3 == 0 ? longLine.arg(i) : QStringLiteral("short %1").arg(i));

    QTest::mouseClick(details, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return sideways->maximum() > 0 && downwards->value() == downwards->maximum();
    }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(sideways->value(), sideways->minimum());

    log->setFocus();
    for (int i = 22; i < 40; ++i)
        append(longLine.arg(i));
    QTest::qWait(50);
    EXPECT_EQ(sideways->value(), sideways->minimum());
    EXPECT_EQ(downwards->value(), downwards->maximum());

    // Hidden and shown again.
    QTest::mouseClick(details, Qt::LeftButton);
    QTest::mouseClick(details, Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_EQ(sideways->value(), sideways->minimum());
}

// Writes its working directory and arguments, one a line, to a report file.
void installReportingProgram(const QString &path, const QString &report)
{
    QFile script(path);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QString("#!/bin/sh\n{ pwd -P; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '%1.part'\n"
                         "mv '%1.part' '%1'\n").arg(report).toUtf8());
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

TEST_F(MainWindowTest, FinishedRunHandsOverAndCloses)
{
    struct Case { int clientUpdate; QString versionString; QString program; QStringList report;
                  bool allowDowngrade = false; bool verifyAll = false; };
    const QString tempDir = QFileInfo(m_dir.filePath("tmp")).canonicalFilePath() + "/quillcast_temp_0";
    const QString installDir = QFileInfo(m_dir.filePath("install")).canonicalFilePath();
    const QList<Case> cases = {
        {0, "3.0.5", tempDir + "/update",
         {tempDir, "--clientupdate", "client_linux_amd64", "5", "3.0.5"}},
        {0, "", tempDir + "/update", {tempDir, "--clientupdate", "client_linux_amd64", "5", "#"}},
        // A version text that Qt would take for one of its options stays behind.
        {0, "-stylesheet=/tmp/x.qss", tempDir + "/update",
         {tempDir, "--clientupdate", "client_linux_amd64", "5", "#"}},
        // A person's --allow-downgrade holds for the second step too.
        {0, "", tempDir + "/update",
         {tempDir, "--clientupdate", "client_linux_amd64", "5", "#", "--allow-downgrade"}, true},
        // So does --verify: the client's files are read in the second step.
        {0, "", tempDir + "/update",
         {tempDir, "--clientupdate", "client_linux_amd64", "5", "#", "--verify"}, false, true},
        {1, "3.0.5", installDir + "/qc3client_runscript.sh", {installDir}},
    };
    ASSERT_TRUE(QDir().mkpath(tempDir));
    for (const Case &c : cases) {
        const QString report = m_dir.filePath("report");
        QFile::remove(report);
        installReportingProgram(c.program, report);
        changeSettings(&m_config, [&](ConfigurationSettings& s) {
            s.clientUpdate = c.clientUpdate;
            s.versionString = c.versionString;
            s.allowDowngrade = c.allowDowngrade;
            s.verifyAll = c.verifyAll;
            s.tempDir = tempDir;
            s.installDir = installDir;
        });
        m_window.reset(new MainWindow(&m_config));
        m_window->show();

        invoke("onUpdateFinished");
        // A start timer arriving now does not begin another run.
        changeSettings(&m_config, [&](ConfigurationSettings& s) { s.ready = true; });
        invoke("onStartUpdate");
        EXPECT_EQ(m_window->findChild<UpdateEngine *>()->state(), UpdateEngine::PRE_INIT);

        EXPECT_TRUE(QTest::qWaitFor([&] { return !m_window->isVisible(); }, 10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(report); }, 20000));
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        lines.removeLast();
        EXPECT_EQ(lines, c.report) << c.clientUpdate;
        QFile::remove(c.program);
    }
}

// The new updater cannot be started: the run is not complete, so the window
// says why in a box and in its log, and the program ends as a failed run
// instead of closing as if the hand-over had worked.
TEST_F(MainWindowTest, FailedHandOverIsShownAndEndsWithTheEngineStatus)
{
    const QString tempDir = QFileInfo(m_dir.filePath("tmp")).canonicalFilePath() + "/quillcast_temp_0";
    const QString program = tempDir + "/update";
    struct Case { const char *name; std::function<void()> prepare; QString reason; };
    const Case cases[] = {
        {"missing", [] {}, program + " does not exist"},
        // Refused by exec, for root too: no execute permission at all.
        {"not executable",
         [&] {
             QFile file(program);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("#!/bin/sh\nexit 0\n");
             file.close();
             ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
         },
         program + ": Permission denied"},
    };
    ASSERT_TRUE(QDir().mkpath(tempDir));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(program);
        c.prepare();
        changeSettings(&m_config, [&](ConfigurationSettings& s) {
            s.clientUpdate = 0;
            s.tempDir = tempDir;
        });
        m_window.reset(new MainWindow(&m_config));
        m_window->show();

        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        BoxAnswerer answerer([&](QMessageBox *box) {
            shown = box->text();
            format = box->textFormat();
            return QMessageBox::Ok;
        });
        const int exitCode = runEventLoop([&] { invoke("onUpdateFinished"); });

        EXPECT_EQ(exitCode, MainWindow::EngineErrorExit);
        EXPECT_EQ(exitCode, 2);
        const QString expected = "The new updater could not be started: " + c.reason;
        EXPECT_TRUE(shown.startsWith(expected)) << shown.toStdString();
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_TRUE(logText().contains(expected)) << logText().toStdString();
        EXPECT_TRUE(m_window->isVisible());
    }
}

TEST_F(MainWindowTest, ClosingAfterAClientRunDeletesTheCachedBanner)
{
    for (int clientUpdate : {0, 1}) {
        QFile image(BannerCache::imagePath());
        ASSERT_TRUE(image.open(QIODevice::WriteOnly));
        image.write("image");
        image.close();
        QFile url(BannerCache::clickUrlPath());
        ASSERT_TRUE(url.open(QIODevice::WriteOnly));
        url.write("https%3A%2F%2Fexample.org");
        url.close();

        changeSettings(&m_config, [&](ConfigurationSettings& s) { s.clientUpdate = clientUpdate; });
        m_window->show();
        EXPECT_TRUE(m_window->close());
        // The new updater after an updater run shows the banner again.
        EXPECT_EQ(QFileInfo::exists(BannerCache::imagePath()), clientUpdate == 0) << clientUpdate;
        EXPECT_EQ(QFileInfo::exists(BannerCache::clickUrlPath()), clientUpdate == 0) << clientUpdate;
    }
}

} // namespace
