#include "UDeviceManagerMac.h"

#include "UDebugManager.h"
#include "UFileReferencePersistentMac.h"
#include "UFireWireCdev.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UUdevDeviceSource.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace {

// Kinds below this have no transport on this platform.
constexpr int32_t kFirstTransportKind = 5;

// PrepareForSleep(bool) of the login manager.
int SleepSignal(sd_bus_message* message, void* data, sd_bus_error*)
{
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0)
        return 0;
    static_cast<CDeviceManagerMac*>(data)->PrepareForSleep(sleeping != 0);
    return 0;
}

} // namespace

CDeviceManagerMac::CDeviceManagerMac(CCamera* camera, IScsiDeviceSource* source) : CDeviceManager(camera)
{
    OpenSystemBus();
    CScsiTaskRegistry& registry = CScsiTaskRegistry::Instance();
    registry.SetListener(this);
    if (!source) {
        fUdevSource = std::make_unique<CUdevDeviceSource>();
        source = fUdevSource.get();
        // The register access of a back in its boot state; nothing is opened before it is used.
        fFireWireBus = std::make_unique<CFireWireCdev>();
        SetFireWireIo(fFireWireBus.get());
    }
    fSource = source;
    fSource->Start(registry);
}

CDeviceManagerMac::~CDeviceManagerMac()
{
    fSource->Stop();
    fUdevSource.reset();
    if (fFireWireBus) {
        SetFireWireIo(nullptr);
        fFireWireBus.reset();
    }
    CScsiTaskRegistry& registry = CScsiTaskRegistry::Instance();
    if (registry.GetListener() == this)
        registry.SetListener(nullptr);
    fSleepSlot = sd_bus_slot_unref(fSleepSlot);
    fBus = sd_bus_flush_close_unref(fBus);
    // The devices go with the base, while the registry still knows their entries.
}

CHWInterface* CDeviceManagerMac::CreateInterface(const CDeviceID& id)
{
    if (id.GetKind() < kFirstTransportKind)
        return nullptr;
    auto* hwInterface = new CHWInterfaceSCSITaskMac;
    hwInterface->SetDeviceID(id);
    return hwInterface;
}

bool CDeviceManagerMac::CreateFolder(const CFileSpec& folder)
{
    sFSRef ref;
    return MakeFSRef(folder, ref, true);
}

std::vector<int> CDeviceManagerMac::GetEventDescriptors() const
{
    std::vector<int> descriptors;
    if (fBus)
        if (const int descriptor = sd_bus_get_fd(fBus); descriptor >= 0)
            descriptors.push_back(descriptor);
    if (fUdevSource)
        if (const int descriptor = fUdevSource->GetDescriptor(); descriptor >= 0)
            descriptors.push_back(descriptor);
    return descriptors;
}

void CDeviceManagerMac::DispatchEvents()
{
    if (fUdevSource)
        fUdevSource->Dispatch();
    if (!fBus)
        return;
    // Each call handles at most one message; a negative answer means the bus is gone.
    int result;
    while ((result = sd_bus_process(fBus, nullptr)) > 0) {
    }
    if (result < 0) {
        DebugLog("CDeviceManagerMac: the system bus failed (%s); sleep and wake are no longer followed",
                 std::strerror(-result));
        fSleepSlot = sd_bus_slot_unref(fSleepSlot);
        fBus = sd_bus_flush_close_unref(fBus);
    }
}

void CDeviceManagerMac::PrepareForSleep(bool sleeping)
{
    // Going to sleep needs nothing of us; after waking the back is tethered again.
    if (!sleeping)
        SystemWoke();
}

void CDeviceManagerMac::OpenSystemBus()
{
    sd_bus* bus = nullptr;
    int result = sd_bus_open_system(&bus);
    if (result >= 0)
        result = sd_bus_match_signal(bus, &fSleepSlot, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "PrepareForSleep", &SleepSignal, this);
    if (result < 0) {
        DebugLog("CDeviceManagerMac: no system bus (%s); sleep and wake are not followed", std::strerror(-result));
        fSleepSlot = sd_bus_slot_unref(fSleepSlot);
        sd_bus_flush_close_unref(bus);
        return;
    }
    fBus = bus;
}
