#pragma once
// What the first-generation driver's tests share: a debug key set by name, the default camera
// preferences as the global ones, the platform camera holding a protocol object of the test's, the
// driver put into it on the installed clock, and the driver taken as attached to an identified back.
#include "UCameraHW.h"
#include "UClock.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMutex.h"
#include "UCameraMac.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UQuellmarinHW.h"

#include <memory>
#include <string>

inline void SetDebugKey(CDebugManager& manager, const char* name, double value = 1)
{
    std::string key = name;
    manager.SetKey(key, false, value);
}

// The default camera preferences as the global ones while it lives.
struct sDefaultPreferences {
    sDefaultPreferences() : fSaved(gCameraPreferences) { gCameraPreferences = &fPreferences; }
    ~sDefaultPreferences() { gCameraPreferences = fSaved; }
    CCameraPreferences fPreferences;
    CCameraPreferences* fSaved;
};

// The platform camera as it starts, with the protocol object a test gives it.
class CDriverCamera : public CCameraMac {
public:
    CDriverCamera() : CCameraMac(nullptr, nullptr, nullptr) {}
    void SetHW(std::unique_ptr<CCameraHW> hw) { fHW = std::move(hw); }
};

// The installed clock's milliseconds, the protocol object's time source.
inline uint32_t DriverTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// Gives the camera's plain protocol object the installed clock, a mutex of its own and `hw`
// connected as the first FireWire device, then puts in a driver of class Driver that takes it over.
template <class Driver>
Driver* InstallDriver(CDriverCamera& camera, CHWInterfaceSCSITaskMac& hw)
{
    hw.SetDeviceID(CDeviceID(9, 0));
    hw.Connect();
    CCameraHW* base = camera.GetHW();
    base->SetTimeSource(&DriverTicks);
    base->SetHWMutex(NewMutex());
    base->SetInterface(&hw);
    auto driver = std::make_unique<Driver>(*base);
    Driver* installed = driver.get();
    camera.SetHW(std::move(driver));
    return installed;
}

// The first-generation driver as if attached to an identified back of `deviceType` at firmware
// `revision` with sensor type 8, in connection mode 1, without asking the back.
class CAttachableQuellmarinHW : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    void Attach(int32_t deviceType, uint32_t revision)
    {
        fConnectionMode = 1;
        fDeviceType = deviceType;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = 8;
    }
};
