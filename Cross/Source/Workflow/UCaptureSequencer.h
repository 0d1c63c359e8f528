#pragma once
// The capture sequencer: exposure brackets and interval series on the tethered camera. A round
// is a list of steps, each a shift of aperture and shutter from the camera's settings when the
// sequence started (in twelfths of a stop; a positive shift gives more light). A round may
// repeat at a fixed interval from round start to round start, after an optional delay.
// Sequences are stored as presets of the category "Capture Sequences".
//
// The sequencer sets the camera's codes through the flow's camera proxy, asks its owner to take
// each capture, waits for CaptureFinished, restores the camera after every round and reports
// its state and a countdown to a status callback. It runs on the main thread, driven by the
// delayed actions of the flow's task manager; an idle sequencer holds no delayed action.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCameraProxy;
class CCaptureFlow;
class CKeyCoder;
class CPresetHandler;
class CTaskManager;

struct sCaptureStep {
    int32_t fDeltaAperture = 0;
    int32_t fDeltaShutter = 0;
};

// Told (data, step index, rounds left, state) whenever the sequence moves on or counts down.
using tSequenceStatusProc = void (*)(void* data, uint64_t step, int32_t roundsLeft, int32_t state);
// Asked (data) to take the capture of the current step: 0 or more when it started, 0x80DB0003
// when it cannot be taken yet (asked again in 300 ms), any other negative code on failure.
using tSequenceCaptureProc = int32_t (*)(void* data);

class CCaptureSequencer {
public:
    // The states of a sequence.
    static constexpr int32_t kIdle = 0;
    static constexpr int32_t kWaitingFirstRound = 1;
    static constexpr int32_t kRunningRound = 2;
    static constexpr int32_t kWaitingNextRound = 3;
    static constexpr int32_t kPaused = 4;
    static constexpr int32_t kCancelled = 5;
    static constexpr int32_t kFailed = 6;
    static constexpr int32_t kDone = 7;

    static constexpr const char* kPresetCategory = "Capture Sequences";

    explicit CCaptureSequencer(CCaptureFlow* captureFlow);
    CCaptureSequencer(const CCaptureSequencer&) = delete;
    CCaptureSequencer& operator=(const CCaptureSequencer&) = delete;
    // Cancels the delayed actions still held; the camera is left as it is.
    virtual ~CCaptureSequencer();

    // ---- Editing: each ends in SequenceChanged except ClearSteps ----
    uint64_t GetStepCount() const { return fSteps.size(); }
    // Two zeros for an index outside the steps.
    sCaptureStep GetStep(int64_t index) const;
    // -1 appends; 0 to count-1 inserts before that step; any other index changes nothing.
    void InsertStep(const sCaptureStep& step, int64_t index);
    void SetStep(int64_t index, const sCaptureStep& step);
    void RemoveStep(int64_t index);
    void ClearSteps() { fSteps.clear(); }
    void SetPreDelay(uint32_t seconds);
    void SetRepeatCount(int32_t count);   // below 1 counts as 1
    void SetRepeatInterval(uint32_t seconds);

    // ---- Persistence ----
    // The record "Name", "PreDelay", "RepeatCount", "RepeatInterval" and "Steps" (records of
    // "DeltaAperture" and "DeltaShutter").
    void Encode(CKeyCoder& coder) const;
    // Reads the record (none: only the change is reported), then SequenceChanged.
    void Decode(const CKeyCoder* coder);
    // A new key coder holding the encoded sequence, the caller's; null without a stream factory.
    CKeyCoder* MakeKeyCoder() const;
    // An index without a preset does nothing.
    void LoadPreset(int32_t index);
    // 0, or kErrFailed when there is no such preset or its record cannot be read.
    int32_t LoadPreset(const std::string& name);
    // Names the sequence and stores it as a new user preset: its index, or -1.
    int32_t SavePreset(const std::string& name);
    // 0, the save's failure, or kErrInvalidArgument for a factory preset, an index without a
    // preset or no record.
    int32_t ReplacePreset(int32_t index);
    CPresetHandler* GetPresets() const { return fPresets.get(); }

    // ---- Running ----
    // Starts an idle or ended sequence, pauses a waiting or running one, resumes a paused one.
    int32_t StartOrPause();
    // Ends the sequence as cancelled, in any state; 0.
    int32_t Cancel();
    // The end of a capture of the sequence, 0 or a failure; answers the step it leads to.
    int32_t CaptureFinished(int32_t result);
    std::string StatusText() const;
    std::string ShortStatusText() const;

    // ---- The owner's seams ----
    void SetStatusCallback(tSequenceStatusProc callback, void* data);
    void SetCaptureCallback(tSequenceCaptureProc callback, void* data);
    // The owner may mark a capture under way; the sequencer clears it when a capture ends.
    void SetCapturePending(bool pending) { fCapturePending = pending; }
    bool IsCapturePending() const { return fCapturePending; }

    const std::string& GetName() const { return fName; }
    int32_t GetState() const { return fState; }
    uint64_t GetCurrentStep() const { return fCurrentStep; }
    uint32_t GetPreDelay() const { return fPreDelay; }
    uint32_t GetRepeatInterval() const { return fRepeatInterval; }
    int32_t GetRepeatCount() const { return fRepeatCount; }
    int32_t GetRepeatsLeft() const { return fRepeatsLeft; }
    uint64_t GetNextStart() const { return fNextStart; }

private:
    void SequenceChanged();
    int32_t ScheduleRound(uint64_t start);
    int32_t StartRound();
    int32_t StartStep();
    int32_t FireCapture();
    int32_t ContinueAfterCapture();
    int32_t NextStep();
    int32_t Finish(int32_t result);
    void CancelTimers();
    void ApplyStep(const sCaptureStep& step);
    void RestoreCamera();
    void ReportStatus();
    void RetryEvery300(void (*callback)(void*, bool*));
    bool CanStartCapture();
    bool CanFireAtOnce();
    int64_t SecondsLeft() const;
    std::string Progress() const;

    static void TickCallback(void* refCon, bool* continueFlag);
    static void StartRoundCallback(void* refCon, bool* continueFlag);
    static void StartStepRetryCallback(void* refCon, bool* continueFlag);
    static void FireRetryCallback(void* refCon, bool* continueFlag);
    static void NextStepRetryCallback(void* refCon, bool* continueFlag);

    CCameraProxy* GetProxy() const;
    CTaskManager* GetTaskManager() const;
    // Milliseconds on the installed clock (a test installs a virtual one).
    uint64_t Now() const;

    std::vector<sCaptureStep> fSteps;
    std::string fName;
    uint64_t fCurrentStep = 0;
    int32_t fState = kIdle;
    int32_t fPausedState = kIdle;
    bool fCapturePending = false;
    int32_t fBaseAperture = 0;
    int32_t fBaseShutter = 0;
    int32_t fAppliedApertureDelta = 0;
    int32_t fAppliedShutterDelta = 0;
    uint64_t fRoundStart = 0;
    uint64_t fNextStart = 0;
    uint32_t fPreDelay = 0;
    uint32_t fRepeatInterval = 0;
    int32_t fRepeatCount = 0;
    int32_t fRepeatsLeft = 0;
    int32_t fTimer = 0;
    int32_t fTickTimer = 0;
    std::unique_ptr<CPresetHandler> fPresets;
    CCaptureFlow* fCaptureFlow;   // not owned
    tSequenceStatusProc fStatusCallback = nullptr;
    void* fStatusData = nullptr;
    tSequenceCaptureProc fCaptureCallback = nullptr;
    void* fCaptureData = nullptr;
    // Whether the camera holds codes a run set, so that an end restores the start codes; a
    // sequence cancelled before it ever ran sends nothing.
    bool fRunOwnsCamera = false;
};
