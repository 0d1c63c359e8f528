#pragma once
// The processing server of dust gain maps: computes the gain map of one dust point from a tile (kind 11).
// Stand-in: registers as kind 11 "Process Buffer" with its flow and computes nothing: every job ends with kErrFailed after one log line; replaced by the TaskServerProcessBuffer family.
#include "UTaskServer.h"

#include <cstdint>

class CCaptureFlow;

class CTaskServerProcessBuffer : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Process Buffer";

    explicit CTaskServerProcessBuffer(CCaptureFlow* captureFlow);
    ~CTaskServerProcessBuffer() override;

    // Logs "Process Buffer not built" and ends the job with kErrFailed.
    void RunTask() override;

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }

private:
    CCaptureFlow* fCaptureFlow;
};
