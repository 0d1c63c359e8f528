/*
 * Runs a list of aperture and shutter shifts on the camera, one shot per step, for one or more
 * rounds. StartOrPause leads through ScheduleRound and StartRound to StartStep, which shifts the
 * camera and fires through the capture callback; CaptureFinished then moves on to the next step,
 * and Finish restores the camera and either schedules another round or ends the run. When the
 * camera is not ready, a repeating timer of the flow's task manager calls the same method again
 * until it stops returning its busy or not-taken code. The sequence is also encoded and decoded
 * here for presets and preferences.
 */
#include "UCaptureSequencer.h"

#include "UCameraProxy.h"
#include "UCaptureFlow.h"
#include "UDebugManager.h"
#include "UExposureCodes.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "UPresetHandler.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UTaskManager.h"

#include <algorithm>

namespace {

// The countdown texts show whole seconds, so one report a second keeps them current.
constexpr uint32_t kTickMilliseconds = 1000;
constexpr uint32_t kRetryMilliseconds = 300;

// Capture types that take several shots: the camera is never asked at once whether it is ready
// for them; the retry path waits for it.
bool IsMultiShotType(int32_t type)
{
    return type == 1 || type == 2 || type == 7;
}

}   // namespace

// The flow has to stay valid until the destructor has run, because CancelTimers reaches the task
// manager through it.
CCaptureSequencer::CCaptureSequencer(CCaptureFlow* captureFlow)
    : fPresets(std::make_unique<CPresetHandler>(kPresetCategory)), fCaptureFlow(captureFlow)
{
}

CCaptureSequencer::~CCaptureSequencer()
{
    // The timers carry this object as their bare pointer; one left behind would call into freed
    // memory.
    CancelTimers();
}

void CCaptureSequencer::SetStatusCallback(tSequenceStatusProc callback, void* data)
{
    fStatusCallback = callback;
    fStatusData = data;
}

void CCaptureSequencer::SetCaptureCallback(tSequenceCaptureProc callback, void* data)
{
    fCaptureCallback = callback;
    fCaptureData = data;
}

uint64_t CCaptureSequencer::Now() const
{
    return GetUpTimeMilliseconds();
}

// Asked for anew at each use and not stored, so callers must expect null at any time, even in the
// middle of a run.
CCameraProxy* CCaptureSequencer::GetProxy() const
{
    return fCaptureFlow ? fCaptureFlow->GetCameraProxy() : nullptr;
}

CTaskManager* CCaptureSequencer::GetTaskManager() const
{
    return fCaptureFlow ? fCaptureFlow->GetTaskManager() : nullptr;
}

// ---- Editing ----

sCaptureStep CCaptureSequencer::GetStep(int64_t index) const
{
    return index >= 0 && uint64_t(index) < fSteps.size() ? fSteps[size_t(index)] : sCaptureStep{};
}

void CCaptureSequencer::InsertStep(const sCaptureStep& step, int64_t index)
{
    // Appending takes -1. Any other index must name an existing step: with three steps, 0 to 2
    // insert before that step and 3 inserts nothing.
    if (index == -1)
        fSteps.push_back(step);
    else if (index >= 0 && uint64_t(index) < fSteps.size())
        fSteps.insert(fSteps.begin() + index, step);
    SequenceChanged();
}

void CCaptureSequencer::SetStep(int64_t index, const sCaptureStep& step)
{
    if (index >= 0 && uint64_t(index) < fSteps.size())
        fSteps[size_t(index)] = step;
    SequenceChanged();
}

void CCaptureSequencer::RemoveStep(int64_t index)
{
    if (index >= 0 && uint64_t(index) < fSteps.size())
        fSteps.erase(fSteps.begin() + index);
    SequenceChanged();
}

void CCaptureSequencer::SetPreDelay(uint32_t seconds)
{
    fPreDelay = seconds;
    SequenceChanged();
}

void CCaptureSequencer::SetRepeatCount(int32_t count)
{
    // At least one round, because StartOrPause counts the remaining rounds as this number less
    // one.
    fRepeatCount = std::max(count, 1);
    SequenceChanged();
}

void CCaptureSequencer::SetRepeatInterval(uint32_t seconds)
{
    fRepeatInterval = seconds;
    SequenceChanged();
}

// A change while a sequence waits or runs stays made: the run takes the new steps from its next
// step on. An ended sequence returns to idle.
void CCaptureSequencer::SequenceChanged()
{
    if (fState == kIdle)
        return;
    if (fState == kCancelled || fState == kFailed || fState == kDone) {
        fState = kIdle;
        ReportStatus();
        return;
    }
    DebugLog("Sequence changed during execution");
}

// ---- Persistence ----

void CCaptureSequencer::Encode(CKeyCoder& coder) const
{
    coder.PutString("Name", fName);
    coder.PutInt("PreDelay", int32_t(fPreDelay));
    coder.PutInt("RepeatCount", fRepeatCount);
    coder.PutInt("RepeatInterval", int32_t(fRepeatInterval));
    // Without a stream factory the plain values are written and the steps are left out.
    if (!gStreamFactory)
        return;
    // The first list owns the step records and the second lends them to PutCoderArray, so both
    // have to last until that call.
    std::vector<std::unique_ptr<CKeyCoder>> steps;
    std::vector<const CKeyCoder*> records;
    for (const sCaptureStep& step : fSteps) {
        std::unique_ptr<CKeyCoder> record(gStreamFactory->NewKeyCoder(nullptr, 0));
        // One record that cannot be made drops the whole list, so that a shortened sequence is not
        // stored as if it were complete.
        if (!record)
            return;
        record->PutInt("DeltaAperture", step.fDeltaAperture);
        record->PutInt("DeltaShutter", step.fDeltaShutter);
        records.push_back(record.get());
        steps.push_back(std::move(record));
    }
    coder.PutCoderArray("Steps", records);
}

void CCaptureSequencer::Decode(const CKeyCoder* coder)
{
    // A null coder leaves the sequence as it is. Otherwise the steps are replaced, not added to,
    // and null records are skipped.
    if (coder) {
        fSteps.clear();
        for (const auto& record : coder->GetCoderArray("Steps"))
            if (record)
                fSteps.push_back({record->GetInt("DeltaAperture"), record->GetInt("DeltaShutter")});
        fName = coder->GetString("Name");
        // A negative delay or interval in a record is no wait at all, not one of 49 days.
        fPreDelay = uint32_t(std::max(coder->GetInt("PreDelay"), 0));
        fRepeatCount = std::max(coder->GetInt("RepeatCount"), 1);
        fRepeatInterval = uint32_t(std::max(coder->GetInt("RepeatInterval"), 0));
    }
    SequenceChanged();
}

// The caller owns the coder, which is null without a stream factory.
CKeyCoder* CCaptureSequencer::MakeKeyCoder() const
{
    if (!gStreamFactory)
        return nullptr;
    CKeyCoder* coder = gStreamFactory->NewKeyCoder(nullptr, 0);
    if (coder)
        Encode(*coder);
    return coder;
}

void CCaptureSequencer::LoadPreset(int32_t index)
{
    // An index without content is ignored silently, while loading by name reports kErrFailed.
    if (const CKeyCoder* coder = fPresets->GetPresetContent(index))
        Decode(coder);
}

int32_t CCaptureSequencer::LoadPreset(const std::string& name)
{
    CPresetItem* item = fPresets->FindPreset(name);
    const CKeyCoder* coder = item ? item->GetContent() : nullptr;
    if (!coder)
        return kErrFailed;
    Decode(coder);
    return 0;
}

int32_t CCaptureSequencer::SavePreset(const std::string& name)
{
    // Set before encoding, so that the record carries the name it is listed under.
    fName = name;
    CKeyCoder* coder = MakeKeyCoder();
    if (!coder)
        return -1;
    const int32_t index = fPresets->AddPreset(name, coder);
    if (index < 0)
        delete coder;   // still ours when nothing was listed
    return index;
}

int32_t CCaptureSequencer::ReplacePreset(int32_t index)
{
    CKeyCoder* coder = MakeKeyCoder();
    const int32_t result = fPresets->ReplacePreset(index, coder);
    if (result == kErrInvalidArgument)
        delete coder;   // refused: the handler did not take it
    return result;
}

// ---- Running ----

bool CCaptureSequencer::CanStartCapture()
{
    // A false answer is a failure when a run is started, but only a reason to retry once it is
    // under way: StartStep and NextStep turn it into kErrCameraBusy.
    CCameraProxy* proxy = GetProxy();
    return proxy && proxy->CanCaptureType(false, proxy->fCaptureType);
}

bool CCaptureSequencer::CanFireAtOnce()
{
    // Types with several shots give false whatever the camera's state, so their shots are first
    // tried from a retry timer, 300 ms later.
    CCameraProxy* proxy = GetProxy();
    return proxy && !IsMultiShotType(proxy->fCaptureType) && proxy->IsReadyForCapture(false);
}

void CCaptureSequencer::ReportStatus()
{
    if (fStatusCallback)
        fStatusCallback(fStatusData, fCurrentStep, fRepeatsLeft, fState);
}

// One command with three effects: it resumes a paused sequence, pauses one that waits or runs, and
// starts one that is idle or has ended.
int32_t CCaptureSequencer::StartOrPause()
{
    if (fState == kPaused) {
        fState = fPausedState;
        switch (fState) {
        case kWaitingFirstRound:
        case kWaitingNextRound:
            // The start time was not moved by the pause. If it has passed meanwhile, ScheduleRound
            // starts the round at once.
            return ScheduleRound(fNextStart);
        case kRunningRound:
            return fCapturePending ? 0 : ContinueAfterCapture();
        default:
            DebugMessage("Unexpected state %ld", long(fState));
            return 0;
        }
    }
    if (fState != kIdle && fState != kCancelled && fState != kFailed && fState != kDone) {
        // A pause only stops the timers and notes the state to return to; the camera keeps the
        // shift of the current step.
        CancelTimers();
        fPausedState = fState;
        fState = kPaused;
        ReportStatus();
        return 0;
    }
    if (!CanStartCapture() || fSteps.empty())
        return kErrFailed;
    CCameraProxy* proxy = GetProxy();
    // Counts the rounds after the present one: a repeat count of 3 gives 2, and Progress then
    // shows 1/3.
    fRepeatsLeft = std::max(fRepeatCount, 1) - 1;
    fCurrentStep = 0;
    // Read once, before the first shift. Each step is computed from these two values and they are
    // what RestoreCamera sends back, so they must not be read again during the run.
    fBaseAperture = proxy->GetCameraAperture();
    fBaseShutter = proxy->GetCameraExposure();
    // From here on RestoreCamera may write to the camera; without a run, Cancel leaves its
    // settings alone.
    fRunOwnsCamera = true;
    // A setting the camera reports as no value cannot be shifted; it is left alone.
    if (fBaseAperture == 0)
        DebugLog("Capture sequence: the camera reports no aperture; the sequence leaves it alone");
    if (fBaseShutter == 0)
        DebugLog("Capture sequence: the camera reports no shutter speed; the sequence leaves it alone");
    fNextStart = 0;
    if (fPreDelay == 0)
        return ScheduleRound(0);
    fState = kWaitingFirstRound;
    // Widened before the multiplication, as a long delay in milliseconds does not fit 32 bits. A
    // delay of 10 seconds is 10000 ms from now.
    fNextStart = Now() + uint64_t(fPreDelay) * 1000;
    return ScheduleRound(fNextStart);
}

int32_t CCaptureSequencer::Cancel()
{
    // Finish turns this code into kCancelled, and other negative codes into kFailed.
    Finish(kErrNotNow);
    return 0;
}

int32_t CCaptureSequencer::CaptureFinished(int32_t result)
{
    fCapturePending = false;
    // A shot that ends after the sequence was cancelled or has failed must not set it going again.
    if (fState == kIdle || fState == kCancelled || fState == kFailed || fState == kDone)
        return 0;
    // A failed shot ends the whole run, with no further rounds.
    if (result < 0)
        return Finish(result);
    return ContinueAfterCapture();
}

int32_t CCaptureSequencer::ScheduleRound(uint64_t start)
{
    // Timers of an earlier wait go first, since their ids are about to be overwritten.
    CancelTimers();
    const uint64_t now = Now();
    // A start of 0 or one already past runs the round directly, inside this call.
    if (now >= start)
        return StartRound();
    if (CTaskManager* manager = GetTaskManager()) {
        // Two timers run during a wait: a repeating one for the countdown and a single one for the
        // start. The latter takes 32 bits of milliseconds, so a wait is cut to about 49.7 days.
        fTickTimer = manager->AddDelayedAction(kTickMilliseconds, true, TickCallback, this);
        fTimer = manager->AddDelayedAction(uint32_t(std::min<uint64_t>(start - now, UINT32_MAX)), false,
                                           StartRoundCallback, this);
    }
    return 0;
}

int32_t CCaptureSequencer::StartRound()
{
    if (fState == kPaused)
        return 0;
    fState = kRunningRound;
    fCurrentStep = 0;
    // The repeat interval is measured from here, so time spent on shots and on waiting for the
    // camera counts towards it.
    fRoundStart = Now();
    // The camera holds its start values now, either untouched or restored by Finish, so a first
    // step with shift 0 sends nothing.
    fAppliedApertureDelta = 0;
    fAppliedShutterDelta = 0;
    const int32_t result = StartStep();
    // Only the step is retried, not the round, so the round keeps its start time.
    if (result == kErrCameraBusy) {
        CancelTimers();
        RetryEvery300(StartStepRetryCallback);
    }
    return result;
}

int32_t CCaptureSequencer::StartStep()
{
    // Steps may be removed while a sequence waits or runs. A round that finds the list empty, or a
    // retried step that is no longer there, fails here.
    if (fCurrentStep >= fSteps.size()) {
        DebugLog("CCaptureSequencer::StartStep");
        return Finish(kErrFailed);
    }
    if (!CanStartCapture()) {
        DebugMessage("CCaptureSequencer::StartStep busy");
        return kErrCameraBusy;
    }
    // Reported only once the camera can take the step, so a busy camera does not cause a report
    // with every retry.
    ReportStatus();
    ApplyStep(fSteps[size_t(fCurrentStep)]);
    if (CanFireAtOnce()) {
        const int32_t result = FireCapture();
        if (result != kErrCaptureNotTaken)
            return result;
    }
    // The returned code says that no shot has been taken yet, not that the run has failed: the
    // timer started here keeps trying to fire. The step's shift is already applied and is not sent
    // again.
    CancelTimers();
    RetryEvery300(FireRetryCallback);
    return kErrCaptureNotTaken;
}

// Each shift is sent only when it differs from the one the camera holds; the new code is the
// start code less the shift (fewer twelfths of a stop: a wider aperture, a longer time).
void CCaptureSequencer::ApplyStep(const sCaptureStep& step)
{
    // Not tested for null, because StartStep calls this right after CanStartCapture has found a
    // proxy.
    CCameraProxy* proxy = GetProxy();
    // Shifts count from the start value, not from the previous step. Shifts of 4, 4 and 0 send
    // start less 4, then nothing, then the start value.
    if (step.fDeltaAperture != fAppliedApertureDelta) {
        fAppliedApertureDelta = step.fDeltaAperture;
        if (fBaseAperture != 0)
            proxy->SetCameraAperture(
                int32_t(ApertureCodeToRational(ApertureRationalToCode(uint32_t(fBaseAperture)) - step.fDeltaAperture)));
    }
    if (step.fDeltaShutter != fAppliedShutterDelta) {
        fAppliedShutterDelta = step.fDeltaShutter;
        if (fBaseShutter != 0)
            proxy->SetCameraExposure(
                int32_t(ShutterCodeToRational(ShutterRationalToCode(uint32_t(fBaseShutter)) - step.fDeltaShutter)));
    }
}

int32_t CCaptureSequencer::FireCapture()
{
    const int32_t result = fCaptureCallback ? fCaptureCallback(fCaptureData) : kErrFailed;
    // Not taken is passed on so that the caller tries again; any other negative result, or a
    // missing callback, ends the run.
    if (result < 0 && result != kErrCaptureNotTaken)
        return Finish(kErrFailed);
    return result;
}

int32_t CCaptureSequencer::ContinueAfterCapture()
{
    if (CanFireAtOnce()) {
        const int32_t result = NextStep();
        if (result != kErrCameraBusy)
            return result;
    }
    // Reached when the camera is not ready and after each shot of a type with several shots. The
    // busy code returned here leaves the run alive.
    CancelTimers();
    RetryEvery300(NextStepRetryCallback);
    return kErrCameraBusy;
}

int32_t CCaptureSequencer::NextStep()
{
    // While paused, a finished shot leads no further than this; the step is taken up again by
    // StartOrPause.
    if (fState != kRunningRound)
        return 0;
    if (!CanStartCapture()) {
        DebugMessage("CCaptureSequencer::NextStep busy");
        return kErrCameraBusy;
    }
    // Advanced only after the camera check above, so a busy camera can be retried without skipping
    // a step.
    ++fCurrentStep;
    // The last step also waits for the camera before the round ends, so Finish restores the
    // settings on a camera that can take them.
    if (fCurrentStep >= fSteps.size())
        return Finish(0);
    const int32_t result = StartStep();
    if (result == kErrCameraBusy) {
        CancelTimers();
        RetryEvery300(StartStepRetryCallback);
        // The new timer now repeats StartStep. Returning the busy code would keep the NextStep
        // timer going as well, and the step would be advanced twice.
        return 0;
    }
    return result;
}

void CCaptureSequencer::RestoreCamera()
{
    // The start values are meaningful only during a run; before one there is nothing to send back.
    if (!fRunOwnsCamera)
        return;
    if (CCameraProxy* proxy = GetProxy()) {
        if (fBaseAperture != 0)
            proxy->SetCameraAperture(fBaseAperture);
        if (fBaseShutter != 0)
            proxy->SetCameraExposure(fBaseShutter);
    }
    fAppliedApertureDelta = 0;
    fAppliedShutterDelta = 0;
}

int32_t CCaptureSequencer::Finish(int32_t result)
{
    CancelTimers();
    RestoreCamera();
    if (result >= 0) {
        // With a repeat count of 3 the first round ends with 2 left and leaves 1, the second
        // leaves 0, and the third ends in kDone.
        if (fRepeatsLeft > 0) {
            fState = kWaitingNextRound;
            --fRepeatsLeft;
        } else {
            fState = kDone;
        }
    } else {
        // Past the last step and with no rounds left, so that the report below shows nothing still
        // to come.
        fCurrentStep = fSteps.size();
        fRepeatsLeft = 0;
        fState = result == kErrNotNow ? kCancelled : kFailed;
    }
    // Kept between rounds, so cancelling during the wait still restores the camera.
    if (fState != kWaitingNextRound)
        fRunOwnsCamera = false;
    // The next start is set before the callback, so that its countdown text is right at once.
    // A round that took longer than the interval is followed at once by the next.
    if (fState == kWaitingNextRound)
        fNextStart = fRoundStart + uint64_t(fRepeatInterval) * 1000;
    ReportStatus();
    // Tested again because the status callback may have paused or cancelled the sequence. With an
    // interval of 60 seconds, a round of 45 is followed by a wait of 15.
    if (fState == kWaitingNextRound)
        return ScheduleRound(fNextStart);
    return result;
}

void CCaptureSequencer::CancelTimers()
{
    CTaskManager* manager = GetTaskManager();
    if (manager && fTickTimer != 0)
        manager->CancelDelayedAction(fTickTimer);
    if (manager && fTimer != 0)
        manager->CancelDelayedAction(fTimer);
    // Zero stands for no timer, so a second call cancels nothing.
    fTickTimer = 0;
    fTimer = 0;
}

void CCaptureSequencer::RetryEvery300(void (*callback)(void*, bool*))
{
    // Overwrites the timer id, so each caller cancels the timers first; an overwritten timer could
    // no longer be stopped.
    if (CTaskManager* manager = GetTaskManager())
        fTimer = manager->AddDelayedAction(kRetryMilliseconds, true, callback, this);
}

void CCaptureSequencer::TickCallback(void* refCon, bool* continueFlag)
{
    auto* sequencer = static_cast<CCaptureSequencer*>(refCon);
    // Reports first and then decides, so the tick after a wait has ended still reports the new
    // state once before the timer stops.
    sequencer->ReportStatus();
    *continueFlag = sequencer->fState == kWaitingFirstRound || sequencer->fState == kWaitingNextRound;
}

void CCaptureSequencer::StartRoundCallback(void* refCon, bool*)
{
    static_cast<CCaptureSequencer*>(refCon)->StartRound();
}

// Ends as soon as StartStep returns anything but busy. If the shot was not taken, StartStep has
// already set up the firing timer in place of this one.
void CCaptureSequencer::StartStepRetryCallback(void* refCon, bool* continueFlag)
{
    *continueFlag = static_cast<CCaptureSequencer*>(refCon)->StartStep() == kErrCameraBusy;
}

// Readiness is not asked here: the capture callback itself answers kErrCaptureNotTaken for as long
// as it cannot fire.
void CCaptureSequencer::FireRetryCallback(void* refCon, bool* continueFlag)
{
    *continueFlag = static_cast<CCaptureSequencer*>(refCon)->FireCapture() == kErrCaptureNotTaken;
}

void CCaptureSequencer::NextStepRetryCallback(void* refCon, bool* continueFlag)
{
    *continueFlag = static_cast<CCaptureSequencer*>(refCon)->NextStep() == kErrCameraBusy;
}

// ---- Status texts ----

int64_t CCaptureSequencer::SecondsLeft() const
{
    // Rounded to the nearest second, in signed arithmetic so that a start already past gives a
    // negative number and not a huge one. 2600 ms show as 3 and 2400 as 2, while 300 would give 0
    // and is raised to 1.
    const int64_t left = (int64_t(fNextStart) - int64_t(Now()) + 500) / 1000;
    return std::max<int64_t>(left, 1);
}

std::string CCaptureSequencer::Progress() const
{
    // A count of 5 with 3 rounds left gives 2/5.
    return std::to_string(fRepeatCount - fRepeatsLeft) + "/" + std::to_string(fRepeatCount);
}

std::string CCaptureSequencer::StatusText() const
{
    auto text = [](int32_t index) { return gMessageFactory ? gMessageFactory->GetString("Seq", index) : ""; };
    switch (fState) {
    case kIdle:
        return "";
    case kWaitingFirstRound:
        return text(4) + std::to_string(SecondsLeft()) + "s";
    case kRunningRound:
        // A single round gets the plain text, as a count of 1 of 1 would tell nothing.
        if (fRepeatCount < 2)
            return text(0);
        return gMessageFactory ? gMessageFactory->GetScriptMessage(
                                     46, {std::to_string(fRepeatCount - fRepeatsLeft), std::to_string(fRepeatCount)})
                               : "";
    case kWaitingNextRound:
        return text(5) + std::to_string(SecondsLeft()) + "s";
    case kPaused:
        return text(2);
    case kCancelled:
        return text(1);
    case kFailed:
        return text(6);
    case kDone:
        return text(3);
    default:
        DebugLog("CCaptureSequencer::StatusText unexpected state %ld", long(fState));
        return "";
    }
}

std::string CCaptureSequencer::ShortStatusText() const
{
    switch (fState) {
    case kWaitingFirstRound:
    case kWaitingNextRound:
        // Finish has already taken the coming round off the count, so during a wait this names the
        // round to come: after the first of three it shows 2/3 and the seconds.
        return (fRepeatCount >= 2 ? Progress() + " " : "") + std::to_string(SecondsLeft()) + "s";
    case kRunningRound:
        return fRepeatCount >= 2 ? Progress() : "";
    case kPaused:
        return gMessageFactory ? gMessageFactory->GetString("Seq", 2) : "";
    // Idle and ended sequences have no short text; StatusText tells how a run ended.
    default:
        return "";
    }
}
