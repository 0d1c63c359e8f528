#pragma once
// One entry of the device list: a device the camera controller can be attached to, with the
// interface that reaches it, its display name and identifier, and its folder under "Devices" in
// the application-support folder.
#include "UFileReference.h"

#include <cstdint>

class CCamera;
class CHWInterface;

class CDevice {
public:
    // Kind 1 is a camera back; every other kind a device of another kind.
    static constexpr int32_t kCameraKind = 1;
    // Room of the name and the identifier, terminator included: longer texts are cut.
    static constexpr int32_t kTextSize = 60;

    // Takes ownership of the interface (may be null).
    CDevice(int32_t kind, CCamera* camera, CHWInterface* hwInterface, const CFileSpec& folder);
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;
    // Gives a connected interface's device up and deletes the interface.
    virtual ~CDevice();

    CCamera* GetCamera() const { return fCamera; }
    int32_t GetKind() const { return fKind; }
    CHWInterface* GetInterface() const { return fInterface; }
    void SetName(const char* name);
    const char* GetName() const { return fName; }
    void SetIdentifier(const char* identifier);
    const char* GetIdentifier() const { return fIdentifier; }
    const CFileSpec& GetFolder() const { return fFolder; }

    // With an interface: the folder becomes the camera's calibration folder, the interface is
    // attached with its storage directory read, and the camera connects.
    void Activate();
    // A camera back is detached from the camera and the camera disconnects.
    void Deactivate();
    // A camera back's name and identifier as the camera reads them from the attached device.
    void RefreshNames();
    void SetFolder(const CFileSpec& folder) { fFolder = folder; }
    // The folder, which a camera back also gives the camera as its calibration folder.
    void SetFolderAndCalibration(const CFileSpec& folder);

private:
    char fName[kTextSize] = {};
    char fIdentifier[kTextSize] = {};
    CCamera* fCamera = nullptr;
    CHWInterface* fInterface = nullptr;
    int32_t fKind = 0;
    CFileSpec fFolder;
};
