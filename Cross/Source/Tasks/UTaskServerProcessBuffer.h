#pragma once
// The processing server of dust gain maps: computes the gain map of one dust point from the
// developed pixels around it (kind 11); the point with its map goes to the flow's GainMapArrived
// on the main thread. One per processor.
#include "UTaskServer.h"

#include <cstdint>

class CCaptureFlow;

class CTaskServerProcessBuffer : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Process Buffer";

    explicit CTaskServerProcessBuffer(CCaptureFlow* captureFlow);
    ~CTaskServerProcessBuffer() override;

    // Gives the context's point the gain map of the context's pixels and ends with the answer of
    // the computation; kErrFailed, with a log line, when the pixels are fewer than the point's
    // region needs.
    void RunTask() override;
    // Main thread: a done job hands the file, a copy of its point and the point's index to the
    // flow's GainMapArrived; any other outcome hands nothing.
    void FinishTask(CTask* job) override;
    // Main thread: a pending job ends with kErrNotNow through FinishTask; others are left alone.
    void CancelJob(CTask* job) override;

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }

private:
    CCaptureFlow* fCaptureFlow;
};
