#pragma once
// The channel a long image computation receives from its caller: the computation's progress
// goes out through it and the caller's request to stop comes in. Stages count their work in
// small integers; progress travels packed as done | total << 16. A driver that runs several
// stages commits each one: it reads back what was done and makes it the base of the next
// stage, which then reports its own steps on top.
//
// The base class forwards to a progress object and is used by exactly one computing thread;
// the platform variant carries both directions on two queues between two threads.
#include <cstdint>

class CProgress;

class CTaskQueues {
public:
    // Without a progress object nothing is reported and nothing is ever aborted.
    explicit CTaskQueues(CProgress* progress);
    CTaskQueues(const CTaskQueues&) = delete;
    CTaskQueues& operator=(const CTaskQueues&) = delete;
    virtual ~CTaskQueues();

    // Asks the computation to stop; the base class has no one to tell.
    virtual void Abort();
    virtual bool IsAborted();
    // Shows done / total on the progress object and lets it see to its events.
    virtual void PostProgress(uint32_t packed);
    // The last packed value posted.
    virtual uint32_t GetPacked();

    // A new computation of `total` steps: the whole span, nothing committed.
    void SetTotal(uint16_t total);
    // Reports base + steps, never more than the total, and only when the packed value changes.
    void ReportProgress(int32_t steps);
    // Commits `steps` as the base of the next reports, without reporting.
    void SetDone(uint16_t steps);
    // A sub-range of the steps: base = first, span = last - first; reports its start.
    void SetRange(uint16_t first, uint16_t last);
    uint16_t GetSpan() const { return fSpan; }
    // The packed value read back, split.
    void GetProgress(uint16_t& done, uint16_t& total);

    static constexpr uint32_t Pack(uint16_t done, uint16_t total) { return uint32_t(total) << 16 | done; }

protected:
    uint16_t fTotal = 0;
    uint16_t fBase = 0;
    uint16_t fSpan = 0;
    CProgress* fProgress;
    uint32_t fLastPosted = 0;
    uint32_t fLastRead = 0;
};
