/*
 * Turns opcodes, addresses and lengths into command blocks and keeps the bookkeeping around
 * sending them; the sending itself is left to SendCommand of a derived class. BuildAndSend chooses
 * the block layout and passes the block on, while the status, the completion callback and the
 * queue of event codes are state that the transport and its callers share. Sending again and the
 * busy check work from the remembered command, so they depend on the transport calling
 * RememberCommand. Walking the addresses needs SetAddressLimits first, because the limits start at
 * -1.
 */
#include "UHWInterface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

CDeviceID::~CDeviceID() = default;

std::string CDeviceID::Print() const
{
    char text[32];
    std::snprintf(text, sizeof(text), "%d-%d", fKind, fIndex);
    return text;
}

// The id changes even when the answer is false. With limits 1 and 7, (0,7) becomes (1,0) and
// answers true, while (1,7) becomes (2,0) and answers false, which leaves the id outside the
// range.
bool CDeviceID::Advance(int32_t maxKind, int32_t maxIndex)
{
    if (fIndex < maxIndex) {
        ++fIndex;
        return true;
    }
    fIndex = 0;
    return fKind++ < maxKind;
}

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kVendorWord = 0xF0;
// Answered by some devices to an INQUIRY that nevertheless filled the buffer.
constexpr uint16_t kInquiryAlsoGood = 0xE112;

// Block length by opcode group (opcode >> 5).
constexpr int32_t kGroupLength[8] = {6, 10, 10, 6, 6, 12, 6, 10};

// The opcodes that carry data to the device: WRITE(6), SET WINDOW, WRITE(10), WRITE BUFFER,
// MODE SELECT(10) and the vendor data-out commands.
constexpr uint8_t kDataOutOpcodes[] = {0x0A, 0x24, 0x2A, 0x3B, 0x55, 0xD8, 0xE0, 0xE2, 0xE4, 0xE9};

bool IsSixByteGroup(uint8_t opcode)
{
    return opcode <= 0x1F || (opcode >= 0xC0 && opcode <= 0xDF);
}

} // namespace

CHWInterface::CHWInterface()
{
    // Room for 40 codes without a new allocation; this is no limit, the queue grows beyond it.
    fEvents.reserve(40);
}

CHWInterface::~CHWInterface() = default;

bool CHWInterface::Inquiry(void* buffer, uint32_t length)
{
    const uint8_t cdb[6] = {kInquiry, 0, 0, 0, uint8_t(length), 0};
    // 0xE112 is negative as a signed result, so it is compared as the unsigned word.
    const uint16_t result = uint16_t(SendCommand(cdb, length, buffer, false));
    return result == 0 || result == kInquiryAlsoGood;
}

bool CHWInterface::SelectDevice(const CDeviceID& id, int32_t arg)
{
    if (fMaxKind < 0)
        return false;
    // The kind is switched before the index is checked, so an address refused for its index can
    // still leave fCurrentKind changed.
    if (id.GetKind() != fCurrentKind && SelectKind(id.GetKind(), arg) != 0)
        return false;
    if (id.GetIndex() > fMaxIndex)
        return false;
    return id.GetIndex() != fOwnIndex;
}

bool CHWInterface::IsCommandComplete()
{
    return fCommandComplete != 0;
}

void CHWInterface::SetDeviceLost(bool)
{
}

bool CHWInterface::IsDeviceLost()
{
    return false;
}

bool CHWInterface::NextDevice()
{
    if (fMaxKind < 0)
        return false;
    // The loop steps over the initiator's own index. With own index 7 and a maximum of 15, the
    // address after index 6 is index 8. The answer of SelectDevice is not looked at, so true means
    // that an address was reached, not that a device answers there.
    do {
        if (!fID.Advance(fMaxKind, fMaxIndex))
            return false;
        SelectDevice(fID, fMaxIndex);
    } while (fID.GetIndex() == fOwnIndex);
    return true;
}

uint32_t CHWInterface::MaxTransferSize()
{
    return 0x100000;
}

int16_t CHWInterface::ResendLastCommand(bool async)
{
    return SendCommand(fLastCommand.fCdb, fLastCommand.fLength, fLastCommand.fBuffer, async);
}

bool CHWInterface::Connect()
{
    fConnected = 1;
    return true;
}

bool CHWInterface::Disconnect()
{
    fConnected = 0;
    return true;
}

bool CHWInterface::DeviceRemoved(void*)
{
    return false;
}

// The base has no platform identity to look up, so the key stays as SetDeviceKey left it.
void CHWInterface::RefreshDeviceKey()
{
}

bool CHWInterface::IsVirtual()
{
    return false;
}

int32_t CHWInterface::SelectKind(int32_t kind, int32_t)
{
    fCurrentKind = int16_t(kind);
    return 0;
}

void CHWInterface::SetCommandComplete(bool complete)
{
    fCommandComplete = complete ? 1 : 0;
}

int16_t CHWInterface::BuildAndSend(uint8_t opcode, uint32_t address, uint32_t length, void* buffer, bool async,
                                   uint8_t byte1)
{
    if (IsSixByteGroup(opcode)) {
        const uint8_t cdb[6] = {opcode, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address),
                                uint8_t(length), 0};
        return SendCommand(cdb, length, buffer, async);
    }
    // Mode page requests depend on this layout: they carry the page code in address bits 24-31,
    // which land in byte 2, and the selector in bits 16-23, which land in byte 3.
    const uint8_t cdb[10] = {opcode,
                             byte1,
                             uint8_t(address >> 24),
                             uint8_t(address >> 16),
                             uint8_t(address >> 8),
                             uint8_t(address),
                             uint8_t(length >> 16),
                             uint8_t(length >> 8),
                             uint8_t(length),
                             0};
    return SendCommand(cdb, length, buffer, async);
}

int32_t CHWInterface::CdbLength(const uint8_t* cdb)
{
    // Opcode 0x5A shifted right by 5 is 2, which gives 10 bytes; 0xD8 gives group 6 and 6 bytes.
    return kGroupLength[cdb[0] >> 5];
}

bool CHWInterface::IsDataOut(const uint8_t* cdb)
{
    // This opcode moves data either way, so the table alone cannot decide. It belongs to group 7
    // with ten-byte blocks, so byte 7 exists.
    if (cdb[0] == kVendorWord)
        return cdb[7] != 4;                     // byte 7 = 4 reads the word
    return std::find(std::begin(kDataOutOpcodes), std::end(kDataOutOpcodes), cdb[0]) != std::end(kDataOutOpcodes);
}

void CHWInterface::SetOption(uint8_t value)
{
    fOptionByte = value;
    fOptionSet = 1;
}

void CHWInterface::SetCompletionCallback(tCompletionCallback function, void* data)
{
    fCompletionCallback = function;
    fCompletionData = data;
}

void CHWInterface::FireCompletion()
{
    const tCompletionCallback function = fCompletionCallback;
    if (!function)
        return;
    fCompletionCallback = nullptr;
    function(fCompletionData, fStatus);
}

bool CHWInterface::CheckBusyData(uint8_t opcode, const void* buffer)
{
    if (opcode == 0)
        opcode = fLastCommand.fCdb[0];
    if (!buffer) {
        // The stored buffer holds only what the last command moved: a shorter read has no
        // four bytes to look at.
        if (fLastCommand.fLength < 4)
            return false;
        buffer = fLastCommand.fBuffer;
    }
    // fSelfReportsBusy starts at 1, so the data is examined only after SetSelfReportsBusy(false).
    if (fSelfReportsBusy != 0 || opcode != kRead10 || !buffer)
        return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    if (bytes[0] != 0xFF || bytes[1] != 0xFF || bytes[2] != 0xFF || bytes[3] != 0xFF)
        return false;
    // Replaces the status of the command, so IsBusyStatus answers the same as for a device that
    // reports busy itself.
    fStatus = kStatusBusy;
    return true;
}

uint32_t CHWInterface::PopEvent()
{
    // A queued code of 0 would look the same as an empty queue; EventCount tells them apart.
    if (fEvents.empty())
        return 0;
    const uint32_t code = fEvents.front();
    fEvents.erase(fEvents.begin());
    return code;
}

void CHWInterface::PushEvent(uint32_t code)
{
    fEvents.push_back(code);
}

bool CHWInterface::HasEvent(uint32_t code) const
{
    return std::find(fEvents.begin(), fEvents.end(), code) != fEvents.end();
}

void CHWInterface::RemoveEvent(uint32_t code)
{
    // std::remove keeps the order of the remaining codes, which PopEvent needs to hand out the
    // oldest first.
    fEvents.erase(std::remove(fEvents.begin(), fEvents.end(), code), fEvents.end());
}

void CHWInterface::SetDeviceID(const CDeviceID& id)
{
    fID = id;
    // The id is stored before it is selected and stays stored when the selection is refused. The
    // key is refreshed last, so an override finds the new id in place.
    SelectDevice(id, fMaxIndex);
    RefreshDeviceKey();
}

void CHWInterface::SetAddressLimits(int16_t maxKind, int16_t maxIndex)
{
    fMaxKind = maxKind;
    fMaxIndex = maxIndex;
}

void CHWInterface::RememberCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async)
{
    std::fill(std::begin(fLastCommand.fCdb), std::end(fLastCommand.fCdb), uint8_t(0));
    std::memcpy(fLastCommand.fCdb, cdb, size_t(std::min(CdbLength(cdb), int32_t(sizeof(fLastCommand.fCdb)))));
    fLastCommand.fLength = length;
    // Only the pointer is kept, not the data: the caller's buffer must still exist when the
    // command is sent again or its data is checked for busy.
    fLastCommand.fBuffer = buffer;
    fLastCommand.fAsync = async;
}

CHWInterfaceVirtual::CHWInterfaceVirtual()
{
    fID = CDeviceID(0, 8);
}

int16_t CHWInterfaceVirtual::SendCommand(const uint8_t*, uint32_t, void*, bool)
{
    // An asynchronous send also answers 0 and not 1, and no completion callback is called for it.
    return 0;
}
