/*
 * Keeps a list of devices in step with the volumes mounted below one folder. start() creates a
 * mount watcher and queues a first Update(); after that each change the watcher reports runs
 * Update() again, which compares the mount table with the list and tells the delegates what went
 * and what came. A device keeps only its mount point, UUID and name, and reads and writes its
 * auto-launch path through the browser's registry, so it depends on the browser that made it.
 */
#include "UCardDeviceBrowser.h"

#include "UAutoLaunchRegistry.h"
#include "UDebugManager.h"
#include "UMountWatcher.h"
#include "UMountWatcherQt.h"
#include "UVolumeUUID.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <filesystem>

// One mounted volume. Its session is the registry: opening one checks that the registry can be
// written, and the answer comes on the main loop with that check's error.
class CCardDeviceBrowser::CVolumeDevice : public CCardDevice {
public:
    CVolumeDevice(CCardDeviceBrowser* browser, std::string mountPoint, std::string uuid)
        : fBrowser(browser), fMountPoint(std::move(mountPoint)), fUUID(std::move(uuid)),
          fName(QString::fromStdString(std::filesystem::path(fMountPoint).filename().string()))
    {
    }

    const std::string& MountPoint() const { return fMountPoint; }
    const std::string& UUID() const { return fUUID; }

    QString name() const override { return fName; }
    QString UUIDString() const override { return QString::fromStdString(fUUID); }
    eTransport transportType() const override { return kTransportMassStorage; }
    QString autoLaunchApplicationPath() const override
    {
        return QString::fromStdString(fBrowser->fRegistry->PathFor(fUUID));
    }
    void setAutoLaunchApplicationPath(const QString& path) override
    {
        // A failure is logged where it happens; the registry then keeps what it had.
        fBrowser->fRegistry->SetPath(fUUID, path.toStdString());
    }
    void requestOpenSession() override
    {
        // The request holds only a weak reference, so a pending answer does not keep a removed
        // device alive. The browser is the timer's context, which drops the call if the browser is
        // destroyed first.
        std::weak_ptr<CVolumeDevice> self = Self();
        QTimer::singleShot(0, fBrowser, [self] {
            // A device that went before its session opened is told nothing.
            if (const std::shared_ptr<CVolumeDevice> device = self.lock()) {
                const int32_t error = device->fBrowser->fRegistry->CheckWritable();
                if (CCardDeviceDelegate* delegate = device->delegate())
                    delegate->deviceDidOpenSessionWithError(device.get(), error);
            }
        });
    }
    void requestCloseSession() override {}

private:
    std::shared_ptr<CVolumeDevice> Self()
    {
        // The list owns the devices, so the owning pointer is looked up there. A device that is
        // not in the list gets null, and its request to open a session then goes unanswered.
        for (const auto& device : fBrowser->fDevices)
            if (device.get() == this)
                return device;
        return nullptr;
    }

    CCardDeviceBrowser* fBrowser;
    std::string fMountPoint;
    std::string fUUID;
    // Computed from fMountPoint in the constructor, so it must stay declared below it: members are
    // initialised in the order of declaration.
    QString fName;
};

CCardDeviceBrowser::CCardDeviceBrowser(std::shared_ptr<CAutoLaunchRegistry> registry, const QString& volumesRoot,
                                       QString byUuidFolder, int latencyMs)
    : fRegistry(registry ? std::move(registry) : std::make_shared<CAutoLaunchRegistry>()),
      fRoot(volumesRoot.isEmpty() ? QString::fromStdString(VolumesRoot()) : volumesRoot),
      fByUuidFolder(std::move(byUuidFolder)), fLatencyMs(latencyMs)
{
}

CCardDeviceBrowser::~CCardDeviceBrowser() = default;

void CCardDeviceBrowser::start()
{
    if (fRunning)
        return;
    fRunning = true;
    fWatcher = new CMountWatcherQt(fRoot, this, fLatencyMs);
    // The changed paths are ignored, because Update() compares the whole list with the mount table
    // each time.
    connect(fWatcher, &CMountWatcherQt::changesAtPaths, this, [this] { Update(); });
    // Queued, so the delegate hears of the first devices only after start() has returned. If
    // stop() comes first, Update() finds fRunning false and does nothing.
    QTimer::singleShot(0, this, [this] { Update(); });
}

void CCardDeviceBrowser::stop()
{
    if (!fRunning)
        return;
    // The device list is kept and no removal is reported; after another start() only the
    // differences from it are told.
    fRunning = false;
    delete fWatcher;
    fWatcher = nullptr;
}

std::vector<CCardDevice*> CCardDeviceBrowser::devices() const
{
    std::vector<CCardDevice*> devices;
    for (const auto& device : fDevices)
        devices.push_back(device.get());
    return devices;
}

void CCardDeviceBrowser::Update()
{
    if (!fRunning || !fWatcher)
        return;
    // Only local cameras are listed here: a browser asked for something else lists nothing.
    const uint32_t wanted = kDeviceTypeCamera | kDeviceLocationLocal;
    // Both bits must be set: the wanted mask is 1 + 256 = 257, so a mask of 1 alone lists nothing.
    // The devices listed until then are reported as removed.
    const bool listing = (browsedDeviceTypeMask() & wanted) == wanted;
    // Read once, so that the volumes and their sources come from the same state of the table.
    const std::vector<sMountEntry> table = ReadMountTable();
    const std::vector<std::string> mounted =
        listing ? MountedVolumes(fRoot.toStdString(), table) : std::vector<std::string>();
    const auto sourceOf = [&table](const std::string& mountPoint) {
        std::string source;
        for (const sMountEntry& entry : table)   // the last mount on a point is the one seen
            if (entry.fMountPoint == mountPoint)
                source = entry.fSource;
        return source;
    };

    // These shared pointers keep each removed device alive after it leaves fDevices, until the
    // delegates have been told.
    std::vector<std::shared_ptr<CVolumeDevice>> gone;
    for (const auto& device : fDevices)
        if (std::find(mounted.begin(), mounted.end(), device->MountPoint()) == mounted.end())
            gone.push_back(device);
    std::vector<std::shared_ptr<CVolumeDevice>> come;
    for (const std::string& mountPoint : mounted) {
        const bool known = std::any_of(fDevices.begin(), fDevices.end(),
                                       [&](const auto& device) { return device->MountPoint() == mountPoint; });
        if (known)
            continue;
        // A volume without a UUID is no device.
        std::string uuid = MountedVolumeUUID(sourceOf(mountPoint), mountPoint, fByUuidFolder.toStdString());
        if (!uuid.empty())
            come.push_back(std::make_shared<CVolumeDevice>(this, mountPoint, std::move(uuid)));
    }

    // A delegate may destroy this browser during a call; the pointer then turns null and the loops
    // stop before the next device.
    QPointer<CCardDeviceBrowser> alive(this);
    for (size_t i = 0; i < gone.size() && alive; ++i) {
        fDevices.erase(std::find(fDevices.begin(), fDevices.end(), gone[i]));
        if (CCardDeviceDelegate* delegate = gone[i]->delegate())
            delegate->didRemoveDevice(gone[i].get());
        // The flag is false only for the last of the burst: three removals give true, true, false.
        if (CDeviceBrowserDelegate* delegate = this->delegate())
            delegate->deviceBrowserDidRemoveDevice(this, gone[i].get(), i + 1 < gone.size());
    }
    for (size_t i = 0; i < come.size() && alive; ++i) {
        // Listed before the delegate is told, so that the delegate can ask for a session at once:
        // Self() finds the device only in this list.
        fDevices.push_back(come[i]);
        if (CDeviceBrowserDelegate* delegate = this->delegate())
            delegate->deviceBrowserDidAddDevice(this, come[i].get(), i + 1 < come.size());
    }
}
