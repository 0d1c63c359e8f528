#pragma once
// The processing server of six-shot merges: runs one stripe of a merge pass (kind 12); one per processor, each with its index.
// Stand-in: registers as kind 12 "Process SixShot" with its flow and index and merges nothing: every job ends with kErrFailed after one log line; replaced by the TaskServerProcessSixShot family.
#include "UTaskServer.h"

#include <cstdint>

class CCaptureFlow;

class CTaskServerProcessSixShot : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Process SixShot";

    CTaskServerProcessSixShot(CCaptureFlow* captureFlow, int32_t index);
    ~CTaskServerProcessSixShot() override;

    // Logs "Process SixShot not built" and ends the job with kErrFailed.
    void RunTask() override;

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }
    int32_t GetIndex() const { return fIndex; }

private:
    CCaptureFlow* fCaptureFlow;
    int32_t fIndex;
};
