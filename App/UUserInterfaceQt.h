#pragma once
// The user-interface service of the window: alerts and questions as window-modal message boxes
// on the main thread (asked from another thread, the asking thread waits for the answer),
// notifications through the desktop's notification service, the request to quit queued on the
// main loop, and event handling for a moment during long work.
#include "UUserInterface.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

class CNotifier;

class CUserInterfaceQt : public CUserInterface {
public:
    // Made on the main thread, after the application object. Notifications go to `notifier`
    // (the desktop's notification service when none is given).
    CUserInterfaceQt();
    explicit CUserInterfaceQt(std::unique_ptr<CNotifier> notifier);
    ~CUserInterfaceQt() override;

    // The window the alerts belong to.
    void SetWindow(QWidget* window) { fWindow = window; }

    bool Confirm(const std::string& question) override;
    int32_t ShowAlert(const sAlert& alert) override;
    void PostNotification(const std::string& title, const std::string& subtitle, const std::string& text) override;
    void RequestTerminate() override;
    bool IsFullScreen() const override;
    void PumpEvents(bool passCancelClicks) override;

private:
    int32_t ShowAlertOnMainThread(const sAlert& alert);
    QObject fMainThread;            // lives on the main thread: alerts are asked through it
    QPointer<QWidget> fWindow;
    std::unique_ptr<CNotifier> fNotifier;
};
