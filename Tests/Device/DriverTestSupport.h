#pragma once
// What the first-generation driver's tests share: a debug key set by name, the default camera
// preferences as the global ones, and the platform camera holding a protocol object of the test's.
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"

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
