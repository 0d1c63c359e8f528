/*
 * Passes progress to a delegate that may be null: Start resets what was last shown and sends the
 * first value and text, SetValue scales later values by the maximum, and Stop sends the end marks.
 * The text setters and IsCancelled also run the event pump, which keeps the time of its last run
 * in fLastPumpTick.
 */
#include "UProgressMacNG.h"

#include "UPlatformThreads.h"
#include "USystemHelpers.h"
#include "UUserInterface.h"

namespace {
constexpr uint64_t kPumpIntervalTicks = 20;

// Sixtieths of a second.
uint64_t GetTicks()
{
    // Multiplied before dividing, to keep the fractions of a second: 250 ms give 15 ticks.
    return GetMilliseconds() * 60 / 1000;
}
}   // namespace

CProgressDelegate::~CProgressDelegate() = default;

CProgressMacNG::CProgressMacNG(CProgressDelegate* delegate)
    : fDelegate(delegate), fLastPumpTick(GetTicks())
{
}

void CProgressMacNG::SetValue(int32_t value)
{
    if (value == fShownValue || !fDelegate)
        return;
    fDelegate->SetProgressValue(fShownMaximum > 0 ? double(value) / fShownMaximum : 0.0);
    fShownValue = value;
}

void CProgressMacNG::Start(int32_t maximum, const char* text, bool flag1, bool flag2)
{
    CProgress::Start(maximum, text, flag1, flag2);
    fShownMaximum = maximum;
    // -1 stands for no value sent yet, so that the SetValue(0) below gets past its equality test.
    fShownValue = -1;
    fStartFlag = flag2;
    if (!fDelegate)
        return;
    fIndeterminate = maximum == 0;
    fDelegate->SetProgressIndeterminate(maximum == 0);
    fDelegate->SetProgressCancelled(false);
    SetValue(0);
    SetDetailText(text);
    if (!GetCancelMessage().empty())
        fDelegate->SetCancelMessage(GetCancelMessage());
}

void CProgressMacNG::Stop()
{
    if (fDelegate) {
        fDelegate->SetProgressValue(-1.0);
        fIndeterminate = false;
        SetCaptureProgress(0, 0, 0);
    }
    CProgress::Stop();
}

bool CProgressMacNG::IsCancelled()
{
    // Asked before the pump, so a click handled by the pump below shows up in the next call at the
    // earliest.
    const bool cancelled = fDelegate && IsCancelEnabled() && fDelegate->ProgressCancelled();
    PumpEvents(false);
    return cancelled;
}

void CProgressMacNG::SetText(const char* text)
{
    if (fDelegate)
        fDelegate->SetProgressMessage(text ? text : "");
    PumpEvents(true);
}

void CProgressMacNG::SetDetailText(const char* text)
{
    if (fDelegate)
        fDelegate->SetProgressText(text ? text : "");
    PumpEvents(true);
}

void CProgressMacNG::EnableCancel(bool enable)
{
    CProgress::EnableCancel(enable);
    if (fDelegate)
        fDelegate->SetProgressEnableCancel(enable);
}

void CProgressMacNG::SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds)
{
    if (fDelegate)
        fDelegate->SetCaptureProgress(value, total, remainingSeconds);
}

void CProgressMacNG::PumpEvents(bool forced)
{
    const uint64_t now = GetTicks();
    // A gap of 20 ticks still returns here; 21 pumps.
    if (!forced && now - fLastPumpTick <= kPumpIntervalTicks)
        return;
    fLastPumpTick = now;
    if (!IsMainThread() || !gUserInterface)
        return;
    gUserInterface->PumpEvents(GetPassCancelClicks());
}
