#pragma once
// The camera controller as the platform camera starts it (no device, a type-6 raw buffer), its
// clocks read from the process's virtual clock, and an interface that is never spoken to, for the
// tests that drive a scripted protocol object in its place.
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCaptureFetcher.h"
#include "UCaptureManager.h"
#include "UClock.h"
#include "UHWInterface.h"

#include <cstdint>
#include <string>

inline uint32_t VirtualClockTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

class CVirtualClockCamera : public CCamera {
public:
    CVirtualClockCamera()
    {
        fHW->SetTimeSource(&VirtualClockTicks);
        fStartTime = VirtualClockTicks();
        SetupSensorGeometry(6, 0);
    }
    uint32_t GetMilliseconds() override { return VirtualClockTicks(); }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    // The fetcher and capture manager go before the device they read from.
    void ReleasePipeline()
    {
        EndRemoteSwitch();
        fCaptureManager.reset();
        fCaptureFetcher.reset();
    }
};

class CSilentInterface : public CHWInterface {
public:
    CSilentInterface() { SetConnected(true); }
    int16_t SendCommand(const uint8_t*, uint32_t, void*, bool) override { return -1; }
};
