#pragma once
// The processing server of crops: develops a rectangle of a file for the processed-tile controller (kind 8).
// Stand-in: registers as kind 8 "Process Crop" with its flow and work buffer and develops nothing: every job ends with kErrFailed after one log line; replaced by the TaskServerProcessCrop family.
#include "UTaskServer.h"

#include <cstdint>

class CCaptureFlow;

class CTaskServerProcessCrop : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Process Crop";

    // The work buffer is kept and never read; the flow gives none.
    CTaskServerProcessCrop(CCaptureFlow* captureFlow, uint16_t* workBuffer);
    ~CTaskServerProcessCrop() override;

    // Logs "Process Crop not built" and ends the job with kErrFailed.
    void RunTask() override;

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }
    uint16_t* GetWorkBuffer() const { return fWorkBuffer; }

private:
    CCaptureFlow* fCaptureFlow;
    uint16_t* fWorkBuffer;
};
