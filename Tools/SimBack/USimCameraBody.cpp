/*
 * Plays the camera body at the far end of the relay. Take checks a framed message, Answer routes
 * it by destination and mode, and configured faults may then spoil the reply. A second path
 * programs the memories in bulk: vendor writes collect an image, StartBulk checks it, and
 * BulkStatus calls move the transfer along by the time passed in. Both paths share fMode,
 * fCommitted, fProgramming and the two memories, so a change to one can alter how the other
 * behaves.
 */
#include "USimCameraBody.h"

#include "USimBack.h"
#include "USimCdbLog.h"
#include "UPlaceholderConstants.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kModTest = 0xB1;
constexpr uint8_t kModTestReply = 0xA1;
constexpr uint8_t kMemoryRequest = 0xC0;
constexpr uint8_t kMemoryReply = 0xC1;
constexpr uint8_t kModuleQuery = 0x80;
constexpr uint8_t kModuleQueryReply = 0x81;
constexpr uint8_t kReset = 0xF0;
constexpr uint8_t kWakeUpReport = 0xE5;
constexpr uint8_t kWakeUpAcknowledge = 0xF6;
constexpr uint8_t kEndMarker = 0xFF;
constexpr uint8_t kDirectionRead = 2;
constexpr uint8_t kDirectionWrite = 3;
constexpr uint8_t kEEPROMType = 1;
// The text has 31 characters, so the array and the comparisons against it include the terminating
// zero.
constexpr char kBulkText[32] = "QUELLMARIN CAMERA BULK DOWNLOAD";
// After the 32 bytes of text, the code reads the data size at 36, the memory choice at 40 (0
// flash, 1 EEPROM) and the offset of the first block at 44.
constexpr uint32_t kBulkHeader = 48;
// Three 32-bit numbers precede the data of a block: its start address in the memory, its length
// and the image offset of the next block.
constexpr uint32_t kBulkBlockHeader = 12;
constexpr uint8_t kBulkBadSum = 16;
constexpr uint8_t kBulkBadHeader = 17;
constexpr uint8_t kBulkFinished = 5;

// Reads the low byte first, so 00 00 04 00 gives 0x40000. The caller must make sure that four
// bytes are there.
uint32_t Get32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
constexpr uint8_t kFirstBodyLayout = 2;
constexpr uint8_t kRelayBodyValue = 0x80;
constexpr uint8_t kBulkHeaderSelector = 20;
constexpr uint8_t kBulkFirstSelector = 13;
constexpr uint8_t kBulkNextSelector = 14;

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Holds a space, two digits and the terminating zero.
    char digits[4];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, text.empty() ? "%02X" : " %02X", byte);
        text += digits;
    }
    return text;
}

}   // namespace

bool SimHasFirstLayouts(const sSimBackConfig& config)
{
    // The limit itself is excluded: revision 99 has the first layouts, 100 does not.
    return config.fFirmwareRevision < kSimFirstLayoutsBelowRevision;
}

// Both memories start out as all 0xFF. The handlers registered here capture this, so the body must
// stay at its address for as long as the back can call them.
CSimCameraBody::CSimCameraBody(CSimBack& back) : fBack(back), fFlash(kFlashSize, 0xFF), fEEPROM(kEEPROMSize, 0xFF)
{
    back.RegisterWriteSelector(kBulkHeaderSelector, [this](CSimBack&, uint32_t, const uint8_t* bytes, uint32_t length) {
        if (length < 8)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidParameter);
        fBulkHeaderLength =
            uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
        fBulkHeaderSum =
            uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
        // A new header drops whatever an earlier transfer left behind, including the list of piece
        // lengths.
        fBulkImage.clear();
        fBulkPieces.clear();
        return sSimReply::Good(length);
    });
    for (const uint8_t selector : {kBulkFirstSelector, kBulkNextSelector})
        back.RegisterWriteSelector(selector,
                                   [this, selector](CSimBack&, uint32_t, const uint8_t* bytes, uint32_t length) {
                                       // A first piece restarts the image but not fBulkPieces,
                                       // which goes on growing until the next header.
                                       if (selector == kBulkFirstSelector)
                                           fBulkImage.clear();
                                       fBulkImage.insert(fBulkImage.end(), bytes, bytes + length);
                                       fBulkPieces.push_back(length);
                                       // Must follow the append, because EnterBulkLoader examines
                                       // the bytes collected in fBulkImage.
                                       if (selector == kBulkFirstSelector)
                                           EnterBulkLoader();
                                       return sSimReply::Good(length);
                                   });
}

void CSimCameraBody::Record(const std::string& what, const std::vector<uint8_t>& bytes)
{
    fLog.push_back(what + " " + Hex(bytes));
}

// Builds destination, source, length, payload, the XOR of all those bytes, and the end marker. A
// wake-up report to the host becomes 50 84 01 E5 30 FF. The length is a single byte, so a payload
// may have at most 255 bytes.
std::vector<uint8_t> CSimCameraBody::Frame(uint8_t destination, uint8_t source, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> message = {destination, source, uint8_t(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    uint8_t check = 0;
    for (uint8_t byte : message)
        check ^= byte;
    message.push_back(check);
    message.push_back(kEndMarker);
    return message;
}

sSimBusAnswer CSimCameraBody::Take(const std::vector<uint8_t>& message, uint64_t now, uint32_t replyDelayMs)
{
    sSimBusAnswer answer;
    answer.fReplyDelayMs = replyDelayMs;
    // Not acknowledged: the relay keeps trying to hand the message on.
    if (fMode == eSimBodyMode::kAbsent || fBack.Faults().FireKind(eSimFaultKind::kRelayUnacknowledged)) {
        // The in-transit bit now stays set until a later message is taken and replaces this time.
        fInTransitUntil = kSimForever;
        Record("lost", message);
        return answer;
    }
    // Set before the checks, so a message that is dropped below occupies the relay just as long as
    // a good one.
    fInTransitUntil = now + fTransitMs;
    // Five bytes surround the payload: destination, source, length, check byte and end marker. The
    // size test comes first so that the indexing below stays inside the message.
    if (message.size() < 5 || message[2] + 5u != message.size()) {
        Record("drop length", message);
        return answer;
    }
    const size_t n = message[2];
    uint8_t check = 0;
    for (size_t i = 0; i < n + 3; ++i)
        check ^= message[i];
    if (message[n + 3] != check) {
        Record("drop check", message);
        return answer;
    }
    if (message[n + 4] != kEndMarker) {
        Record("drop end", message);
        return answer;
    }
    Record("in", message);
    answer.fReply = Answer(message);
    if (answer.fReply.empty())
        return answer;
    // Flips one bit of the command, so 0xA1 becomes 0xE1. Building a new frame keeps the check
    // byte correct, and the host sees a valid message with the wrong content.
    if (fBack.Faults().FireKind(eSimFaultKind::kRelayOtherCommand))
        answer.fReply = Frame(answer.fReply[0], answer.fReply[1], {uint8_t(answer.fReply[3] ^ 0x40), 0, 0, 0, 0});
    if (fBack.Faults().FireKind(eSimFaultKind::kRelayOtherModule)) {
        // Takes the payload out from between the three leading and two trailing bytes, so that it
        // can be framed again with a check byte that fits the changed source, 0x85 instead of
        // 0x84.
        std::vector<uint8_t> payload(answer.fReply.begin() + 3, answer.fReply.end() - 2);
        answer.fReply = Frame(answer.fReply[0], uint8_t(answer.fReply[1] ^ 0x01), payload);
    }
    if (fBack.Faults().FireKind(eSimFaultKind::kRelayLateReply))
        answer.fReplyDelayMs = fLateReplyMs;
    // Logged after the faults, so the log shows the bytes as they are sent.
    Record("out", answer.fReply);
    return answer;
}

// Counts the reset in any mode. Boot mode is left only with a committed image, and service mode
// stays as it is. A mode set in fResetInto is applied last, overrides both outcomes and is used up
// by this one reset.
void CSimCameraBody::Reset()
{
    ++fResets;
    if (fMode == eSimBodyMode::kBoot) {
        fProgramming = false;
        if (fCommitted)
            fMode = eSimBodyMode::kNormal;
    }
    if (fResetInto) {
        fMode = *fResetInto;
        fResetInto.reset();
    }
}

std::vector<uint8_t> CSimCameraBody::Answer(const std::vector<uint8_t>& message)
{
    const uint8_t destination = message[0];
    const uint8_t source = message[1];
    const uint8_t n = message[2];
    // With an empty payload, message[3] would be the check byte, so the command is taken as 0,
    // which matches no case below.
    const uint8_t command = n > 0 ? message[3] : 0;
    // A reset sent to every module (address 0) reaches the main module as its own.
    if (destination == kEveryModule) {
        if (command == kReset && n == 1)
            Reset();
        return {};
    }
    if (destination == kMainModule) {
        // Tested before the mode, so an unlock also works in boot mode and restarts a programming
        // run that was broken off. Its four bytes cannot be mistaken for a flash write, which has
        // at least five.
        if (n == sizeof kQPKFlashUnlock && std::equal(message.begin() + 3, message.begin() + 7, kQPKFlashUnlock)) {
            fProgramming = true;
            fCommitted = false;
            fWritesSinceUnlock = 0;
            fMode = eSimBodyMode::kBoot;
            return Frame(source, kMainModule, {0});
        }
        // Four address bytes and 1 to 16 data bytes. During programming this takes precedence over
        // the commands, so even a five-byte ModTest is handled as a flash write, while a one-byte
        // reset still gets through to the boot branch.
        if (fProgramming && n >= 5 && n <= 20)
            return FlashAnswer(message);
        if (fMode == eSimBodyMode::kBoot) {
            if (command == kReset && n == 1)
                Reset();
            return {};
        }
        switch (command) {
        case kModTest: {
            if (n != 5)
                return {};
            const auto known = fTestResults.find(message[4]);
            // A test command without an entry in the table answers three zeros.
            const std::array<uint8_t, 3> results =
                known == fTestResults.end() ? std::array<uint8_t, 3>{} : known->second;
            return Frame(source, kMainModule, {kModTestReply, message[4], results[0], results[1], results[2]});
        }
        case kModuleQuery: {
            std::vector<uint8_t> payload = {kModuleQueryReply};
            payload.insert(payload.end(), fModuleInfo.begin(), fModuleInfo.end());
            return Frame(source, kMainModule, payload);
        }
        case kReset:
            Reset();
            return {};
        case kWakeUpAcknowledge:
            if (fMode == eSimBodyMode::kNormal)
                return Frame(source, kMainModule, {kWakeUpReport});
            return {};
        case kMemoryRequest:
            return EEPROMAnswer(message);
        default:
            return {};
        }
    }
    // This module does not look at fMode, so the serial number can be read even while the main
    // module sits in boot mode. The 13 bytes are the command, the control byte, three address
    // bytes and eight data bytes.
    if (destination == kSerialModule && command == kMemoryRequest && n == 13) {
        const uint8_t control = message[4];
        const uint32_t count = control & 0x0F;
        const uint32_t direction = (control >> 4) & 3;
        // Memory requests send the address high byte first, so 00 08 40 means 0x840. Flash writes
        // use the opposite order.
        const uint32_t address = uint32_t(message[5]) << 16 | uint32_t(message[6]) << 8 | message[7];
        std::vector<uint8_t> payload = {kMemoryReply, control, 0, 0, 0, 0, 0, 0, 0, 0};
        if (direction != kDirectionRead) {
            // The serial number is not for writing: the reply says neither read nor write.
            payload[1] = uint8_t(control & ~0x30);
            return Frame(source, kSerialModule, payload);
        }
        // The count field can hold up to 15, but the reply has room for eight bytes. Addresses
        // outside the serial number read as 0: eight bytes from 0x84C give its last four
        // characters and then four zeros.
        for (uint32_t i = 0; i < count && i < 8; ++i) {
            const uint32_t at = address + i;
            if (at >= kSerialAddress && at < kSerialAddress + kSerialLength)
                payload[2 + i] = fSerial[at - kSerialAddress];
        }
        return Frame(source, kSerialModule, payload);
    }
    return {};
}

std::vector<uint8_t> CSimCameraBody::FlashAnswer(const std::vector<uint8_t>& message)
{
    // Answer lets through 5 to 20 payload bytes only, so this is 1 to 16 and cannot go below zero.
    const uint32_t count = message[2] - 4u;
    const uint32_t address = Get32(&message[3]);
    const uint8_t* data = &message[7];
    uint8_t status = 0;
    // Checked ahead of the size of the flash, so the commit address need not lie inside it. Commit
    // attempts do not count as writes for fFailFlashWrite.
    if (address == kQPKFlashCommitAddress) {
        if (count == sizeof kQPKFlashCommitValue && std::equal(data, data + count, kQPKFlashCommitValue)) {
            // The boot loader starts the committed image.
            fCommitted = true;
            fProgramming = false;
            fMode = eSimBodyMode::kNormal;
            status = kQPKFlashCommitAcknowledge;
        } else {
            // A wrong commit value leaves programming switched on, so the host can go on writing
            // or try the commit again.
            status = kFlashWriteOutside;
        }
    } else if (++fWritesSinceUnlock == fFailFlashWrite) {
        // The counter is raised before it is compared, so a setting of 0 does not match the first
        // write. With a setting of 3, the third write after the unlock fails without storing
        // anything and the fourth goes ahead. Writes outside the flash are counted too.
        status = 2;
    } else if (uint64_t(address) + count > fFlash.size()) {
        // The end is computed in 64 bits, so an address near the top of the 32-bit range cannot
        // wrap round and pass. Sixteen bytes at 0x3FFF8 would end at 0x40008 and are refused.
        status = kFlashWriteOutside;
    } else {
        std::copy(data, data + count, fFlash.begin() + address);
        fFlashWrites.emplace_back(address, count);
    }
    return Frame(message[1], kMainModule, {status});
}

std::vector<uint8_t> CSimCameraBody::EEPROMAnswer(const std::vector<uint8_t>& message)
{
    if (message[2] != 13)
        return {};
    // The low four bits are the count, the next two the direction and the top two the memory type.
    // 0x68 therefore asks to read eight bytes of type 1.
    const uint8_t control = message[4];
    const uint32_t count = control & 0x0F;
    const uint32_t direction = (control >> 4) & 3;
    const uint32_t address = uint32_t(message[5]) << 16 | uint32_t(message[6]) << 8 | message[7];
    std::vector<uint8_t> payload = {kMemoryReply, control, 0, 0, 0, 0, 0, 0, 0, 0};
    // Counts of 0 and above 8 are refused, as is a range that runs past the end of the EEPROM.
    const bool fits = (control >> 6) == kEEPROMType && count >= 1 && count <= 8 && address + count <= fEEPROM.size();
    if (!fits || (direction != kDirectionRead && direction != kDirectionWrite)) {
        // Clearing the direction bits marks the refusal: a request with control byte 0x68 is
        // answered with 0x48.
        payload[1] = uint8_t(control & ~0x30);
    } else if (direction == kDirectionRead) {
        std::copy(fEEPROM.begin() + address, fEEPROM.begin() + address + count, payload.begin() + 2);
    } else {
        // The reply to a write repeats the control byte and leaves its eight data bytes at zero.
        std::copy(&message[8], &message[8] + count, fEEPROM.begin() + address);
        fEEPROMWrites.emplace_back(address, count);
    }
    return Frame(message[1], kMainModule, payload);
}

// Follows the chain of blocks through the image. With write false it checks that each block fits,
// and with write true it also copies the data. The image must already hold the full 48-byte
// header.
bool CSimCameraBody::ProgramBulk(bool write)
{
    const std::vector<uint8_t>& image = fBulkImage;
    std::vector<uint8_t>& memory = fBulkMemory == 0 ? fFlash : fEEPROM;
    // Offsets count from the start of the image, and 0 ends the chain. A chain that starts with 0
    // has no blocks and succeeds.
    uint32_t at = Get32(&image[44]);
    for (uint32_t blocks = 0; at != 0; ++blocks) {
        // An image cannot hold more blocks than its size divided by 12, so a chain that leads back
        // to itself ends here instead of running forever.
        if (blocks > image.size() / kBulkBlockHeader || uint64_t(at) + kBulkBlockHeader > image.size())
            return false;
        const uint32_t start = Get32(&image[at]);
        const uint32_t length = Get32(&image[at + 4]);
        const uint32_t next = Get32(&image[at + 8]);
        if (uint64_t(at) + kBulkBlockHeader + length > image.size() || uint64_t(start) + length > memory.size())
            return false;
        if (write) {
            std::copy(image.begin() + at + kBulkBlockHeader, image.begin() + at + kBulkBlockHeader + length,
                      memory.begin() + start);
            (fBulkMemory == 0 ? fFlashWrites : fEEPROMWrites).emplace_back(start, length);
        }
        at = next;
    }
    return true;
}

void CSimCameraBody::EnterBulkLoader()
{
    // The first piece of a flash image sends the body into its boot loader at once: the old image
    // is given up, and a transfer that never ends leaves the body there.
    const std::vector<uint8_t>& image = fBulkImage;
    // The length test must come first, since the others read up to byte 40. An image for the
    // EEPROM changes nothing here, so the body keeps running.
    if (fMode == eSimBodyMode::kAbsent || image.size() < kBulkHeader ||
        std::memcmp(image.data(), kBulkText, sizeof kBulkText) != 0 || image[40] != 0)
        return;
    fProgramming = false;
    fCommitted = false;
    fMode = eSimBodyMode::kBoot;
}

void CSimCameraBody::StartBulk(uint64_t now)
{
    // Set up front so that each early return below leaves the transfer refused, with the reason in
    // fBulkRefusal.
    fBulk = eBulk::kRefused;
    fBulkStartedAt = now;
    const std::vector<uint8_t>& image = fBulkImage;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < fBulkHeaderLength && i < image.size(); ++i)
        sum += image[i];
    // Checked before the sum, so a block that has both faults reports 17 rather than 16. An image
    // longer than the header announced is accepted, and the surplus is not summed.
    if (image.size() < kBulkHeader || std::memcmp(image.data(), kBulkText, sizeof kBulkText) != 0 ||
        image[40] > 1 || fBulkHeaderLength > image.size()) {
        fBulkRefusal = kBulkBadHeader;
        return;
    }
    // A refusal does not undo EnterBulkLoader: a flash image with a bad sum still leaves the body
    // in boot mode without a committed image.
    if (sum != fBulkHeaderSum) {
        fBulkRefusal = kBulkBadSum;
        return;
    }
    fBulkMemory = image[40];
    fBulkDataSize = Get32(&image[36]);
    // A trial walk over the blocks, so a chain that does not fit is refused before any memory is
    // changed.
    if (!ProgramBulk(false)) {
        fBulkRefusal = kBulkBadHeader;
        return;
    }
    fBulk = eBulk::kRunning;
    if (fBulkMemory == 0) {
        fProgramming = false;
        fCommitted = false;
        fMode = eSimBodyMode::kBoot;
    }
}

// Time moves the transfer on only when this is called. The memory is written by the first call at
// or after the computed end, and until then it keeps its old content.
void CSimCameraBody::BulkStatus(uint64_t now, uint8_t& status, uint8_t& progress)
{
    status = 0;
    progress = 0;
    switch (fBulk) {
    case eBulk::kIdle:
        return;
    case eBulk::kRefused:
        status = fBulkRefusal;
        return;
    case eBulk::kFinished:
        status = kBulkFinished;
        progress = 100;
        return;
    case eBulk::kRunning:
        break;
    }
    const bool flash = fBulkMemory == 0;
    const uint64_t elapsed = now - fBulkStartedAt;
    // With the default step of 200 ms a flash prepares for 400 ms, showing 1 and then 2. An EEPROM
    // is ready after 200 ms and so does not reach status 2.
    const uint64_t preparing = uint64_t(fBulkStepMs) * (flash ? 2 : 1);
    if (elapsed < preparing) {
        status = elapsed < fBulkStepMs ? 1 : 2;
        return;
    }
    // At the default 65536 bytes per second, a flash polled 1400 ms after the start has 65536
    // bytes done, which is 25 percent of a 262144-byte image. The size comes from the image
    // header, not from adding up the blocks.
    const uint64_t done = (elapsed - preparing) * fBulkBytesPerSecond / 1000;
    if (done >= fBulkDataSize) {
        ProgramBulk(true);
        if (flash) {
            fCommitted = true;
            fMode = eSimBodyMode::kNormal;
        }
        fBulk = eBulk::kFinished;
        status = kBulkFinished;
        progress = 100;
        return;
    }
    status = flash ? 3 : 4;
    // Less than the full size is done at this point, so the result is at most 99, and 100 appears
    // together with the finished status.
    progress = uint8_t(done * 100 / std::max<uint32_t>(fBulkDataSize, 1));
}

std::vector<uint8_t> CSimCameraBody::SetWakeUpLine(bool asserted)
{
    // The level is remembered in any mode, but only normal mode reports. There is no check for a
    // change, so asserting the line again sends another report.
    fWakeUpLine = asserted;
    if (!asserted || fMode != eSimBodyMode::kNormal)
        return {};
    std::vector<uint8_t> report = Frame(kHostAddress, kMainModule, {kWakeUpReport});
    Record("out", report);
    return report;
}

uint16_t CSimCameraBody::StatusBits(uint64_t now) const
{
    // The end time itself no longer counts: a message taken at 1000 with 5 ms of transit shows the
    // bit at 1004 but not at 1005.
    return now < fInTransitUntil ? kStatusInTransit : 0;
}

void CSimCameraBody::NoteBodyValue(uint8_t value, uint16_t changeBits)
{
    fBodyValue = value;
    fChangeBits = changeBits;
    // Without change bits the value is stored but the selection stays. With them, 0x80 selects the
    // relay and any other value deselects it.
    if (changeBits != 0)
        fRelaySelected = value == kRelayBodyValue;
}

uint32_t CSimCameraBody::FlashChecksum() const
{
    // Covers the whole memory, so an expected value must include the 0xFF bytes that were not
    // written.
    return SimCrc32(fFlash.data(), fFlash.size());
}

uint32_t CSimCameraBody::EEPROMChecksum() const
{
    return SimCrc32(fEEPROM.data(), fEEPROM.size());
}

void SimFillFirstBodyPage(const CSimBack& back, uint8_t* bytes, uint32_t length)
{
    // The cast is needed to call Relay on a const back; the body is only read through the const
    // reference.
    const CSimCameraBody& body = const_cast<CSimBack&>(back).Relay();
    // Fields that do not fit into length are left out, and the remaining bytes stay as the caller
    // passed them.
    if (length > 3)
        bytes[3] = kFirstBodyLayout;
    if (length > 5) {
        bytes[4] = uint8_t(body.ChangeBits());
        bytes[5] = uint8_t(body.ChangeBits() >> 8);
    }
    if (length > 6)
        bytes[6] = body.BodyValue();
}

bool SimTakeFirstBodyPage(CSimBack& back, const uint8_t* bytes, uint32_t length)
{
    // Byte 6 is the last one read, so seven bytes are the minimum. A shorter page is refused
    // without changing the body.
    if (length < 7)
        return false;
    back.Relay().NoteBodyValue(bytes[6], uint16_t(bytes[4] | bytes[5] << 8));
    return true;
}
