#pragma once
// Progress shown in the user interface: values, texts and the cancel state go to a delegate,
// the view that shows them; while the main thread works, the event handling of the user
// interface runs at most every 20 ticks (a third of a second) so that the view stays alive.
#include "UProgress.h"

#include <cstdint>
#include <string>

// The view behind a progress object. Every message is optional: a view answers the ones it
// shows and ignores the rest.
class CProgressDelegate {
public:
    virtual ~CProgressDelegate();

    // 0 to 1, or -1 when the progress stops.
    virtual void SetProgressValue(double value) {}
    virtual void SetProgressIndeterminate(bool indeterminate) {}
    virtual void SetProgressCancelled(bool cancelled) {}
    virtual void SetCancelMessage(const std::string& message) {}
    virtual void SetProgressText(const std::string& text) {}
    virtual void SetProgressMessage(const std::string& message) {}
    // Whether the user pressed the view's cancel button.
    virtual bool ProgressCancelled() { return false; }
    virtual void SetProgressEnableCancel(bool enable) {}
    virtual void SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds) {}
};

class CProgressMacNG : public CProgress {
public:
    // The delegate is not owned and may be null.
    explicit CProgressMacNG(CProgressDelegate* delegate);

    // Sends a value only when it differs from the one shown.
    void SetValue(int32_t value) override;
    // A maximum of 0 makes the view indeterminate.
    void Start(int32_t maximum, const char* text, bool flag1, bool flag2) override;
    void Stop() override;
    // Asks the view while cancelling is enabled, then lets the user interface handle events.
    bool IsCancelled() override;
    void SetText(const char* text) override;
    void SetDetailText(const char* text) override;
    void EnableCancel(bool enable) override;
    void SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds) override;

    bool IsIndeterminate() const { return fIndeterminate; }
    bool GetStartFlag() const { return fStartFlag; }

private:
    // Unless forced, at most once every 20 ticks; only on the main thread.
    void PumpEvents(bool forced);

    CProgressDelegate* fDelegate;
    bool fStartFlag = false;
    uint64_t fLastPumpTick;
    int32_t fShownValue = -1;
    int32_t fShownMaximum = 1000;
    bool fIndeterminate = false;
};
