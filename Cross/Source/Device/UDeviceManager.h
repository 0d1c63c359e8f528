#pragma once
// The list of attached devices. The manager finds devices by walking device addresses and hears
// of arrivals, returns and removals from the platform; it selects one device as the camera
// controller's current device (attaching its interface and connecting the camera) and keeps a
// folder per device, "C <name>" for a camera back and "S <name>" for other kinds, in the
// "Devices" folder of the application-support folder. When nothing real is found, a virtual
// device stands in, so that the camera always has something to talk to.
//
// The platform derives from it to create its transport per device and the device folders.
// Everything runs on the thread that owns the camera.
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UStreamable.h"

#include <cstdint>
#include <memory>
#include <vector>

class CCamera;
class CDevice;
class IScsiPassThrough;

class CDeviceManager : public CStreamable {
public:
    // The camera may be null: then no device is validated and no virtual device is added.
    explicit CDeviceManager(CCamera* camera);
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;
    // Deletes every device.
    ~CDeviceManager() override;
    // Before the camera goes: its devices are detached and deleted and the camera forgotten, so
    // that nothing here reaches it afterwards. No devices are added again.
    void Shutdown();

    // Rebuilds the list: the selected device's id is remembered (unless a preferred id is given),
    // the devices are detached and deleted, the addresses are scanned (the preferred one first),
    // the virtual device is added when forced, when nothing was found or when the virtual device
    // was selected, and the remembered device is selected again.
    virtual void Rescan(bool forceVirtual, const CDeviceID* preferredId);
    // Selects and activates the first device with an interface; the previous selection is not
    // deactivated. False when there is none.
    virtual bool SelectFirstDevice();
    virtual bool NextOnInterface(CHWInterface* hwInterface);
    // A new transport for the id, or null.
    virtual CHWInterface* CreateInterface(const CDeviceID& id) = 0;
    virtual void Idle();
    virtual bool ScanFireWireKind();
    virtual bool ScanKind5();
    // A new device: while arrivals are accepted and the selected device is virtual or not
    // connected, the list is rebuilt and the new device selected (true). Not accepted: the
    // changed flag is set (false).
    virtual bool DeviceArrived(const CDeviceID& id, IScsiPassThrough* deviceInterface);
    // The device with this id is gone: its interfaces disconnect; the selected one is deactivated.
    virtual void DeviceGone(const CDeviceID& id);
    // A known device is back: the selected camera back is attached and connected again. 0.
    virtual int32_t DeviceReturned(const CDeviceID& id);
    // Creates the folder (the last missing folder of its path).
    virtual bool CreateFolder(const CFileSpec& folder) = 0;
    virtual CFileSpec GetDevicesFolder();

    // Null when nothing is selected.
    CDevice* GetSelectedDevice() const;
    int16_t GetSelectedIndex() const { return fSelected; }
    int16_t DeviceCount() const { return int16_t(fDevices.size()); }
    // Null out of range.
    CDevice* GetDevice(int32_t index) const;
    void SetEnabled(bool enabled) { fEnabled = enabled; }
    bool IsEnabledFor(int32_t kind) const;
    // Whether the list changed since the last call.
    bool TakeChanged();
    void SetAcceptArrivals(bool accept) { fAcceptArrivals = accept; }
    bool GetAcceptArrivals() const { return fAcceptArrivals; }
    // The last FireWire device found sits behind a Thunderbolt bridge.
    void SetViaThunderbolt(bool thunderbolt) { fViaThunderbolt = thunderbolt; }
    bool IsViaThunderbolt() const { return fViaThunderbolt; }

    // Deactivates the old selection when it changes and activates the new one; -1 selects
    // nothing, as does an index past the list.
    void SelectIndex(int32_t index);
    // Index of the first device whose interface has the id (kind and index), else -1.
    int32_t FindDevice(const CDeviceID& id) const;
    bool SelectDeviceById(const CDeviceID& id);
    // The id of the device with this bus unique id; (-1, -1) for 0 or when none has it.
    CDeviceID FindByDeviceKey(uint64_t key) const;
    // Index of the first device of the same kind and name, else -1.
    int32_t FindDeviceByName(const CDevice& device) const;
    // Adds the device found at the id; false when there is none or no transport for the id.
    bool AddDevice(const CDeviceID& id);
    // Walks the addresses from startId (all of them with scanAll, until the first device with
    // stopAtFirst), adding the devices found; whether any was added.
    bool ScanKind(const CDeviceID& startId, bool scanAll, bool stopAtFirst);
    // Adds the camera back the interface reaches when the camera accepts it, with a transport of
    // its own and its folder.
    bool AddDeviceForInterface(CHWInterface* hwInterface);
    // Reads the device's names again and moves it to the folder they give.
    void RefreshDevice(CDevice& device);
    // The platform's removal of a service: the interfaces talking to it let go, and the camera
    // disconnects when the selected camera back was one of them.
    void DevicesTerminated(void* service);
    // The computer woke from sleep: the camera tethers its back again.
    void SystemWoke();
    // "C <name>" for a camera back, "S <name>" for other kinds, in the "Devices" folder.
    CFileSpec DeviceFolder(int32_t kind, const char* name);

protected:
    // Detaches the devices the camera talks through, deletes every device, selects nothing.
    void DeleteDevices();
    void AddVirtualDevice();

    std::vector<std::unique_ptr<CDevice>> fDevices;
    int16_t fSelected = -1;
    CCamera* fCamera = nullptr;
    bool fEnabled = false;
    bool fChanged = false;
    bool fAcceptArrivals = true;
    bool fViaThunderbolt = false;
};
