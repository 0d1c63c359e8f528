/*
 * Alerts end in ShowAlertOnMainThread, which blocks in a nested event loop until the box closes
 * and answers with the index of the clicked button in the caller's list. ShowAlert only chooses
 * the way there: a direct call on the thread that owns fMainThread, a blocking queued call from
 * elsewhere. Confirm is an alert with two fixed buttons. The flag behind IsFullScreen lifts a box
 * above the shield even when the caller did not ask for it.
 */
#include "UUserInterfaceQt.h"

#include "UDesktopServices.h"
#include "UPlatformStrings.h"
#include "UViews.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <atomic>

CUserInterfaceQt::CUserInterfaceQt() : CUserInterfaceQt(nullptr)
{
}

// A null notifier is replaced here, so PostNotification can use fNotifier without a check.
CUserInterfaceQt::CUserInterfaceQt(std::unique_ptr<CNotifier> notifier)
    : fNotifier(notifier ? std::move(notifier) : std::make_unique<CNotifierLinux>())
{
}

// Defined here because deleting fNotifier needs the complete CNotifier, which the header only
// declares.
CUserInterfaceQt::~CUserInterfaceQt() = default;

int32_t CUserInterfaceQt::ShowAlert(const sAlert& alert)
{
    // A blocking queued call to the thread's own loop would deadlock, so the main thread calls
    // directly.
    if (QThread::currentThread() == fMainThread.thread())
        return ShowAlertOnMainThread(alert);
    // The blocking call already orders the main thread's work before this thread goes on; the
    // answer is atomic as well so that the order is one a race detector sees, Qt's own
    // synchronisation being invisible to it.
    std::atomic<int32_t> answer{0};
    // Capturing references to locals works because this thread waits until the lambda has
    // finished. The main thread must be running its event loop, or the wait does not end.
    QMetaObject::invokeMethod(
        &fMainThread, [this, &alert, &answer] { answer.store(ShowAlertOnMainThread(alert)); },
        Qt::BlockingQueuedConnection);
    return answer.load();
}

int32_t CUserInterfaceQt::ShowAlertOnMainThread(const sAlert& given)
{
    sAlert alert = given;
    alert.fAboveFullScreen = alert.fAboveFullScreen || IsFullScreen();
    QMessageBox box(fWindow);
    box.setObjectName("alert");
    box.setIcon(alert.fStyle == sAlert::kCritical        ? QMessageBox::Critical
                : alert.fStyle == sAlert::kInformational ? QMessageBox::Information
                                                         : QMessageBox::Warning);
    box.setText(NSStringFromString(alert.fMessage));
    box.setInformativeText(NSStringFromString(alert.fInformation));
    box.setTextFormat(Qt::PlainText);
    if (fWindow)
        box.setWindowModality(Qt::WindowModal);
    std::vector<QAbstractButton*> buttons;
    // An empty list becomes a single "OK", so buttons[0] exists below.
    const std::vector<std::string> captions = alert.fButtons.empty() ? std::vector<std::string>{"OK"} : alert.fButtons;
    for (size_t i = 0; i < captions.size(); ++i) {
        QPushButton* button = box.addButton(NSStringFromString(captions[i]),
                                            i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        button->setObjectName(QString("button%1").arg(i));
        buttons.push_back(button);
    }
    box.setDefaultButton(static_cast<QPushButton*>(buttons[0]));
    box.setProperty("aboveFullScreen", alert.fAboveFullScreen);
    // Set before exec() shows the box, since changing window flags hides a window already on
    // screen.
    if (alert.fAboveFullScreen)
        SetWindowLevel(&box, kShieldingWindowLevel + 1);
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return int32_t(i);
    return 0;
}

bool CUserInterfaceQt::Confirm(const std::string& question)
{
    sAlert alert;
    alert.fMessage = question;
    alert.fButtons = {"OK", "Cancel"};
    // "OK" has index 0 and "Cancel" 1. Cancel is the only button with the reject role, so Escape
    // counts as Cancel.
    return ShowAlert(alert) == 0;
}

void CUserInterfaceQt::PostNotification(const std::string& title, const std::string& subtitle,
                                        const std::string& text)
{
    fNotifier->Notify(title, subtitle, text);
}

void CUserInterfaceQt::RequestTerminate()
{
    // Queued, so the caller returns before the quit runs, and other threads may call this too.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool CUserInterfaceQt::IsFullScreen() const
{
    return FullScreenManager::fullScreenMode();
}

void CUserInterfaceQt::PumpEvents(bool passCancelClicks)
{
    // With false, clicks and keys stay queued for a later pass and are not lost. With true, their
    // handlers can run inside the caller's work.
    QCoreApplication::processEvents(passCancelClicks ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents, 50);
}
