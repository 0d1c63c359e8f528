/*
 * Answers whether this application is registered for a named card and changes that registration,
 * joining a device browser to an import delegate. A request is remembered until the browser has
 * settled with at least one device, and checkRequest then reports every matching device. A change
 * opens a session on each device whose state differs; the path is written when the session opens,
 * and the delegate is told the state read back. All sessions share one task and one counter of
 * pending answers.
 */
#include "UCFCardDeviceController.h"

#include "UAutoLaunchRegistry.h"
#include "UDebugManager.h"

CFCardDeviceController::CFCardDeviceController() : CFCardDeviceController(std::make_unique<CCardDeviceBrowser>())
{
}

CFCardDeviceController::CFCardDeviceController(std::unique_ptr<CDeviceBrowser> browser)
    : fDeviceBrowser(std::move(browser)), fZevrinRazarPath(QString::fromStdString(CurrentExecutablePath()))
{
    // Delegate and mask are set before the start, so that devices found during the start are
    // already reported here.
    fDeviceBrowser->setDelegate(this);
    fDeviceBrowser->setBrowsedDeviceTypeMask(kBrowsedDeviceTypeMask);
    fDeviceBrowser->start();
}

CFCardDeviceController::~CFCardDeviceController()
{
    // The devices outlive this controller inside the browser: none may call back into it.
    for (CCardDevice* device : fDeviceBrowser->devices())
        if (device->delegate() == this)
            device->setDelegate(nullptr);
    fDeviceBrowser->setDelegate(nullptr);
}

void CFCardDeviceController::startBrowsing()
{
    fDeviceBrowser->start();
}

void CFCardDeviceController::stopBrowsing()
{
    fDeviceBrowser->stop();
}

bool CFCardDeviceController::Qualifies(const CCardDevice* device, const QString& cardName) const
{
    // A name need not be unique, so callers go through all devices and may find several that
    // qualify.
    return device->transportType() == CCardDevice::kTransportMassStorage && device->name() == cardName;
}

void CFCardDeviceController::requestAutoLaunchInfo(const QString& cardName)
{
    // Stored even when null: the earlier card is then no longer the current one, and
    // updateAutoLaunchPath turns a change for it away.
    fRequestCardName = cardName;
    if (cardName.isNull())
        return;
    fRequestInitiated = true;
    fRequestServed = false;
    // If the browser is not ready yet, the request stays open and BrowserSettled serves it.
    if (fBrowserIsReady)
        checkRequest();
}

void CFCardDeviceController::checkRequest()
{
    for (CCardDevice* device : fDeviceBrowser->devices()) {
        if (!Qualifies(device, fRequestCardName))
            continue;
        const bool registered = device->autoLaunchApplicationPath() == fZevrinRazarPath;
        if (fImportDelegate)
            fImportDelegate->autoLaunchInfo(registered, fRequestCardName, device->UUIDString());
        // Set only when a device matched. A request for a card that is not there stays open and is
        // tried again when the browser next settles.
        fRequestServed = true;
    }
}

void CFCardDeviceController::updateAutoLaunchPath(const QString& cardName, bool remove)
{
    if (cardName != fRequestCardName)
        return;
    for (CCardDevice* device : fDeviceBrowser->devices()) {
        if (!Qualifies(device, cardName))
            continue;
        const bool registered = device->autoLaunchApplicationPath() == fZevrinRazarPath;
        // Registering (remove false) goes on only with devices not registered yet, and clearing
        // (remove true) only with registered ones. Devices already in the wanted state are passed
        // over and cause no answer.
        if (registered != remove)
            continue;
        fSessionTask = remove ? 0 : 1;
        device->setDelegate(this);
        // Counted before the session is requested, so that an answer arriving during the call
        // finds itself included.
        ++fSessionsOpening;
        device->requestOpenSession();
    }
}

void CFCardDeviceController::BrowserSettled()
{
    // A browser without devices does not count as ready, so new requests wait for the next device.
    fBrowserIsReady = !fDeviceBrowser->devices().empty();
    if (fBrowserIsReady && fRequestInitiated && !fRequestServed)
        checkRequest();
}

void CFCardDeviceController::deviceBrowserDidAddDevice(CDeviceBrowser*, CCardDevice*, bool moreComing)
{
    // Not ready in the middle of a burst: a request made now waits for the last device and is then
    // answered for all of them together.
    fBrowserIsReady = false;
    if (moreComing)
        return;
    BrowserSettled();
}

void CFCardDeviceController::deviceBrowserDidRemoveDevice(CDeviceBrowser*, CCardDevice*, bool moreGoing)
{
    fBrowserIsReady = false;
    if (moreGoing || !fImportDelegate)
        return;
    BrowserSettled();
}

void CFCardDeviceController::didRemoveDevice(CCardDevice*)
{
}

void CFCardDeviceController::deviceDidOpenSessionWithError(CCardDevice* device, int32_t error)
{
    if (fSessionsOpening > 0)
        --fSessionsOpening;
    if (error != 0) {
        DebugMessage("CFCardDeviceController - the session of card \"%s\" did not open (error %d)",
                     device->name().toUtf8().constData(), int(error));
        return;
    }
    // A session that opens with no task pending, or after the current card has changed, is closed
    // with its registration untouched.
    if (fSessionTask == -1 || device->name() != fRequestCardName) {
        device->requestCloseSession();
        return;
    }
    device->setAutoLaunchApplicationPath(fSessionTask == 1 ? fZevrinRazarPath : QString(""));
    device->requestCloseSession();
    // What the device holds now: a write that failed inside the session is not told as made.
    const bool registered = device->autoLaunchApplicationPath() == fZevrinRazarPath;
    if (fImportDelegate)
        fImportDelegate->autoLaunchInfo(registered, fRequestCardName, device->UUIDString());
    // Every device of the card gets its session: the task ends with the last of them.
    if (fSessionsOpening == 0)
        fSessionTask = -1;
}
