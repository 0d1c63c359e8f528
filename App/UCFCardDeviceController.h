#pragma once
// The card device controller: tells the import and export controller whether this application
// starts when the current card is inserted, and sets or clears that registration, through the
// card device browser. Main loop only: the browser and its devices call back there.
#include "UCardDeviceBrowser.h"

#include <QString>

#include <memory>

// What the import delegate answers: whether this application is the card's auto-launch
// application, the card's name and its identifier.
class CAutoLaunchInfoDelegate {
public:
    virtual ~CAutoLaunchInfoDelegate() = default;
    virtual void autoLaunchInfo(bool set, const QString& cardName, const QString& uuid) = 0;
};

class CFCardDeviceController : public CDeviceBrowserDelegate, public CCardDeviceDelegate {
public:
    // Local cameras: the camera device type with the local location.
    static constexpr uint32_t kBrowsedDeviceTypeMask =
        CDeviceBrowser::kDeviceTypeCamera | CDeviceBrowser::kDeviceLocationLocal;

    // Browses this platform's cards.
    CFCardDeviceController();
    // Browses with `browser` (started here).
    explicit CFCardDeviceController(std::unique_ptr<CDeviceBrowser> browser);
    ~CFCardDeviceController() override;
    CFCardDeviceController(const CFCardDeviceController&) = delete;
    CFCardDeviceController& operator=(const CFCardDeviceController&) = delete;

    virtual void startBrowsing();
    virtual void stopBrowsing();
    // Asks for the card's auto-launch information; the answer arrives as the delegate's
    // autoLaunchInfo, for every device of that name. A null name asks nothing.
    virtual void requestAutoLaunchInfo(const QString& cardName);
    void checkRequest();
    // Registers this application for the card (remove false) or clears its registration, on the
    // devices of that name whose state differs; the answer arrives as the delegate's
    // autoLaunchInfo once the change is made.
    virtual void updateAutoLaunchPath(const QString& cardName, bool remove);

    void deviceBrowserDidAddDevice(CDeviceBrowser* browser, CCardDevice* device, bool moreComing) override;
    void deviceBrowserDidRemoveDevice(CDeviceBrowser* browser, CCardDevice* device, bool moreGoing) override;
    void didRemoveDevice(CCardDevice* device) override;
    void deviceDidOpenSessionWithError(CCardDevice* device, int32_t error) override;

    CAutoLaunchInfoDelegate* importDelegate() const { return fImportDelegate; }
    void setImportDelegate(CAutoLaunchInfoDelegate* delegate) { fImportDelegate = delegate; }
    QString zevrinRazarPath() const { return fZevrinRazarPath; }
    void setZevrinRazarPath(const QString& path) { fZevrinRazarPath = path; }
    QString requestCardName() const { return fRequestCardName; }
    void setRequestCardName(const QString& name) { fRequestCardName = name; }

    CDeviceBrowser* deviceBrowser() const { return fDeviceBrowser.get(); }

private:
    bool Qualifies(const CCardDevice* device, const QString& cardName) const;
    // After a burst: ready when the browser has a device; an open request is then answered.
    void BrowserSettled();

    std::unique_ptr<CDeviceBrowser> fDeviceBrowser;
    CAutoLaunchInfoDelegate* fImportDelegate = nullptr;
    QString fZevrinRazarPath;
    QString fRequestCardName;
    bool fRequestInitiated = false;
    bool fRequestServed = false;
    bool fBrowserIsReady = false;
    int fSessionTask = 0;       // 1 set the registration, 0 clear it, -1 nothing
    int fSessionsOpening = 0;   // sessions asked for and not answered yet
};
