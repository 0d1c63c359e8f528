#pragma once
// The processing server of six-shot merges: runs one stripe of a merge pass of the camera's
// multi-shot merge (kind 12); one per processor, each with its index.
#include "UTaskServer.h"

#include <atomic>
#include <cstdint>

class CCaptureFlow;

class CTaskServerProcessSixShot : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Process SixShot";

    CTaskServerProcessSixShot(CCaptureFlow* captureFlow, int32_t index);
    ~CTaskServerProcessSixShot() override;

    // Runs the job's operation (0 merge a shot, 1 green, 2 red and blue interpolation; any other
    // does nothing) over the job's stripe of the multi-shot merge of the flow's camera proxy
    // (CMultiShot::RunSixShotJob). Ends with 0, kErrFailed without a proxy or merge or for a part
    // outside its count (logged, nothing run), or kErrNotNow when cancelled. The merge functions'
    // own answers are not reported.
    void RunTask() override;
    // Main thread: "CTaskServerProcessSixShot <index> FinishTask OK" for a done job whose log flag
    // was set, "... NOT OK" for every other outcome.
    void FinishTask(CTask* job) override;
    // Main thread: a pending job ends with kErrNotNow through FinishTask; others are left alone.
    void CancelJob(CTask* job) override;

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }
    int32_t GetIndex() const { return fIndex; }
    // The log flag of the last job started.
    int32_t GetLogTimes() const { return fLogTimes.load(); }

private:
    CCaptureFlow* fCaptureFlow;
    int32_t fIndex;
    std::atomic<int32_t> fLogTimes{0};
};
