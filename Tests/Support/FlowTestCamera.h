#pragma once
// A camera and a task manager for capture-flow tests: the camera answers a fixed clock and host
// version and has no calibration; the manager keeps the servers to one set whatever the machine
// has.
#include "UCamera.h"
#include "UStream.h"
#include "UTaskManagerMac.h"

#include <string>

class CFlowTestCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "1.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

class COneProcessorManager : public CTaskManagerMac {
public:
    int16_t GetProcessorCount() override { return 1; }
};
