/*
 * Ties a device's interface and folder to the camera controller. Activate hands both over and then
 * connects; Deactivate takes the interface away again. The interface belongs to this object and is
 * deleted with it, whereas the camera is borrowed and is not deleted here.
 */
#include "UDevice.h"

#include "UCamera.h"
#include "UHWInterface.h"

#include <algorithm>
#include <cstring>

namespace {

// A null text becomes an empty one. At most 59 bytes are copied to leave room for the terminator,
// so a 70-byte text loses its last 11.
void CopyCut(char* target, const char* text)
{
    if (!text)
        text = "";
    const size_t length = std::min(std::strlen(text), size_t(CDevice::kTextSize - 1));
    std::memcpy(target, text, length);
    target[length] = '\0';
}

} // namespace

CDevice::CDevice(int32_t kind, CCamera* camera, CHWInterface* hwInterface, const CFileSpec& folder)
    : fCamera(camera), fInterface(hwInterface), fKind(kind), fFolder(folder)
{
}

// A device held open after its interface is gone would stay held for the life of the process.
CDevice::~CDevice()
{
    if (fInterface && fInterface->IsConnected())
        fInterface->Disconnect();
    delete fInterface;
}

void CDevice::SetName(const char* name)
{
    CopyCut(fName, name);
}

void CDevice::SetIdentifier(const char* identifier)
{
    CopyCut(fIdentifier, identifier);
}

void CDevice::Activate()
{
    if (!fInterface || !fCamera)
        return;
    fCamera->SetCalibrationFileSpec(fFolder);
    fCamera->SetDevice(fInterface, true);
    fCamera->Connect();
}

void CDevice::Deactivate()
{
    if (fKind != kCameraKind || !fCamera)
        return;
    fCamera->SetDevice(nullptr, false);
    fCamera->Disconnect();
}

void CDevice::RefreshNames()
{
    if (fKind != kCameraKind || !fCamera)
        return;
    fCamera->GetBackIdentity(fIdentifier, kTextSize, fName, kTextSize, false);
}

// For a device of another kind this only stores the folder; the camera receives it at the next
// Activate.
void CDevice::SetFolderAndCalibration(const CFileSpec& folder)
{
    fFolder = folder;
    if (fKind == kCameraKind && fCamera)
        fCamera->SetCalibrationFileSpec(folder);
}
