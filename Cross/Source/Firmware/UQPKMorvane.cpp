/*
 * Drives the relay through the digital back's mode pages, in two forms that share their templates
 * and differ in the page layouts they pass in. Connect prepares the body, waits, switches the
 * relay on and sets fConnected, without which the message, wake-up and bulk calls return at once.
 * Sending frames a message and hands it to the relay page, and receiving fetches what the back has
 * collected. The page objects are the host's copies: a setter changes only the copy until
 * WriteModePage sends it. The later form can also hand over a whole image in pieces, after which
 * its progress is read from the same relay page.
 */
#include "UQPKMorvane.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UHWInterface.h"
#include "UMessageFactory.h"
#include "UProgress.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Any step of Connect that fails answers this one number; the caller cannot tell a cancel from a
// failed page transfer.
constexpr int32_t kFailed = CQPKLib::kNotConnected;

}   // namespace

CQPKMorvane::CQPKMorvane(CProgress* progress, CCamera* camera, tQPKLogProc log)
    : fLog(log), fCamera(camera), fProgress(progress)
{
}

CQPKMorvane::~CQPKMorvane() = default;

CCameraHW* CQPKMorvane::HW() const
{
    return fCamera ? fCamera->GetHW() : nullptr;
}

CHWInterface* CQPKMorvane::Transport() const
{
    CCameraHW* hw = HW();
    return hw ? hw->GetInterface() : nullptr;
}

void CQPKMorvane::Log(const char* line) const
{
    if (fLog)
        fLog(line);
}

// A missing progress object counts as a stop, just as a cancel does, so Connect cannot get through
// without one.
bool CQPKMorvane::MayGoOn()
{
    return fProgress && !fProgress->IsCancelled();
}

// Tells the missing progress object apart from a cancel, which MayGoOn does not.
int32_t CQPKMorvane::CheckCancel()
{
    if (!fProgress)
        return CQPKLib::kNoDeviceSelected;
    return fProgress->IsCancelled() ? CQPKLib::kUserAborted : CQPKLib::kNoError;
}

// Each transfer is preceded by a cancel check, so a cancel takes effect between two page
// transfers. The page is read first so that the writes change only the relay's own fields. The
// caller must have found the hardware already.
template <class RelayPage>
bool CQPKMorvane::SwitchRelayOn(RelayPage& relay)
{
    CCameraHW& hw = *HW();
    if (!MayGoOn() || hw.ReadModePage(relay, kModePageRelay) != 0)
        return false;
    relay.SetRelayEnabled(1);
    if (!MayGoOn() || hw.WriteModePage(relay, kModePageRelay) != 0)
        return false;
    relay.SetRelayOption(1);
    if (!MayGoOn() || hw.WriteModePage(relay, kModePageRelay) != 0)
        return false;
    // This 0 is set in the host's copy only and is not written here. The read after it brings in
    // the state by which Connect judges whether a relay is present.
    relay.SetRelayOption(0);
    return MayGoOn() && hw.ReadModePage(relay, kModePageRelay) == 0;
}

// Connect gets here only after it has found the hardware, and the calls that test fConnected rely
// on that when they use HW() without a check of their own.
int32_t CQPKMorvane::Connected(bool relayPresent)
{
    if (relayPresent) {
        fConnected = true;
        return CQPKLib::kNoError;
    }
    if (gMessageFactory)
        gMessageFactory->ShowAlert("Ostra1FirmwareInfo", 13);
    fConnected = false;
    return kFailed;
}

int32_t CQPKMorvane::Connect()
{
    CCameraHW* hw = HW();
    CHWInterface* transport = Transport();
    if (!hw || !transport)
        return kFailed;
    // A transport that is already open is used as it is, and no log line claims a new connection.
    if (!transport->IsConnected()) {
        transport->Connect();
        Log("Camera connected!");
    }
    // The body is told to hand its bus to the back, and the display to show it.
    if (hw->ReadModePage(fBodyPage, kModePageCameraBody) != 0)
        return kFailed;
    fBodyPage.SetBodyValue(kRelayBodyValue);
    fBodyPage.SetChangeBits(1);
    if (!MayGoOn() || hw->WriteModePage(fBodyPage, kModePageCameraBody) != 0)
        return kFailed;
    if (!MayGoOn() || hw->ReadModePage(fDisplayPage, kModePageDisplaySetup) != 0)
        return kFailed;
    fDisplayPage.SetDisplayValue(kRelayBodyValue);
    if (!MayGoOn() || hw->WriteModePage(fDisplayPage, kModePageDisplaySetup) != 0)
        return kFailed;
    // The relay page is not touched until the body and the display have had this time to change
    // over.
    CQPKLib::Delay(kSwitchWaitMs);
    if (!SwitchRelayOn(fRelayPage))
        return kFailed;
    return Connected(fRelayPage.GetRelayStatus() != 0);
}

// Does nothing unless fConnected is set, so it has to run before that flag is cleared. A failed
// transfer is passed over, and the disconnection goes on.
template <class RelayPage>
void CQPKMorvane::SwitchRelayOff(RelayPage& relay)
{
    if (!fConnected)
        return;
    CCameraHW* hw = HW();
    if (hw && hw->ReadModePage(relay, kModePageRelay) == 0) {
        relay.SetRelayEnabled(0);
        hw->WriteModePage(relay, kModePageRelay);
    }
}

int32_t CQPKMorvane::Disconnect()
{
    // The relay goes off first, because the page transfers need the transport that is closed next.
    SwitchRelayOff(fRelayPage);
    CHWInterface* transport = Transport();
    if (transport && transport->IsConnected()) {
        transport->Disconnect();
        Log("Camera disconnected!");
    }
    fConnected = false;
    return CQPKLib::kNoError;
}

// Starts from a closed transport and opens it afresh; -1 also means that it was still open after
// Disconnect. The transport stays open at the end, but fConnected is false, so messages need a new
// Connect.
int32_t CQPKMorvane::Reboot()
{
    Disconnect();
    CCameraHW* hw = HW();
    CHWInterface* transport = Transport();
    if (!hw || !transport || transport->IsConnected())
        return -1;
    transport->Connect();
    int32_t result = hw->ReadModePage(fBodyPage, kModePageCameraBody);
    if (result != 0)
        return result;
    CQPKLib::Delay(kSwitchWaitMs);
    if (!MayGoOn())
        return kRebootCancelled;
    fBodyPage.SetBodyValue(kRelayBodyValue);
    fBodyPage.SetChangeBits(1);
    result = hw->WriteModePage(fBodyPage, kModePageCameraBody);
    // The wait comes before the result is examined, so it is kept after a failed write too.
    CQPKLib::Delay(kSwitchWaitMs);
    if (result != 0)
        return result;
    hw->SendResetCommand(kBackResetCode);
    return CQPKLib::kNoError;
}

// Adds the check byte and the end marker to the caller's header and payload. The module query 84
// 50 01 80 has a payload of 1, so four bytes are copied; their XOR is 0x55, and the frame becomes
// 84 50 01 80 55 FF. The relay page is given the payload length, not the frame's.
template <class RelayPage>
int32_t CQPKMorvane::SendThrough(RelayPage& relay, const uint8_t* message)
{
    if (!fConnected)
        return CQPKLib::kNotConnected;
    if (!message)
        return CQPKLib::kInvalidParameter;
    const uint32_t payload = message[2];
    // The frame takes payload + 5 bytes, so 27 fills its 32 exactly; a longer one has to be
    // refused before the copy.
    if (payload > CQPKLib::kMaxPayload)
        return CQPKLib::kMessageTooLong;
    uint8_t framed[CQPKLib::kMessageLength] = {};
    std::memcpy(framed, message, payload + 3);
    uint8_t check = 0;
    for (uint32_t i = 0; i < payload + 3; ++i)
        check ^= framed[i];
    framed[payload + 3] = check;
    framed[payload + 4] = 0xFF;
    // A page write that failed is the send's failure: the message never reached the back.
    return relay.SendMessage(*HW(), framed, payload);
}

// A status page that cannot be read counts as still sending, so a passing read error costs only
// another round. If the sending bit does not clear in time, the answer is kNotAcknowledged.
template <class StatusPage>
int32_t CQPKMorvane::WaitSentThrough(StatusPage& status)
{
    if (!fConnected)
        return CQPKLib::kNotConnected;
    const uint32_t start = fCamera->GetMilliseconds();
    for (;;) {
        if (HW()->ReadModePage(status, kModePageStatus) == 0 && (status.GetStatusBits() & kStatusSending) == 0)
            return CQPKLib::kNoError;
        if (fCamera->GetMilliseconds() - start > kSentTimeoutMs)
            return CQPKLib::kNotAcknowledged;
        CQPKLib::Delay(0);
    }
}

// A failed transfer and an empty relay both answer kReceiveEmpty, so WaitForReply goes on polling
// until its own time-out instead of giving up. The buffer is changed only when a message has
// arrived.
template <class RelayPage>
int32_t CQPKMorvane::ReceiveThrough(RelayPage& relay, CQPKLib::tMessage& buffer)
{
    if (!fConnected)
        return CQPKLib::kNotConnected;
    uint8_t reply[kRelayAreaLength] = {};
    uint32_t count = 0;
    if (relay.ReceiveMessage(*HW(), reply, count) != 0 || count == 0)
        return CQPKLib::kReceiveEmpty;
    // A short reply leaves no bytes of an earlier one behind it.
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, reply, count);
    return CQPKLib::kNoError;
}

// Mode 1 asserts the wake-up line and mode 2 releases it. The result tells only whether there is a
// connection, not whether the page was written.
template <class RelayPage>
int32_t CQPKMorvane::SetWakeUpThrough(RelayPage& relay, bool on)
{
    if (!fConnected)
        return CQPKLib::kNotConnected;
    relay.SetRelayMode(on ? 1 : 2, true);
    // Once the page has gone out, the copy's mode is put back, so that a later write from the same
    // copy does not carry the wake-up change again.
    if (HW()->WriteModePage(relay, kModePageRelay) == 0)
        relay.SetRelayMode(0, false);
    return CQPKLib::kNoError;
}

int32_t CQPKMorvane::SendMessage(const uint8_t* message)
{
    return SendThrough(fRelayPage, message);
}

int32_t CQPKMorvane::WaitSent()
{
    return WaitSentThrough(fStatusPage);
}

int32_t CQPKMorvane::ReceiveMessage(CQPKLib::tMessage& buffer)
{
    return ReceiveThrough(fRelayPage, buffer);
}

int32_t CQPKMorvane::SetWakeUp(bool on)
{
    return SetWakeUpThrough(fRelayPage, on);
}

// This form has no bulk transport; the answer is nonzero either way, so a caller takes it as a
// failure.
int32_t CQPKMorvane::BulkDownload(const uint8_t*, uint32_t)
{
    return fConnected ? 1 : CQPKLib::kNotConnected;
}

// Leaves both output values as the caller set them.
int32_t CQPKMorvane::GetBulkStatus(uint8_t&, uint8_t&)
{
    return fConnected ? 1 : CQPKLib::kNotConnected;
}

// ---- the later form ----

CQPKMorvane2::CQPKMorvane2(CProgress* progress, CCamera* camera, tQPKLogProc log) : CQPKMorvane(progress, camera, log)
{
}

CQPKMorvane2::~CQPKMorvane2() = default;

int32_t CQPKMorvane2::Connect()
{
    CCameraHW* hw = HW();
    CHWInterface* transport = Transport();
    if (!hw || !transport)
        return kFailed;
    if (!transport->IsConnected()) {
        transport->Connect();
        Log("Camera connected!");
    }
    if (hw->ReadModePage(fDeviceIDPage, kModePageDeviceID) != 0)
        return kFailed;
    if (!MayGoOn() || hw->ReadModePage(fBodyPage2, kModePageCameraBody) != 0)
        return kFailed;
    fBodyPage2.SetBodyIndex(kRelayBodyIndex);
    // The mask marks the body index as the field this write is meant to change.
    fBodyPage2.SetCommandMask(CModePageCameraBody2::kMaskBodyIndex);
    if (!MayGoOn() || hw->WriteModePage(fBodyPage2, kModePageCameraBody) != 0)
        return kFailed;
    CQPKLib::Delay(kSwitchWaitMs);
    if (!SwitchRelayOn(fRelayPage2))
        return kFailed;
    // The alert and fConnected depend on the relay's presence alone; bulk download needs a layout
    // version of 2 or more as well.
    const bool present = fRelayPage2.GetRelayCapability() != 0;
    const int32_t result = Connected(present);
    if (present && fRelayPage2.GetLayoutVersion() > 1)
        fBulkCapable = true;
    return result;
}

// Unlike the first form, this leaves the transport open, and Reboot depends on it:
// ReconnectCameraBody is called after this.
int32_t CQPKMorvane2::Disconnect()
{
    SwitchRelayOff(fRelayPage2);
    fConnected = false;
    return CQPKLib::kNoError;
}

int32_t CQPKMorvane2::Reboot()
{
    CCameraHW* hw = HW();
    CHWInterface* transport = Transport();
    if (hw && transport) {
        Disconnect();
        CQPKLib::Delay(kReconnectWaitMs);
        hw->ReconnectCameraBody();
        CQPKLib::Delay(kReconnectWaitMs);
        // A back that has gone from the bus took neither the relay switch nor the reconnection.
        if (transport->IsDeviceLost())
            return CQPKLib::kNotConnected;
    }
    return CQPKLib::kNoError;
}

int32_t CQPKMorvane2::SendMessage(const uint8_t* message)
{
    return SendThrough(fRelayPage2, message);
}

int32_t CQPKMorvane2::WaitSent()
{
    return WaitSentThrough(fStatusPage2);
}

int32_t CQPKMorvane2::ReceiveMessage(CQPKLib::tMessage& buffer)
{
    return ReceiveThrough(fRelayPage2, buffer);
}

int32_t CQPKMorvane2::SetWakeUp(bool on)
{
    return SetWakeUpThrough(fRelayPage2, on);
}

// Announces the size and the byte sum, then sends the pieces in order and stops at the first
// error. An empty block sends the announcement and no pieces.
int32_t CQPKMorvane2::BulkDownload(const uint8_t* block, uint32_t size)
{
    if (!fConnected)
        return CQPKLib::kNotConnected;
    if (!block && size != 0)
        return CQPKLib::kInvalidParameter;
    CCameraHW& hw = *HW();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; ++i)
        sum += block[i];
    // Both numbers go out low byte first, so a size of 4608 (0x1200) is sent as 00 12 00 00. They
    // describe the block itself, without the padding of the last piece.
    const uint8_t header[8] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24),
                               uint8_t(sum),  uint8_t(sum >> 8),  uint8_t(sum >> 16),  uint8_t(sum >> 24)};
    int32_t result = hw.SendDataCommand(kBulkHeaderSelector, 0, sizeof header, header);
    if (result != 0)
        return result;
    // A back that names no block size takes the block in one piece.
    const int32_t maxBlock = hw.MaxBlockSize();
    const uint32_t pieceSize = maxBlock > 0 ? uint32_t(maxBlock) : std::max<uint32_t>(size, 1);
    std::vector<uint8_t> last;
    for (uint32_t offset = 0; offset < size && result == 0; offset += pieceSize) {
        CQPKLib::Delay(kBulkPieceWaitMs);
        const uint32_t count = std::min(pieceSize, size - offset);
        // The first piece has its own selector; a block that fits in one piece is first and last
        // at once.
        const uint8_t selector = offset == 0 ? kBulkFirstSelector : kBulkNextSelector;
        // With 2500 bytes and pieces of 1024, two pieces go straight from the block, and the
        // remaining 452 bytes are copied and filled up to 512.
        if (offset + count < size) {
            result = hw.SendDataCommand(selector, 0, count, block + offset);
        } else {
            // The last piece goes out whole granules, the bytes past the block zero.
            const uint32_t rounded = (count + kBulkGranule - 1) / kBulkGranule * kBulkGranule;
            last.assign(rounded, 0);
            std::memcpy(last.data(), block + offset, count);
            result = hw.SendDataCommand(selector, 0, rounded, last.data());
        }
    }
    CQPKLib::Delay(kBulkEndWaitMs);
    if (result != 0)
        return result;
    // Reached only after the back has accepted every piece. The switch returns to 0 in the copy,
    // so that the next write of this page does not set it again.
    fRelayPage2.SetRelaySwitch(1);
    if (hw.WriteModePage(fRelayPage2, kModePageRelay) == 0)
        fRelayPage2.SetRelaySwitch(0);
    return CQPKLib::kNoError;
}

// Status and progress come from one read of the page, so they belong together. When the read
// fails, both keep the caller's earlier values and the answer is still kNoError, so the caller
// should set them before its first poll.
int32_t CQPKMorvane2::GetBulkStatus(uint8_t& status, uint8_t& progress)
{
    if (!fConnected)
        return CQPKLib::kNotConnected;
    if (HW()->ReadModePage(fRelayPage2, kModePageRelay) == 0) {
        status = fRelayPage2.GetBulkStatus();
        progress = fRelayPage2.GetBulkProgress();
    }
    return CQPKLib::kNoError;
}
