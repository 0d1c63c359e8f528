/*
 * Keeps an owned list of devices plus the index of the selected one, and rebuilds the list by
 * probing addresses with throwaway transports. Rescan empties the list, ScanKind walks the
 * addresses, and AddDeviceForInterface asks each for INQUIRY data, lets the camera judge it and
 * appends a device with a second transport. Selection goes through fSelected, which is -1 for none
 * and is valid only until the list is next rebuilt. Platform events arrive through DeviceArrived,
 * DeviceGone, DeviceReturned and DevicesTerminated. The camera must outlive the listed devices, or
 * Shutdown must run first, because deleting them reaches into it.
 */
#include "UDeviceManager.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraUtility.h"
#include "UDebugManager.h"
#include "UDevice.h"
#include "UMessageFactory.h"

#include <cstring>
#include <string>

namespace {

// The virtual device is named as the back type the camera shows while nothing is attached.
constexpr int32_t kVirtualBackType = 4;
// The INQUIRY bytes a device is judged by: the vendor and product fields.
constexpr uint32_t kInquiryLength = 32;
constexpr int32_t kInquiryTries = 3;

} // namespace

CDeviceManager::CDeviceManager(CCamera* camera) : fCamera(camera), fEnabled(camera != nullptr)
{
}

CDeviceManager::~CDeviceManager()
{
    // After Shutdown the list is already empty, so this touches no camera.
    DeleteDevices();
}

void CDeviceManager::Shutdown()
{
    DeleteDevices();
    // With a null camera AddDeviceForInterface refuses every device and Rescan adds no virtual
    // one, even if SetEnabled(true) is called later.
    fCamera = nullptr;
    fEnabled = false;
}

void CDeviceManager::Rescan(bool forceVirtual, const CDeviceID* preferredId)
{
    bool remembered = false;
    CDeviceID rememberedId;
    if (!preferredId) {
        if (CDevice* selected = GetSelectedDevice(); selected && selected->GetInterface()) {
            // The id is copied out now because DeleteDevices destroys the interface it comes from.
            rememberedId = selected->GetInterface()->GetDeviceID();
            remembered = true;
        }
    }
    DeleteDevices();
    CreateFolder(GetDevicesFolder());

    // Only the one preferred address is tried here. If a back answers, the general walk below is
    // skipped and the list holds just that device.
    bool found = preferredId && ScanKind(*preferredId, false, false);
    if (!found) {
        const bool preferred = preferredId != nullptr;
        // Without a preferred id every kind is walked to its end. With one, the walk is a fallback
        // that ends at the first back found, in this kind or a later one.
        found = ScanKind(CDeviceID(0, 0), true, preferred);
        if (!(preferred && found) && ScanKind5())
            found = ScanKind(CDeviceID(5, 0), true, preferred) || found;
        if (!(preferred && found) && ScanFireWireKind())
            found = ScanKind(CDeviceID(9, 0), true, preferred) || found;
    }

    // Indices above 7 are the virtual device's: it was selected, and stays so.
    const bool virtualWasSelected = remembered && rememberedId.GetIndex() > 7;
    if ((forceVirtual || !found || virtualWasSelected) && fCamera && fEnabled)
        AddVirtualDevice();
    // If the remembered device did not turn up again, the selection stays at -1. With a preferred
    // id nothing is selected here, so that is left to the caller.
    if (remembered)
        SelectDeviceById(rememberedId);
}

bool CDeviceManager::SelectFirstDevice()
{
    // Devices are taken in list order, so real backs come before the virtual device, which Rescan
    // appends last.
    for (size_t index = 0; index < fDevices.size(); ++index) {
        if (fDevices[index]->GetInterface()) {
            fSelected = int16_t(index);
            fDevices[index]->Activate();
            return true;
        }
    }
    return false;
}

bool CDeviceManager::NextOnInterface(CHWInterface* hwInterface)
{
    return hwInterface && hwInterface->NextDevice();
}

void CDeviceManager::Idle()
{
}

bool CDeviceManager::ScanFireWireKind()
{
    return true;
}

bool CDeviceManager::ScanKind5()
{
    return false;
}

bool CDeviceManager::DeviceArrived(const CDeviceID& id, IScsiPassThrough*)
{
    // The arrival is only noted, for whoever polls TakeChanged; the list and the selection stay as
    // they are.
    if (!fAcceptArrivals) {
        fChanged = true;
        return false;
    }
    CDevice* selected = GetSelectedDevice();
    if (!selected)
        return false;
    CHWInterface* hwInterface = selected->GetInterface();
    // A rescan deletes every device, so a real back that is still connected is not disturbed for a
    // newcomer. The virtual device gives way whatever its connection state.
    if (hwInterface && !hwInterface->IsVirtual() && hwInterface->IsConnected())
        return false;
    Rescan(false, nullptr);
    // Rescan may have selected the earlier device again; this moves the selection to the new one
    // if the scan listed it.
    SelectDeviceById(id);
    return true;
}

void CDeviceManager::DeviceGone(const CDeviceID& id)
{
    // The device stays in the list and fSelected keeps its index, which lets DeviceReturned find
    // it by id and connect it again.
    for (size_t index = 0; index < fDevices.size(); ++index) {
        CHWInterface* hwInterface = fDevices[index]->GetInterface();
        if (!hwInterface || !(hwInterface->GetDeviceID() == id))
            continue;
        hwInterface->SetConnected(false);
        hwInterface->Disconnect();
        if (int32_t(index) == fSelected)
            fDevices[index]->Deactivate();
    }
    fChanged = true;
}

int32_t CDeviceManager::DeviceReturned(const CDeviceID& id)
{
    const int32_t index = FindDevice(id);
    // A returning device that is not the selected one is left alone.
    if (index >= 0 && index == fSelected) {
        CDevice& device = *fDevices[size_t(index)];
        if (device.GetKind() == CDevice::kCameraKind && device.GetCamera()) {
            device.GetCamera()->SetDevice(device.GetInterface(), true);
            device.GetCamera()->Connect();
        }
    }
    return 0;
}

CFileSpec CDeviceManager::GetDevicesFolder()
{
    return MakeDevicesFolderSpec();
}

CDevice* CDeviceManager::GetSelectedDevice() const
{
    return GetDevice(fSelected);
}

CDevice* CDeviceManager::GetDevice(int32_t index) const
{
    return index >= 0 && size_t(index) < fDevices.size() ? fDevices[size_t(index)].get() : nullptr;
}

bool CDeviceManager::IsEnabledFor(int32_t kind) const
{
    return kind == CDevice::kCameraKind && fEnabled;
}

bool CDeviceManager::TakeChanged()
{
    const bool changed = fChanged;
    fChanged = false;
    return changed;
}

void CDeviceManager::SelectIndex(int32_t index)
{
    // With three devices, indices 0 to 2 are kept, while 3 or -2 becomes -1 and clears the
    // selection.
    if (index < -1 || index >= int32_t(fDevices.size()))
        index = -1;
    // Selecting the current index again skips the deactivation but still activates the device
    // below; SelectDeviceById avoids that by not calling here.
    if (index != fSelected)
        if (CDevice* old = GetSelectedDevice())
            old->Deactivate();
    fSelected = int16_t(index);
    if (CDevice* device = GetSelectedDevice())
        device->Activate();
}

int32_t CDeviceManager::FindDevice(const CDeviceID& id) const
{
    for (size_t index = 0; index < fDevices.size(); ++index)
        if (CHWInterface* hwInterface = fDevices[index]->GetInterface(); hwInterface && hwInterface->GetDeviceID() == id)
            return int32_t(index);
    return -1;
}

bool CDeviceManager::SelectDeviceById(const CDeviceID& id)
{
    const int32_t index = FindDevice(id);
    if (index < 0)
        return false;
    if (index != fSelected)
        SelectIndex(index);
    return true;
}

CDeviceID CDeviceManager::FindByDeviceKey(uint64_t key) const
{
    // A key of 0 means no key, so it matches nothing even if a device reports 0.
    if (key != 0)
        for (const auto& device : fDevices)
            if (CHWInterface* hwInterface = device->GetInterface(); hwInterface && hwInterface->GetDeviceKey() == key)
                return hwInterface->GetDeviceID();
    return CDeviceID(-1, -1);
}

int32_t CDeviceManager::FindDeviceByName(const CDevice& device) const
{
    for (size_t index = 0; index < fDevices.size(); ++index)
        if (fDevices[index]->GetKind() == device.GetKind() &&
            std::strcmp(fDevices[index]->GetName(), device.GetName()) == 0)
            return int32_t(index);
    return -1;
}

bool CDeviceManager::AddDevice(const CDeviceID& id)
{
    // The probe lives only for this call; a device that gets listed receives a transport of its
    // own.
    std::unique_ptr<CHWInterface> probe(CreateInterface(id));
    return probe && AddDeviceForInterface(probe.get());
}

bool CDeviceManager::ScanKind(const CDeviceID& startId, bool scanAll, bool stopAtFirst)
{
    std::unique_ptr<CHWInterface> probe(CreateInterface(startId));
    if (!probe)
        return false;
    bool found = false;
    // The start address is tried before any step, so without scanAll exactly one address is
    // probed. The add call stands left of the || so that it still runs once something has been
    // found.
    do
        found = AddDeviceForInterface(probe.get()) || found;
    while (scanAll && !(stopAtFirst && found) && NextOnInterface(probe.get()));
    return found;
}

bool CDeviceManager::AddDeviceForInterface(CHWInterface* hwInterface)
{
    if (!hwInterface || !fCamera)
        return false;
    alignas(4) uint8_t inquiry[kInquiryLength] = {};
    char identifier[CDevice::kTextSize] = {};
    char name[CDevice::kTextSize] = {};
    // One failed or garbled answer would leave the back unlisted until it is plugged in again:
    // it is asked a few times before it is taken for no back.
    bool valid = false;
    for (int32_t attempt = 1; attempt <= kInquiryTries && !valid; ++attempt) {
        // Cleared for each try, so that bytes left by a failed answer cannot be judged as part of
        // the next one.
        std::memset(inquiry, 0, sizeof inquiry);
        const bool answered = hwInterface->Inquiry(inquiry, kInquiryLength);
        valid = answered &&
                fCamera->Validate(hwInterface, inquiry, identifier, CDevice::kTextSize, name, CDevice::kTextSize);
        if (!valid)
            DebugLog("CDeviceManager::AddDeviceForInterface, INQUIRY %s (attempt %d of %d)%s",
                     answered ? "answered as no back" : "failed", attempt, kInquiryTries,
                     attempt < kInquiryTries ? ", asking again" : ", not listed");
    }
    // The device is opened again by the transport of its own.
    hwInterface->Disconnect();
    if (!valid)
        return false;
    // The id is read from the probe, not from the start of the scan, because NextDevice moves the
    // probe along.
    CHWInterface* own = CreateInterface(hwInterface->GetDeviceID());
    if (!own)
        return false;
    // The folder starts empty because its path depends on the name, which is set just below.
    auto device = std::make_unique<CDevice>(CDevice::kCameraKind, fCamera, own, CFileSpec());
    device->SetIdentifier(identifier);
    device->SetName(name);
    const CFileSpec folder = DeviceFolder(CDevice::kCameraKind, device->GetName());
    CreateFolder(folder);
    device->SetFolder(folder);
    fDevices.push_back(std::move(device));
    return true;
}

void CDeviceManager::RefreshDevice(CDevice& device)
{
    // The names must be read first, since the folder path is built from them.
    device.RefreshNames();
    const CFileSpec folder = DeviceFolder(device.GetKind(), device.GetName());
    CreateFolder(folder);
    device.SetFolderAndCalibration(folder);
}

void CDeviceManager::DevicesTerminated(void* service)
{
    for (size_t index = 0; index < fDevices.size(); ++index) {
        CDevice& device = *fDevices[index];
        CHWInterface* hwInterface = device.GetInterface();
        // DeviceRemoved stands before the selection test so that every interface gets to let go of
        // the service, not just the selected one.
        if (hwInterface && hwInterface->DeviceRemoved(service) && int32_t(index) == fSelected &&
            device.GetKind() == CDevice::kCameraKind && device.GetCamera())
            device.GetCamera()->Disconnect();
    }
    fChanged = true;
}

void CDeviceManager::SystemWoke()
{
    if (fCamera)
        fCamera->ReTether();
}

CFileSpec CDeviceManager::DeviceFolder(int32_t kind, const char* name)
{
    CFileSpec folder = GetDevicesFolder();
    // A camera back named "X" gives "C X"; a null name leaves just the prefix and its space.
    const std::string component = std::string(kind == CDevice::kCameraKind ? "C " : "S ") + (name ? name : "");
    folder.Append(component.c_str());
    return folder;
}

void CDeviceManager::DeleteDevices()
{
    for (const auto& device : fDevices) {
        CCamera* camera = device->GetCamera();
        // The camera is detached only if it currently talks through this device's interface. This
        // has to precede the clear below, or the camera would keep a pointer to a deleted
        // interface.
        if (camera && device->GetInterface() && camera->GetHW()->GetInterface() == device->GetInterface())
            camera->SetDevice(nullptr, false);
    }
    fDevices.clear();
    fSelected = -1;
}

void CDeviceManager::AddVirtualDevice()
{
    // The virtual device is added without an INQUIRY and gets no folder. It is not selected here
    // either.
    auto device = std::make_unique<CDevice>(CDevice::kCameraKind, fCamera, new CHWInterfaceVirtual, CFileSpec());
    device->SetIdentifier(BackTypeName(kVirtualBackType, 0).c_str());
    device->SetName(gMessageFactory ? gMessageFactory->GetString("Device", 0).c_str() : "");
    fDevices.push_back(std::move(device));
}
