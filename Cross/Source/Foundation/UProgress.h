#pragma once
// Every long operation reports through a progress object: it is started with a maximum, fed
// fractions of its work (mapped through a sub-range so that nested operations share one bar),
// given texts, and asked whether the user cancelled. The base class keeps the numbers and shows
// nothing; the background form lives on a worker thread and turns values and texts into
// messages for the main thread through the task it is bound to.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CTask;

class CProgress {
public:
    CProgress();
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;
    virtual ~CProgress();

    // Shows an integer value between the minimum and the maximum.
    virtual void SetValue(int32_t value);
    // Starts over with the range 0 to `maximum` and the whole sub-range. The two flags are
    // handed to the view that shows the progress.
    virtual void Start(int32_t maximum, const char* text, bool flag1, bool flag2);
    virtual void Stop();
    virtual bool IsCancelled();
    // The main text and the detail text of the operation.
    virtual void SetText(const char* text);
    virtual void SetDetailText(const char* text);
    virtual void EnableCancel(bool enable);
    // Counts of a capture in progress: shots done, shots in all, seconds left.
    virtual void SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds);

    // Maps `fraction` (0 to 1) through the sub-range onto the range, rounds half away from
    // zero, and shows the value.
    void SetFraction(double fraction);
    // A caller that hands part of its work to a sub-operation narrows the sub-range around it
    // and restores it afterwards.
    void SetSubRange(double start, double end);
    double GetSubRangeStart() const { return fSubRangeStart; }
    double GetSubRangeEnd() const { return fSubRangeEnd; }
    bool IsRunning() const { return fRunning; }
    int32_t GetMinimum() const { return fMinimum; }
    int32_t GetMaximum() const { return fMaximum; }
    // The last value SetFraction computed.
    double GetLastValue() const { return fLastValue; }
    bool IsCancelEnabled() const { return fCancelEnabled; }
    // Whether the view's cancel button keeps working while the main thread is busy.
    bool GetPassCancelClicks() const { return fPassCancelClicks; }
    void SetPassCancelClicks(bool pass) { fPassCancelClicks = pass; }
    // A text the view shows at start when the user cancels; emptied by Stop.
    const std::string& GetCancelMessage() const { return fCancelMessage; }
    void SetCancelMessage(const char* message) { fCancelMessage = message ? message : ""; }

private:
    int32_t fMinimum = 0;
    int32_t fMaximum = 1000;
    double fSubRangeStart = 0.0;
    double fSubRangeEnd = 1.0;
    bool fRunning = false;
    double fLastValue = 0;
    bool fCancelEnabled = true;
    bool fPassCancelClicks = false;
    std::string fCancelMessage;
};

// Progress of a job on its server's thread. Values go to the main thread as progress messages
// (the fraction of the range times 10000) and texts as status messages; a cancel is learned
// from the task's to-thread queue, remembered, and passed on to the children that parallel
// strips of the work ask from their own threads.
class CProgressBackground : public CProgress {
public:
    // Bound to `task`, whose queues carry the messages; null gives a progress that only
    // remembers a cancel.
    explicit CProgressBackground(CTask* task);
    ~CProgressBackground() override;

    void SetValue(int32_t value) override;
    void Start(int32_t maximum, const char* text, bool flag1, bool flag2) override;
    bool IsCancelled() override;
    void SetText(const char* text) override;

    // A child without a task, owned by this object. A child made after a cancel was seen
    // reports it from the start.
    CProgressBackground* NewChild();
    void DeleteChildren();
    // Cancelled stays set once set.
    void SetCancelled(bool cancelled);

private:
    CTask* fTask;
    std::atomic<bool> fCancelled{false};    // set on the parent's thread, read on the strips'
    std::vector<std::unique_ptr<CProgressBackground>> fChildren;
};
