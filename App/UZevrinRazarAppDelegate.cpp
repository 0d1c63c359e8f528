#include "UZevrinRazarAppDelegate.h"

#include "UCaptureFlowMacNG.h"
#include "UDebugManager.h"
#include "UDebugPrint.h"
#include "UFileSystemController.h"
#include "UImportExportController.h"
#include "UNotificationsController.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "URunLoopTimersQt.h"
#include "UTaskManager.h"
#include "UViews.h"
#include "UXdgFolders.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

QString BundleName()
{
    return QStringLiteral(ZR_APPLICATION_NAME);
}

QString BundleShortVersion()
{
    return QStringLiteral(ZR_APPLICATION_VERSION);
}

QString BundleGetInfoString()
{
    return BundleName() + " " + BundleShortVersion();
}

ZevrinRazarAppDelegate::ZevrinRazarAppDelegate()
{
    // The support folder before the stream factory; a failure shows later, where it matters.
    std::error_code ignored;
    fs::create_directories(XdgFolders::ApplicationSupport(), ignored);
    // This instance runs: the card agent tests the lock before it starts another one.
    fApplicationLock.Acquire();
    // The main loop's timers, on which the task manager's delayed actions run.
    if (!gRunLoopTimers) {
        fRunLoopTimers = std::make_unique<CRunLoopTimersQt>();
        gRunLoopTimers = fRunLoopTimers.get();
    }
    // The stream factory, the catalogue, the log ("Launching"), "AllowLowQuality" and the
    // preferences, which the engine's start reads first.
    StartFoundation();
    fNotificationsController = std::make_unique<NotificationsController>();
}

ZevrinRazarAppDelegate::~ZevrinRazarAppDelegate()
{
    if (gRunLoopTimers == fRunLoopTimers.get())
        gRunLoopTimers = nullptr;
}

void ZevrinRazarAppDelegate::awakeFromNib()
{
    fLabelColor = QColor::fromRgbF(0.88f, 0.88f, 0.88f, 1.0f);
    initCrossPlatform();

    if (window) {
        // The background artwork at the window's size, the window centred on its screen.
        fBackgroundImage.load(QString::fromStdString(XdgFolders::Resources()) + "/Images/ZevrinRazarBackGround.png");
        if (!fBackgroundImage.isNull())
            fBackgroundImage = fBackgroundImage.scaled(window->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPalette palette = window->palette();
        palette.setBrush(QPalette::Window, QBrush(fBackgroundImage));
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        if (QScreen* screen = window->screen()) {
            QRect frame = window->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }

    if (helpText) {
        QFile file(QString::fromStdString(XdgFolders::Resources()) + "/English.lproj/info.html");
        if (file.open(QIODevice::ReadOnly))
            helpText->setHtml(QString::fromUtf8(file.readAll()));
        QTextDocument* document = helpText->document();
        // The whole text 4 points larger, each run keeping its own size; then the first "FAQ"
        // another 4 points larger.
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                QTextCharFormat format = fragment.charFormat();
                const qreal size = format.font().pointSizeF() > 0 ? format.font().pointSizeF()
                                                                  : document->defaultFont().pointSizeF();
                QTextCursor run(document);
                run.setPosition(fragment.position());
                run.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                QTextCharFormat larger;
                larger.setFontPointSize(size + 4);
                run.mergeCharFormat(larger);
            }
        QTextCursor faq = document->find("FAQ");
        if (!faq.isNull()) {
            QTextCharFormat larger;
            larger.setFontPointSize(faq.charFormat().fontPointSize() + 4);
            faq.mergeCharFormat(larger);
        }
        QTextCursor start(document);
        start.movePosition(QTextCursor::Start);
        start.insertText(QString("\n%1\n").arg(BundleGetInfoString()));
    }

    fVersionInfo = QString("V %1").arg(BundleShortVersion());
    if (aboutItem)
        aboutItem->setVisible(false);
    if (aboutSeparatorItem)
        aboutSeparatorItem->setVisible(false);
}

void ZevrinRazarAppDelegate::initCrossPlatform()
{
    // The preferences came with the foundation; the rest of the engine in its order.
    fEngine = StartEngine(importExportController, this, &ZevrinRazarAppDelegate::TaskFinishedCallback, this);
}

void ZevrinRazarAppDelegate::applicationDidFinishLaunching()
{
    if (window)
        window->installEventFilter(this);
    fPollTimer = new QTimer(this);
    fPollTimer->setInterval(300);
    connect(fPollTimer, &QTimer::timeout, this, [this] { pollStuff(fPollTimer); });
    fPollTimer->start();
    if (importExportController) {
        importExportController->setCaptureFlow(fEngine.fCaptureFlow);
        // A run's first job starts at the task manager's next poll: that poll runs as soon as the
        // run has submitted it, not at the next tick.
        connect(
            importExportController, &ImportExportController::runningChanged, this,
            [this] {
                if (importExportController->fRunning)
                    taskFinished();
            },
            Qt::QueuedConnection);
    }
    if (fileSystemController) {
        fileSystemController->setMainWindow(window);
        fileSystemController->startSearchingForCFCards();
    }
    auto* notificationsTimer = new QTimer(this);
    notificationsTimer->setObjectName("notificationsTimer");
    notificationsTimer->setSingleShot(true);
    notificationsTimer->setInterval(20000);
    connect(notificationsTimer, &QTimer::timeout, this, [this] { fNotificationsController->checkNotifications(); });
    notificationsTimer->start();
}

void ZevrinRazarAppDelegate::pollStuff(QTimer*)
{
    if (fEngine.fCaptureFlow) {
        fEngine.fCaptureFlow->Poll();
        fEngine.fCaptureFlow->PollCamera();
    }
    if (importExportController)
        importExportController->keepProgressAlive();
    // A job that ends between two ticks may have had its last messages taken by this poll before
    // the posted word arrives, which then finds nothing new: the controller is told here when the
    // job it waits for has ended (done, failed or gone) and it was not yet told.
    CTaskManager* tasks = fEngine.fCaptureFlow ? fEngine.fCaptureFlow->GetTaskManager() : nullptr;
    if (importExportController && tasks) {
        const int32_t job = importExportController->waitedJob();
        if (job != 0 && !importExportController->toldOfJobEnd(job)) {
            const CTask* task = tasks->FindTask(job);
            if (!task || task->GetState() == kTaskDone || task->GetState() == kTaskFailed)
                tellControllerTaskFinished();
        }
    }
}

void ZevrinRazarAppDelegate::TaskFinishedCallback(void* delegate)
{
    QMetaObject::invokeMethod(static_cast<ZevrinRazarAppDelegate*>(delegate), "taskFinished", Qt::QueuedConnection);
}

void ZevrinRazarAppDelegate::taskFinished()
{
    CTaskManager* tasks = fEngine.fCaptureFlow ? fEngine.fCaptureFlow->GetTaskManager() : nullptr;
    if (!tasks)
        return;
    // Both always run: the flag first, then the poll.
    const bool listChanged = tasks->TakeListChanged();
    const bool consumed = tasks->Poll();
    if ((listChanged || consumed) && importExportController)
        tellControllerTaskFinished();
}

void ZevrinRazarAppDelegate::tellControllerTaskFinished()
{
    const int32_t before = importExportController->waitedJob();
    importExportController->taskFinished();
    // The job the controller submitted in answer starts at the next poll of the task manager:
    // that poll runs at once, not at the next tick, so a run of many short tasks does not wait
    // a tick between each two.
    const int32_t after = importExportController->waitedJob();
    if (after != 0 && after != before)
        QMetaObject::invokeMethod(this, "taskFinished", Qt::QueuedConnection);
}

bool ZevrinRazarAppDelegate::applicationShouldTerminate()
{
    return !fEngine.fCaptureFlow || fEngine.fCaptureFlow->CanQuit();
}

void ZevrinRazarAppDelegate::terminate()
{
    if (applicationShouldTerminate())
        QCoreApplication::quit();
}

bool ZevrinRazarAppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // The main window's close box quits the application, when it may.
    if (watched == window && event->type() == QEvent::Close) {
        if (applicationShouldTerminate()) {
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            return false;
        }
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ZevrinRazarAppDelegate::applicationWillTerminate()
{
    if (importExportController) {
        importExportController->willTerminate();
        CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
        defaults.SetValue("Export Preset", CPlistValue::UnsignedInteger(importExportController->fExportPreset));
        defaults.SetValue("Save Raw Files", CPlistValue::Boolean(importExportController->fSaveRawFiles));
        defaults.SetValue("Show Images After Export",
                          CPlistValue::Boolean(importExportController->fShowImagesAfterExport));
        defaults.SetValue("Eject Card After Export", CPlistValue::Boolean(importExportController->fEjectCardAfterExport));
        // Written now: an application that quits must not lose its options.
        defaults.Synchronize();
    }
    if (gDebugManager) {
        // The last line goes to the log file only: printed on the terminal after the window has
        // gone, a bare "Terminated" reads as the shell's report of a killed program.
        SetDebugPrintHook([](const char*) {});
        gDebugManager->Log("Terminated");
        SetDebugPrintHook(nullptr);
    }
}

namespace {

// Moves a shown top-level window, its frame included, inside the free area of its screen (the
// screen under its middle, else the primary one): a panel placed beside a control near the
// screen's edge would hang off it.
void KeepOnScreen(QWidget* panel)
{
    const QRect frame = panel->frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect free = screen->availableGeometry();
    QPoint topLeft = frame.topLeft();
    topLeft.setX(std::max(free.left(), std::min(topLeft.x(), free.right() + 1 - frame.width())));
    topLeft.setY(std::max(free.top(), std::min(topLeft.y(), free.bottom() + 1 - frame.height())));
    if (topLeft != frame.topLeft())
        panel->move(topLeft);
}

}   // namespace

void ZevrinRazarAppDelegate::showHelp(QObject*)
{
    if (!helpPanel)
        return;
    if (!fHelpPlaced) {
        fHelpPlaced = true;
        // Left edge at the window's left plus the button's, top edge level with the button's.
        const QPoint button = helpButton ? helpButton->mapToGlobal(QPoint(0, 0))
                                         : (window ? window->geometry().topLeft() : QPoint());
        helpPanel->move(button);
    }
    helpPanel->show();
    KeepOnScreen(helpPanel);
    helpPanel->raise();
    helpPanel->activateWindow();
}

void ZevrinRazarAppDelegate::showAboutWindow(QObject*)
{
    if (!fAboutPanel) {
        // Made once: a borderless panel that takes over the About window's content view.
        QWidget* content = aboutWindow ? aboutWindow->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly)
                                       : nullptr;
        if (!content)
            return;
        auto* panel = new AboutPanel(content->geometry(), window);
        content->setParent(panel);
        content->move(0, 0);
        content->show();
        fAboutPanel = panel;
    }
    const QRect windowFrame = window ? window->geometry() : QRect();
    // 22 points right of the window's left edge, its top 22 points above the window's top.
    fAboutPanel->move(windowFrame.left() + 22, windowFrame.top() - 22);
    fAboutPanel->show();
    fAboutPanel->raise();
    fAboutPanel->activateWindow();
}
