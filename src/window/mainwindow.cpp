#include "mainwindow.h"

#include "bannercache.h"
#include "bannerdisplay.h"
#include "commandlineguard.h"
#include "configuration.h"
#include "processtools.h"
#include "releaseformat.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QStringList>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

namespace {

const char MakerWebSite[] = "https://www.quillcast.example/";
// Lines that come within this many milliseconds of the last edit of the
// details log wait for the next one.
const int LogBatchMs = 100;

} // namespace

MainWindow::MainWindow(Configuration *config, QWidget *parent)
    : QWidget(parent)
    , m_config(config)
    , m_engine(new UpdateEngine(config, this))
{
    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    ui.setupUi(this);

    // Queued: the log's visibility follows the button's toggled() first.
    connect(ui.detailsButton, &QAbstractButton::clicked, this, &MainWindow::onDetailsPressed,
            Qt::QueuedConnection);
    ui.quillcastLabel->setUrl(QString::fromLatin1(MakerWebSite));
    ui.outputTextEdit->hide();
    m_logTimer = new QTimer(this);
    m_logTimer->setSingleShot(true);
    connect(m_logTimer, &QTimer::timeout, this, &MainWindow::flushLog);

    SingleInstanceChecker *instanceChecker = new SingleInstanceChecker(this);
    connect(instanceChecker, &SingleInstanceChecker::otherInstanceActivate,
            this, &MainWindow::onOtherInstanceActivate);

    connect(m_config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
    connect(m_config, &Configuration::versionQueryFailed, this, &MainWindow::onVersionQueryFailed);
    connect(m_config, &Configuration::ready, this, &MainWindow::onStartUpdate);

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::updateStatusText()
{
    QString text;
    if (!m_config->versionString().isEmpty()) {
        // The version text comes unsigned from the version server or the
        // command line: shown as text, never as markup of its own.
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">")
                + tr("Update to Quillcast %1").arg(m_config->versionString().toHtmlEscaped())
                + QStringLiteral("</div>");
    }

    QString channelName;
    switch (m_config->channel()) {
    case Configuration::STABLE: channelName = tr("Stable"); break;
    case Configuration::BETA: channelName = tr("Beta"); break;
    case Configuration::ALPHA: channelName = tr("Alpha"); break;
    default: break;
    }
    text += QStringLiteral("<div style=\"margin-top:4px\">")
            + tr("You are currently on <strong>%1 channel</strong>.").arg(channelName)
            + QStringLiteral("</div>");

    text += QStringLiteral("<div style=\"margin-top:4px;font-style:italic\">")
            + (m_config->clientUpdate() != 0 ? tr("Step two: Updating Quillcast client")
                                             : tr("Step one: Updating updater"))
            + QStringLiteral("</div>");

    ui.versionLabel->setText(text);
}

void MainWindow::showCritical(const QString &title, const QString &text)
{
    flushLog();
    // The texts carry what servers said (reason phrases, names) and paths:
    // shown as they are, never as markup with links to click.
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    showCritical(QObject::tr("Error"), errorMessage);
    QCoreApplication::exit(ConfigurationErrorExit);
}

void MainWindow::onVersionQueryFailed(QString reason)
{
    QMessageBox box(QMessageBox::Critical, QObject::tr("Error"),
                    QObject::tr("Failed to query latest client\nversion from update server."),
                    QMessageBox::Abort, this);
    box.setInformativeText(reason);
    // The reason holds the server's words: plain text, like every box here.
    if (auto *informative = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box.exec();
    // Without a version there is nothing to update: a failed run.
    QCoreApplication::exit(ConfigurationErrorExit);
}

void MainWindow::onFatalError(QString errorMessage)
{
    showCritical(QObject::tr("Error"), errorMessage);
    QCoreApplication::exit(EngineErrorExit);
}

void MainWindow::onError(QString errorMessage)
{
    onAppendText(errorMessage);
    showCritical(QObject::tr("Error"), errorMessage);
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (m_painted)
        return;
    m_painted = true;
    // Queued: the frame being painted reaches the screen first.
    QTimer::singleShot(0, this, &MainWindow::onShown);
}

void MainWindow::onShown()
{
    if (m_shown)
        return;
    m_shown = true;
    qDebug() << "Window shown";
    m_config->startVersionQuery();
    m_engine->setUpNetwork();
    m_engine->getBanner();
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate";
    if (m_finishing)
        return;
    onShown();
    if (m_engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_config->isReady()) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (m_engine->initialize()) {
        qDebug() << "Update engine initialized";
        m_engine->startUpdate();
    }
}

QString MainWindow::versionTextArgument() const
{
    // The text came from the version answer, which nobody signed: it must not
    // reach the new updater as one of Qt's options.
    const QString text = m_config->versionString();
    if (text.isEmpty())
        return QStringLiteral("#");
    if (CommandLineGuard::isSafeVersionText(text))
        return text;
    qWarning() << "Not passing the version text" << text << "to the new updater";
    return QStringLiteral("#");
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    QStringList arguments{
        QStringLiteral("--clientupdate"),
        clientTypeName(true),
        QString::number(m_config->versionNr()),
        versionTextArgument(),
    };
    // The person's choices hold for both steps of the run.
    if (m_config->allowDowngrade())
        arguments << Configuration::AllowDowngradeOption;
    if (m_config->verifyAll())
        arguments << Configuration::VerifyOption;
    QString reason;
    if (ProcessTools::startClientUpdater(m_config->tempDir(), arguments, &reason)) {
        close();
        return;
    }
    // Closing now would end the run silently, with the client not updated.
    const QString text = tr("The new updater could not be started: %1. If the temporary "
                            "directory does not allow programs to run (noexec), set TMPDIR to "
                            "one that does and start the update again.")
                                 .arg(reason);
    onAppendText(text);
    onFatalError(text);
}

void MainWindow::onStartQC3Client()
{
    if (m_config->clientUpdate() != 1)
        return;
    ProcessTools::startQc3Client(m_config->installDir());
    close();
}

void MainWindow::onAppendText(QString text)
{
    m_pendingLog << text;
    if (m_logTimer->isActive())
        return;
    const qint64 since = m_logFlushed.isValid() ? m_logFlushed.elapsed() : LogBatchMs;
    if (since >= LogBatchMs) {
        flushLog();
        return;
    }
    m_logTimer->start(int(LogBatchMs - since));
}

void MainWindow::flushLog()
{
    m_logTimer->stop();
    if (m_pendingLog.isEmpty())
        return;
    const QString text = m_pendingLog.join(QLatin1Char('\n'));
    m_pendingLog.clear();
    m_logFlushed.restart();
    QTextEdit *log = ui.outputTextEdit;
    QScrollBar *vertical = log->verticalScrollBar();
    const bool atBottom = vertical->value() >= vertical->maximum();
    const int kept = vertical->value();
    // As plain text: append() would take a line that looks like markup (a
    // server's reason phrase, say) for rich text and render its links. Each
    // line break becomes a new block, as a line of its own would.
    QTextCursor end(log->document());
    end.movePosition(QTextCursor::End);
    if (!log->document()->isEmpty())
        end.insertBlock();
    end.insertText(text);
    // The text cursor stays at the start of the text, which keeps every
    // line's first letters in view when the log is first shown; the view
    // follows new lines only when it was at the bottom.
    if (log->textCursor().position() != 0)
        log->setTextCursor(QTextCursor(log->document()));
    vertical->setValue(atBottom ? vertical->maximum() : kept);
    log->horizontalScrollBar()->setValue(log->horizontalScrollBar()->minimum());
}

void MainWindow::onProgressUpdate(qreal doneFrac)
{
    ui.totalProgressBar->setValue(int(doneFrac * 1000));
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    flushLog();
    m_finishing = true;
    // A moment for the user to see the finished bar before the window goes.
    if (m_config->clientUpdate() != 0)
        QTimer::singleShot(1000, this, &MainWindow::onStartQC3Client);
    else
        QTimer::singleShot(1000, this, &MainWindow::onStartNewUpdater);
}

void MainWindow::onUpdateCanceled()
{
    flushLog();
    if (m_abortRequested) {
        QCoreApplication::quit();
        return;
    }
    m_finishing = false;
    m_engine->resetCanceled();
    onAppendText(tr("Update cancelled"));
    ui.totalProgressBar->setValue(0);

    // The box runs its own event loop; a further cancellation arriving
    // meanwhile must not stack a second box on top.
    static bool noticeOpen = false;
    if (noticeOpen)
        return;
    noticeOpen = true;
    QMessageBox::critical(this, tr("Update"),
                          tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    noticeOpen = false;
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    if (message != QLatin1String("#"))
        return;
    qDebug() << "Another start of the updater, bringing the window to the front";
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    BannerDisplay::show(ui.banner, bannerImage, clickUrl);
}

void MainWindow::onDetailsPressed()
{
    flushLog();
    if (!ui.outputTextEdit->isVisible())
        return;
    QScrollBar *scrollBar = ui.outputTextEdit->verticalScrollBar();
    scrollBar->setValue(scrollBar->maximum());
    QScrollBar *sideways = ui.outputTextEdit->horizontalScrollBar();
    sideways->setValue(sideways->minimum());
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_engine->isSessionActive()) {
        event->ignore();
        if (m_abortRequested)
            return;
        const QMessageBox::StandardButton answer = QMessageBox::question(
                this, tr("Question"),
                tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::Yes) {
            m_abortRequested = true;
            m_engine->cancelUpdate();
        }
        return;
    }

    if (m_config->clientUpdate() == 1) {
        // After an updater run the cache stays for the new updater to show.
        qDebug() << "*** Deleting temp banner";
        BannerCache::remove();
    }
    event->accept();
}
