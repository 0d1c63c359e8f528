#include "UHWInterfaceSCSITaskMac.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "UClock.h"
#include "UDebugManager.h"
#include "UScsiPassThrough.h"
#include "UScsiTaskRegistry.h"

namespace {

// What the log says of the transport's own failures, by task status 1 to 5.
const char* const kTransportStatusTexts[] = {
    "",
    "(TaskTimeoutOccurred) ",
    "(ProtocolTimeoutOccurred) ",
    "(DeviceNotResponding) ",
    "(DeviceNotPresent) ",
    "(DeliveryFailure) ",
};

const char* TransportStatusText(uint16_t status)
{
    return status < std::size(kTransportStatusTexts) ? kTransportStatusTexts[status] : "";
}

// Groups 0 and 6 go out with six bytes, every other opcode with ten, the 12-byte group 5
// included: the backs take nothing longer.
uint8_t SentCdbLength(uint8_t opcode)
{
    return opcode <= 0x1F || (opcode >= 0xC0 && opcode <= 0xDF) ? 6 : 10;
}

char Flag(bool set)
{
    return set ? 'T' : 'F';
}

} // namespace

CHWInterfaceSCSITaskMac::CHWInterfaceSCSITaskMac()
{
    CScsiTaskRegistry::Instance();
    // Until identification says otherwise, four 0xFF bytes read by READ(10) mean busy.
    fSelfReportsBusy = 0;
}

CHWInterfaceSCSITaskMac::~CHWInterfaceSCSITaskMac()
{
    ReleaseTasks();
}

int16_t CHWInterfaceSCSITaskMac::SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async)
{
    const uint8_t opcode = cdb[0];
    if (fVerbose != 0)
        DebugMessage("SendCommand %i", opcode);
    sScsiEntry entry;
    if (!CScsiTaskRegistry::Instance().Find(fID, entry) || !entry.fDevice)
        return -1;

    // A synchronous command claims the interface; a second one, from any thread, is refused
    // while it runs.
    uint8_t idle = 0;
    if (fDeviceLost != 0 || fSyncBusy != 0 || (!async && !fSyncBusy.compare_exchange_strong(idle, 1))) {
        DebugMessage("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) failed %p %c %c", opcode,
                     static_cast<void*>(entry.fDevice.get()), Flag(fDeviceLost != 0), Flag(fSyncBusy != 0));
        return -1;
    }

    if (!IsConnected() || fOpened != entry.fDevice) {
        DebugMessage("SendCommand: Connecting");
        Connect();
    }
    if (!IsConnected()) {
        // Without exclusive access the device takes no command from us.
        fSyncBusy = 0;
        DebugMessage("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) no task %d res %d\n", opcode, fStatus, -1);
        return -1;
    }
    IScsiPassThrough& device = *entry.fDevice;
    if (async && fAsyncInFlight != 0)
        ReleaseTasks();                         // the command still running is given up

    std::memset(fSense, 0, sizeof(fSense));
    // The caller's block may be the stored copy itself (ResendLastCommand): take it before the
    // copy is replaced.
    sScsiCommand command;
    command.fCdbLength = SentCdbLength(opcode);
    std::memcpy(command.fCdb, cdb, command.fCdbLength);
    RememberCommand(command.fCdb, length, buffer, async);
    // Only the copy on the wire carries the logical unit.
    if (fID.GetUnit() > 0)
        command.fCdb[1] = uint8_t(command.fCdb[1] | (fID.GetUnit() << 5));
    // A command without a buffer has no data phase, whatever length it names.
    if (buffer != nullptr && length > 0) {
        command.fDirection = IsDataOut(command.fCdb) ? eDataDirection::kToDevice : eDataDirection::kFromDevice;
        command.fBuffer = buffer;
        command.fLength = length;
    }
    command.fTimeoutMs = fTimeoutMs;
    if (reinterpret_cast<uintptr_t>(buffer) % 4 != 0)
        DebugMessage("Unaligned dataptr!");

    WaitForCommandGap();

    if (async) {
        fCommandComplete = 0;
        fAsyncInFlight = 1;
        fAsyncDevice = entry.fDevice;
        const int32_t started = device.Submit(command);
        if (started == 0)
            return 1;
        // A command that never started is not reported as started.
        fAsyncInFlight = 0;
        fAsyncDevice.reset();
        std::fprintf(stderr, "CHWInterfaceSCSITaskMac::SendCommand error %d\n", started);
        return int16_t(uint16_t(started));
    }

    sScsiOutcome outcome;
    device.Execute(command, outcome);
    ProcessCompletion(outcome);
    if (fStatus == kStatusGood)
        CheckBusyData(0, nullptr);
    fCommandComplete = 1;
    int16_t result = 0;
    if (outcome.fPlatformResult != 0) {
        DebugMessage("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) ExecuteTaskSync returned %x", opcode,
                     unsigned(outcome.fPlatformResult));
        result = int16_t(uint16_t(outcome.fPlatformResult));
    }
    if (fStatus != kStatusGood && fStatus != kStatusBusy) {
        // Status 2 is also check condition, which comes with its sense data: that is no time-out.
        const bool checkCondition = fStatus == kStatusCheckCondition && fSense[2] != 0;
        DebugMessage("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) status %d %sres %d\n", opcode, fStatus,
                     checkCondition ? "" : TransportStatusText(fStatus), result);
        if (fStatus == kScsiDeviceNotPresent)
            fDeviceLost = 1;
    }
    fSyncBusy = 0;
    if (outcome.fPlatformResult != 0)
        std::fprintf(stderr, "CHWInterfaceSCSITaskMac::SendCommand error %d\n", outcome.fPlatformResult);
    return result;
}

void CHWInterfaceSCSITaskMac::ProcessCompletion(const sScsiOutcome& outcome)
{
    std::memcpy(fSense, outcome.fSense, sizeof(fSense));
    fStatus = outcome.fTaskStatus;
    // Sense data means check condition, whatever status came with it.
    if (fSense[2] != 0)
        fStatus = kStatusCheckCondition;
    // The whole byte 2 goes into the event, flags and all.
    if (fStatus == kStatusCheckCondition && fSense[2] != 0)
        PushEvent(uint32_t(fSense[12]) | uint32_t(fSense[2]) << 8);
    fLastResidual = outcome.fResidual;
    fLastCompletion = CurrentClock().NowMilliseconds();
    fCompletedOnce = true;
}

void CHWInterfaceSCSITaskMac::WaitForCommandGap()
{
    if (fMinCommandGapMs == 0 || !fCompletedOnce)
        return;
    // A negative gap is in microseconds; the clock counts milliseconds, so it is rounded up to
    // keep it a minimum.
    const int64_t gap = fMinCommandGapMs > 0 ? fMinCommandGapMs : (-int64_t(fMinCommandGapMs) + 999) / 1000;
    const int64_t waited = CurrentClock().NowMilliseconds() - fLastCompletion;
    if (waited < gap)
        CurrentClock().Sleep(gap - waited);
}

bool CHWInterfaceSCSITaskMac::IsCommandComplete()
{
    if (fCommandComplete != 0)
        return true;
    if (fAsyncInFlight != 0 && fAsyncDevice) {
        sScsiOutcome outcome;
        if (fAsyncDevice->Poll(1, outcome))
            CompleteAsync(outcome);
    } else {
        CurrentClock().Sleep(1);                // nothing to wait for: a caller's loop still takes time
    }
    return fCommandComplete != 0;
}

void CHWInterfaceSCSITaskMac::CompleteAsync(const sScsiOutcome& outcome)
{
    fCommandComplete = 1;
    fAsyncInFlight = 0;
    fAsyncDevice.reset();
    ProcessCompletion(outcome);
    // A device that is not there stays lost, however the command was sent.
    if (fStatus == kScsiDeviceNotPresent)
        fDeviceLost = 1;
    if (outcome.fPlatformResult != 0)
        std::fprintf(stderr, "CHWInterfaceSCSITaskMac::SendCommand error %d\n", outcome.fPlatformResult);
    // Four 0xFF bytes mean busy only in an answer the device gave without complaint.
    if (fStatus == kStatusGood)
        CheckBusyData(0, nullptr);
    FireCompletion();
}

void CHWInterfaceSCSITaskMac::SetDeviceLost(bool lost)
{
    fDeviceLost = lost ? 1 : 0;
}

bool CHWInterfaceSCSITaskMac::IsDeviceLost()
{
    return fDeviceLost != 0;
}

bool CHWInterfaceSCSITaskMac::NextDevice()
{
    Disconnect();
    const CScsiTaskRegistry& registry = CScsiTaskRegistry::Instance();
    CDeviceID next;
    if (registry.IsRegistered(fID)) {
        if (!registry.Next(fID, next))
            return false;
    } else if (fID == CDeviceID(5, 0)) {
        if (!registry.First(next))
            return false;
    } else {
        return false;
    }
    fID = next;
    RefreshDeviceKey();
    return true;
}

uint32_t CHWInterfaceSCSITaskMac::MaxTransferSize()
{
    return fMaxTransfer;
}

bool CHWInterfaceSCSITaskMac::Connect()
{
    sScsiEntry entry;
    if (!CScsiTaskRegistry::Instance().Find(fID, entry) || !entry.fDevice) {
        fConnected = 0;
        return false;
    }
    fID = entry.fID;
    ReleaseTasks();
    // Our own access, held by another interface of this process, counts as ours.
    const int32_t opened = entry.fDevice->Open();
    if (opened != 0 && opened != kScsiAlreadyOpenHere) {
        fConnected = 0;
        return false;
    }
    fConnected = 1;
    fOpened = entry.fDevice;
    fConnectedService = entry.fHandle;
    const uint32_t deviceMax = entry.fDevice->MaxTransfer();
    fMaxTransfer = deviceMax > 0 ? std::min(kDefaultMaxTransfer, deviceMax) : kDefaultMaxTransfer;
    return true;
}

bool CHWInterfaceSCSITaskMac::Disconnect()
{
    if (!fOpened)                               // nothing of ours to give up
        return CScsiTaskRegistry::Instance().IsRegistered(fID);
    ReleaseTasks();
    if (fOpened->Close() != 0)
        return false;
    fOpened.reset();
    fConnected = 0;
    return true;
}

bool CHWInterfaceSCSITaskMac::DeviceRemoved(void* service)
{
    if (!IsConnected() || fConnectedService == 0 || CScsiTaskRegistry::ServicePointer(fConnectedService) != service)
        return false;
    fConnected = 0;
    return true;
}

void CHWInterfaceSCSITaskMac::RefreshDeviceKey()
{
    sScsiEntry entry;
    if (CScsiTaskRegistry::Instance().Find(fID, entry))
        fDeviceKey = entry.fGuid;
}

IScsiPassThrough* CHWInterfaceSCSITaskMac::GetTaskDeviceInterface() const
{
    sScsiEntry entry;
    return CScsiTaskRegistry::Instance().Find(fID, entry) ? entry.fDevice.get() : nullptr;
}

void* CHWInterfaceSCSITaskMac::GetService() const
{
    sScsiEntry entry;
    return CScsiTaskRegistry::Instance().Find(fID, entry) ? CScsiTaskRegistry::ServicePointer(entry.fHandle) : nullptr;
}

void CHWInterfaceSCSITaskMac::ReleaseTasks()
{
    if (fAsyncInFlight != 0 && fAsyncDevice)
        fAsyncDevice->Abort();
    fAsyncInFlight = 0;
    fAsyncDevice.reset();
}
