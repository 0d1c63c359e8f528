#pragma once
// The processing server of crops: develops a rectangle of a file for the processed-tile controller
// (kind 8). A job develops its parameter record's rectangle on the server's thread, mirrored and
// finely rotated as the record's micro parameters say, optionally through a correction pass, and
// the developed pixels go to the flow's TileArrived on the main thread. One per processor.
#include "UTaskServer.h"

#include <cstdint>

class CCaptureFlow;
class CImageCorrection;

class CTaskServerProcessCrop : public CTaskServer {
public:
    static constexpr const char* kThreadName = "Process Crop";

    // The work buffer is kept and never read; the flow gives none.
    CTaskServerProcessCrop(CCaptureFlow* captureFlow, uint16_t* workBuffer);
    ~CTaskServerProcessCrop() override;

    // Develops the job's rectangle into the context's output buffer, which then holds exactly the
    // requested rectangle's w x h pixels of 16-bit RGB. A fine rotation of more than 0.01 degree
    // develops the bounding rectangle of the turned request, turns it back and keeps its centred
    // w x h pixels. Ends with 0, kErrCaptureOutOfMemory (logged), kErrNoRawData, kErrDevelopmentFailed
    // or, when cancelled, kErrNotNow.
    void RunTask() override;
    // Main thread, for every outcome: the file, the requested rectangle, the pixels (null when
    // there are none), the result, the record and the correction go to the flow's TileArrived;
    // then the pixels and the record's clarity map are freed.
    void FinishTask(CTask* job) override;
    // Main thread: a pending job ends with kErrNotNow through FinishTask; others are left alone.
    void CancelJob(CTask* job) override;

    // Runs width x height developed 16-bit RGB pixels through the correction's line path in
    // place (14-bit in, 16-bit out). 0, or kErrFailed, the pixels untouched, when there is no
    // correction or the image is too large for one memory stream.
    static int32_t ApplyCorrection(uint16_t* pixels, CImageCorrection* correction, int32_t width, int32_t height);

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }
    uint16_t* GetWorkBuffer() const { return fWorkBuffer; }

private:
    CCaptureFlow* fCaptureFlow;
    uint16_t* fWorkBuffer;
};
