#pragma once
// A camera without a device that converts captures with their own calibration: enough for an
// import of a generated capture.
#include "UCamera.h"
#include "UStream.h"

class CConvertingCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return fClock += 7; }
    std::string GetHostVersion() override { return "3.0.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    uint32_t fClock = 0;
};
