#pragma once
// The engine's door to the user: alerts and questions that need an answer, notifications, the
// request to end the application, and the event handling that keeps the interface alive while
// the main thread works. The front end implements it with its toolkit; tools and tests install a
// headless implementation with scripted answers.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A modal alert panel: its style, the message, an informative text shown as it is (percent
// signs included), and the button captions, the default button first.
struct sAlert {
    static constexpr int32_t kWarning = 0;
    static constexpr int32_t kInformational = 1;
    static constexpr int32_t kCritical = 2;

    int32_t fStyle = kWarning;
    std::string fMessage;
    std::string fInformation;
    std::vector<std::string> fButtons;
    // The application shows a full-screen window: the panel must show above it.
    bool fAboveFullScreen = false;
};

class CUserInterface {
public:
    CUserInterface() = default;
    CUserInterface(const CUserInterface&) = delete;
    CUserInterface& operator=(const CUserInterface&) = delete;
    virtual ~CUserInterface();

    // Asks a yes/no question and waits for the answer; true when the user accepts. Main thread.
    virtual bool Confirm(const std::string& question) = 0;
    // Shows the panel and waits until a button is pressed; answers the button's index in
    // fButtons (0 for the default button). Main thread.
    virtual int32_t ShowAlert(const sAlert& alert) = 0;
    // Hands a notification to the desktop's notification service; nothing happens where there is
    // none.
    virtual void PostNotification(const std::string& title, const std::string& subtitle, const std::string& text);
    // Asks the application to end once the current event has been handled.
    virtual void RequestTerminate() = 0;
    // Whether the application shows a window that covers the whole screen.
    virtual bool IsFullScreen() const;
    // Handles the events that are waiting, for a moment at most, so that the interface stays
    // responsive during long work on the main thread. With `passCancelClicks`, clicks on a
    // progress view's cancel button reach the button. Main thread.
    virtual void PumpEvents(bool passCancelClicks) = 0;

    // While held, the notifications the engine posts through the message factory are dropped:
    // a run of many exports announces itself once, at its end, through PostNotification.
    void SetNotificationsHeld(bool held) { fNotificationsHeld = held; }
    bool AreNotificationsHeld() const { return fNotificationsHeld; }

private:
    std::atomic<bool> fNotificationsHeld{false};
};

// The user-interface service, set by the platform at start-up; null when there is none.
extern CUserInterface* gUserInterface;
