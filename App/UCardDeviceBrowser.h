#pragma once
// Cards as devices: a browser lists them and reports them as they come and go, and each device
// carries the application that starts when it is inserted, written in a session of its own.
// `CDeviceBrowser` and `CCardDevice` are what the card device controller talks to;
// `CCardDeviceBrowser` is this platform's browser: every volume mounted directly below the
// volumes root that has a file-system UUID, its name the mount point's last component, its
// identifier the UUID, its auto-launch application the registry's entry for that UUID.
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CAutoLaunchRegistry;
class CCardDevice;
class CDeviceBrowser;
class CMountWatcherQt;

class CCardDeviceDelegate {
public:
    virtual ~CCardDeviceDelegate() = default;
    // The session asked for is open (error 0), or could not be opened (the error).
    virtual void deviceDidOpenSessionWithError(CCardDevice* device, int32_t error) = 0;
    virtual void didRemoveDevice(CCardDevice* device) = 0;
};

class CDeviceBrowserDelegate {
public:
    virtual ~CDeviceBrowserDelegate() = default;
    // The device is in the browser's list already; more of the same burst follow when
    // `moreComing` is set.
    virtual void deviceBrowserDidAddDevice(CDeviceBrowser* browser, CCardDevice* device, bool moreComing) = 0;
    // The device has left the browser's list; it lives until this call returns.
    virtual void deviceBrowserDidRemoveDevice(CDeviceBrowser* browser, CCardDevice* device, bool moreGoing) = 0;
};

class CCardDevice {
public:
    enum eTransport { kTransportOther = 0, kTransportMassStorage = 1 };

    virtual ~CCardDevice() = default;
    virtual QString name() const = 0;
    virtual QString UUIDString() const = 0;
    virtual eTransport transportType() const = 0;
    virtual QString autoLaunchApplicationPath() const = 0;
    // Meant for an open session.
    virtual void setAutoLaunchApplicationPath(const QString& path) = 0;
    // The answer comes later on the main loop, to the delegate.
    virtual void requestOpenSession() = 0;
    virtual void requestCloseSession() = 0;

    CCardDeviceDelegate* delegate() const { return fDelegate; }
    void setDelegate(CCardDeviceDelegate* delegate) { fDelegate = delegate; }

private:
    CCardDeviceDelegate* fDelegate = nullptr;
};

class CDeviceBrowser {
public:
    // Device kinds and locations a browser may be asked for.
    static constexpr uint32_t kDeviceTypeCamera = 1;
    static constexpr uint32_t kDeviceLocationLocal = 256;

    virtual ~CDeviceBrowser() = default;
    CDeviceBrowserDelegate* delegate() const { return fDelegate; }
    void setDelegate(CDeviceBrowserDelegate* delegate) { fDelegate = delegate; }
    uint32_t browsedDeviceTypeMask() const { return fMask; }
    void setBrowsedDeviceTypeMask(uint32_t mask) { fMask = mask; }
    virtual void start() = 0;
    virtual void stop() = 0;
    // In the order they were added.
    virtual std::vector<CCardDevice*> devices() const = 0;

private:
    CDeviceBrowserDelegate* fDelegate = nullptr;
    uint32_t fMask = 0;
};

class CCardDeviceBrowser : public QObject, public CDeviceBrowser {
    Q_OBJECT

public:
    // Watches `volumesRoot`; UUIDs fall back to the links of `byUuidFolder`. A null registry
    // means the application's own.
    explicit CCardDeviceBrowser(std::shared_ptr<CAutoLaunchRegistry> registry = nullptr,
                                const QString& volumesRoot = QString(), QString byUuidFolder = "/dev/disk/by-uuid",
                                int latencyMs = 2000);
    ~CCardDeviceBrowser() override;

    // The first burst, the volumes mounted now, arrives on the main loop after this call.
    void start() override;
    void stop() override;
    std::vector<CCardDevice*> devices() const override;

private:
    class CVolumeDevice;

    // Brings the device list to what is mounted now: removals, then additions, each as a burst.
    void Update();

    std::shared_ptr<CAutoLaunchRegistry> fRegistry;
    QString fRoot;
    QString fByUuidFolder;
    int fLatencyMs = 2000;
    CMountWatcherQt* fWatcher = nullptr;
    bool fRunning = false;
    std::vector<std::shared_ptr<CVolumeDevice>> fDevices;
};
