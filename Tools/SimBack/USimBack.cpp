/*
 * Answers SCSI commands as a simulated camera back would, with scripted faults, timing and
 * disappearances. Exchange is the entry point: it revives a back whose absence is over, copies the
 * host's data in, asks the fault list whether this command is to go wrong, and passes what is left
 * to Dispatch. Dispatch prefers a registered handler over the built-in methods, which in turn look
 * up mode pages and read or write selectors by number. The constructor fills those tables, and
 * later registrations replace entries under the same number. Exchange, the fault list and the
 * locking setters share one recursive mutex, so a handler running inside an exchange may call back
 * into the object.
 */
#include "USimBack.h"

#include "USimSecondGeneration.h"
#include "USimStatusModel.h"
#include "USimBody.h"

#include "UClock.h"
#include "USimCameraBody.h"
#include "USimFireWire.h"
#include "USimFirmware.h"
#include "USimLoopChannel.h"
#include "USimPagesAux.h"
#include "USimPagesCapture.h"
#include "USimPagesStatus.h"
#include "USimReads.h"
#include "USimSlots.h"
#include "USimStorage.h"
#include "USimStorageRecords.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// The first seven opcodes are answered by methods that the switch in Dispatch selects; the last
// four exist only as handlers put into fCommands by RegisterStandardBehaviour.
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpStatus = 0xDF;
constexpr uint8_t kOpReset = 0xD0;
constexpr uint8_t kOpModeSense = 0x5A;
constexpr uint8_t kOpModeSelect = 0x55;
constexpr uint8_t kOpVendorRead = 0x28;
constexpr uint8_t kOpVendorWrite = 0x2A;
constexpr uint8_t kOpTether = 0xD1;
constexpr uint8_t kOpTableBlock = 0xE7;
constexpr uint8_t kOpVendorWord = 0xF0;
constexpr uint8_t kOpBodyControl = 0xEE;

constexpr uint32_t kInquiryLength = 96;
constexpr uint8_t kInquiryDeviceType = 0x03;   // non-zero: the host takes byte 0 as "identified"
// These bytes precede the page in both mode commands, so the page code sits at offset 8 of the
// transfer.
constexpr uint32_t kModeHeaderLength = 8;
// Stands in for the command's own timeout when a timeout fault strikes a command that carries
// none.
constexpr uint32_t kDefaultTimeoutMs = 10000;

// Command blocks carry their numbers most significant byte first, while mode headers and pages are
// little-endian; mixing up the two families of helpers gives wrong lengths without any error.
uint32_t Get24(const uint8_t* bytes) { return uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | bytes[2]; }
uint32_t GetLE16(const uint8_t* bytes) { return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8; }
void PutLE16(uint8_t* bytes, uint32_t value)
{
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
}
void PutLE32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}
uint32_t GetLE32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// Address bits 24-28 sit in byte 1 (whose top three bits carry the unit), 16-23, 8-15 and 0-7 in
// bytes 3-5, and 29-31 in byte 9.
uint32_t VendorAddress(const uint8_t* cdb)
{
    // Masking byte 1 keeps the unit bits out of the address. With byte 1 = 0x21, bytes 3-5 = 12 34
    // 56 hex and byte 9 = 0x01, the parts are 0x01000000, 0x123456 and 0x20000000, giving
    // 0x21123456.
    return uint32_t(cdb[1] & 0x1F) << 24 | uint32_t(cdb[3]) << 16 | uint32_t(cdb[4]) << 8 | cdb[5] |
           uint32_t(cdb[9] & 0x07) << 29;
}

// Text longer than the field is cut and shorter text is followed by spaces. No terminating zero is
// written, so the field must be read by its width.
void PadField(uint8_t* field, size_t width, const std::string& text)
{
    memset(field, ' ', width);
    memcpy(field, text.data(), std::min(width, text.size()));
}

// Identity page 0x20 in the layout the drivers read (37 bytes).
class CSimIdentityPage : public CSimPage {
public:
    // This is the default length and the size of the local page image. The configured page lengths
    // can make the page sent to the host shorter or longer.
    static constexpr uint32_t kLength = 37;
    static constexpr uint8_t kLayoutVersion = 2;

    uint8_t Code() const override { return 0x20; }
    uint32_t Length(const CSimBack& back) const override { return back.PageLength(0x20, kLength); }

    // The fields as far as the page's length reaches.
    void Fill(const CSimBack& back, uint8_t, uint8_t* bytes) const override
    {
        const sSimBackConfig& config = back.Config();
        // The page is built at full size first, so the fixed offsets below stay inside the array
        // even when a shorter length is configured.
        uint8_t page[kLength] = {};
        page[3] = kLayoutVersion;
        PutLE16(page + 4, config.fProductCode);
        PutLE16(page + 6, config.fFirmwareRevision);
        PutLE32(page + 8, back.BackSerial());
        const std::string text = back.Identification();
        // Eight characters fill the field with no terminator; a shorter text is followed by the
        // zeros the array started with.
        memcpy(page + 12, text.data(), std::min<size_t>(8, text.size()));
        page[20] = config.fBackType;
        PutLE16(page + 21, config.fDeviceValues[0]);
        PutLE16(page + 23, config.fDeviceValues[1]);
        PutLE16(page + 25, config.fDeviceValues[2]);
        // The last two device values have one byte each in this layout, so only their low eight
        // bits reach the host.
        page[27] = uint8_t(config.fDeviceValues[3]);
        page[28] = uint8_t(config.fDeviceValues[4]);
        PutLE32(page + 29, config.fTransferUnit);
        PutLE32(page + 33, config.fTransferUnitCount);
        // Bytes 0-2 hold the code and length that ModeSense has already written, so copying starts
        // at 3. The test keeps the unsigned subtraction from wrapping for a length below 3. A
        // length above 37 leaves the extra bytes as ModeSense cleared them.
        const uint32_t length = Length(back);
        if (length > 3)
            memcpy(bytes + 3, page + 3, std::min(length, kLength) - 3);
    }

    // The host writes the unit serial and the identification text (bytes 8-11 and 12-19); the
    // rest of the page is the back's own.
    bool Select(CSimBack& back, const uint8_t* bytes, uint32_t length) override
    {
        // The host has to write the page at exactly its current length, and bytes up to 19 are
        // read below. A page configured shorter than 20 bytes can therefore be read but not
        // written.
        if (length != Length(back) || length < 20)
            return false;
        back.SetBackSerial(GetLE32(bytes + 8));
        // The text field has no terminator when all eight bytes are used, so strnlen bounds the
        // search to the field.
        const char* text = reinterpret_cast<const char*>(bytes + 12);
        back.SetIdentification(std::string(text, strnlen(text, 8)));
        // Called after both setters, so whatever it reads from the back is already the new serial
        // and text.
        SimAuxIdentityWritten(back);
        return true;
    }
};

} // namespace

const char* SimProductName(eSimGeneration generation)
{
    // With no default case, a compiler that warns about unhandled enumerators can point out a new
    // generation that has no name here.
    switch (generation) {
    case eSimGeneration::kFirstGeneration: return "Morvane X29";
    case eSimGeneration::kR36: return "Quellmarin R36";
    case eSimGeneration::kOstra: return "Ostra Camera";
    case eSimGeneration::kX1006: return "Quellmar";
    }
    return "";
}

// Zero marks a type that does not exist, and the table block command refuses it. Type 19 is the
// last one with a block; type 20 already yields 0.
uint32_t SimTableBlockLength(uint8_t type)
{
    if (type == 1)
        return 0x4000;
    if (type == 2 || type == 3)
        return 0x2000;
    if (type == 4)
        return 0x8000;
    if (type >= 5 && type <= 19)
        return 0x10000;
    return 0;
}

// The sum wraps to one byte. For type 1, index 0 gives 37, index 1 gives 44 and index 256 gives
// 50. Without the row term, index 256 would give 37 again, because 256 * 7 is a multiple of 256,
// and a block shifted by a whole row would go unnoticed.
uint8_t SimTableBlockByte(uint8_t type, uint32_t index)
{
    // Differs between types and between neighbouring bytes and 256-byte rows alike.
    return uint8_t(type * 37 + index * 7 + (index >> 8) * 13);
}

CSimScene::CSimScene()
{
    // Small captures: a test serves and compares them whole.
    fParameters.fWidth = 64;
    fParameters.fHeight = 48;
}

sCaptureParameters CSimScene::ParametersFor(uint32_t n, int32_t sensorType, uint32_t serial) const
{
    sCaptureParameters parameters = fParameters;
    // Each capture number gets its own seed, and asking for the same number again gives the same
    // one. With a base seed of 10, capture 3 uses 13.
    parameters.fSeed = fParameters.fSeed + n;
    parameters.fSensorType = sensorType;
    parameters.fSerial = serial;
    return parameters;
}

// Joins the scene's parameters with the preview settings of the configuration. Nothing else goes
// in besides the number and the serial, so equal arguments give equal parameters.
sCaptureParameters SimCaptureParameters(const sSimBackConfig& config, uint32_t n, uint32_t serial)
{
    sCaptureParameters parameters = config.fScene.ParametersFor(n, config.fSensorType, serial);
    sGeneratorBackPreview& preview = parameters.fBackPreview;
    preview.fFormat = config.fPreviewFormat;
    preview.fColorMatrix = config.fPreviewColorMatrix;
    // The copy runs over the length of the configuration's array, so the preview's array must be
    // at least as long; the same holds for the three copies below.
    std::copy(std::begin(config.fPreviewQuadrantOffsets), std::end(config.fPreviewQuadrantOffsets),
              std::begin(preview.fQuadrantOffsets));
    preview.fSpikes = config.fPreviewSpikes;
    std::copy(std::begin(config.fPreviewFastBlacks), std::end(config.fPreviewFastBlacks), std::begin(preview.fFastBlacks));
    preview.fFastBlackDrift = config.fPreviewBlackDrift;
    preview.fCompanionWidth = config.fPreviewCompanionWidth;
    std::copy(std::begin(config.fPreviewCrossTalk), std::end(config.fPreviewCrossTalk), std::begin(preview.fCrossTalk));
    std::copy(std::begin(config.fPreviewHalfGains), std::end(config.fPreviewHalfGains), std::begin(preview.fHalfGains));
    preview.fGainValue = config.fPreviewGainValue;
    return parameters;
}

// ---------------------------------------------------------------------------------------------

void CSimFaults::Add(const sSimFault& fault)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // Faults are tried in the order they were added, so the earlier of two that match a command
    // takes it.
    fFaults.push_back(fault);
}

void CSimFaults::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fFaults.clear();
}

size_t CSimFaults::Count() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fFaults.size();
}

// Finds the first fault that applies to this command, uses up one of its strikes and copies it
// out. At most one fault strikes a command. A page or selector of -1 means the command has none,
// and then a fault that names one does not match.
bool CSimFaults::Fire(uint8_t opcode, int32_t page, int32_t selector, sSimFault& fired)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    for (auto fault = fFaults.begin(); fault != fFaults.end(); ++fault) {
        // These kinds are not decided per command. They are stepped over without touching their
        // counters, so that FireOnOpen or FireKind can still find them unspent.
        if (fault->fKind == eSimFaultKind::kHeldElsewhere || fault->fKind == eSimFaultKind::kRelaySilent ||
            fault->fKind == eSimFaultKind::kSlotIdZero || fault->fKind == eSimFaultKind::kHeaderInPlaceOfData ||
            fault->fKind == eSimFaultKind::kInvalidHeader || fault->fKind == eSimFaultKind::kPictureEndsShort ||
            fault->fKind == eSimFaultKind::kStoringStops || fault->fKind == eSimFaultKind::kRelayUnacknowledged ||
            fault->fKind == eSimFaultKind::kRelayOtherCommand || fault->fKind == eSimFaultKind::kRelayOtherModule ||
            fault->fKind == eSimFaultKind::kRelayLateReply)
            continue;
        // The EEPROM's faults act inside its pages (USimPagesAux.cpp).
        if (fault->fKind == eSimFaultKind::kEEPROMUnreadableAfterDeviceID2 ||
            fault->fKind == eSimFaultKind::kEEPROMWriteFails)
            continue;
        // USimLoopChannel: the loop channel's faults act inside its reads.
        if (fault->fKind == eSimFaultKind::kLoopBusy || fault->fKind == eSimFaultKind::kLoopNeverReady)
            continue;
        // A negative field in the fault matches anything; a field of zero or more must be equal.
        if ((fault->fOpcode >= 0 && fault->fOpcode != opcode) || (fault->fPage >= 0 && fault->fPage != page) ||
            (fault->fSelector >= 0 && fault->fSelector != selector))
            continue;
        // Only matching commands that reach this fault count towards its skip. With a skip of 2
        // and a count of 1, the third such command is struck and the fault is then gone. While it
        // is skipping, later faults in the list still get their chance.
        if (fault->fSkip > 0) {
            --fault->fSkip;
            continue;
        }
        // The copy has to come before the erase below, which destroys the element.
        fired = *fault;
        // A fault added with a count of zero is never decremented or erased, so it strikes until
        // Clear is called.
        if (fault->fCount > 0 && --fault->fCount == 0)
            fFaults.erase(fault);
        return true;
    }
    return false;
}

// Consumes a fault that belongs to opening the device rather than to a command, so opcode, page
// and selector are not compared. Skip and count work as in Fire.
bool CSimFaults::FireOnOpen()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    for (auto fault = fFaults.begin(); fault != fFaults.end(); ++fault) {
        if (fault->fKind != eSimFaultKind::kHeldElsewhere)
            continue;
        if (fault->fSkip > 0) {
            --fault->fSkip;
            continue;
        }
        if (fault->fCount > 0 && --fault->fCount == 0)
            fFaults.erase(fault);
        return true;
    }
    return false;
}

// For code that acts on a given kind of fault at its own point. The answer says only whether to
// fail now; the fault's value and sense fields are not handed out. Each call that reaches a
// matching fault uses up a skip or a strike, so ask once per event.
bool CSimFaults::FireKind(eSimFaultKind kind)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    for (auto fault = fFaults.begin(); fault != fFaults.end(); ++fault) {
        if (fault->fKind != kind)
            continue;
        if (fault->fSkip > 0) {
            --fault->fSkip;
            continue;
        }
        if (fault->fCount > 0 && --fault->fCount == 0)
            fFaults.erase(fault);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

CSimBack::CSimBack(const sSimBackConfig& config)
    : fConfig(config), fFaults(fMutex), fNotReadyLeft(config.fNotReadyInquiries),
      fBackSerial(config.fBackSerial), fIdentification(config.fIdentification)
{
    // All member initialisers have run by now, so the parts built here and in the call below
    // receive a back whose configuration can already be read.
    fCameraBody = std::make_unique<CSimCameraBody>(*this);
    RegisterStandardBehaviour();
}

// Defined here because destroying the parts held by unique_ptr needs their complete types, which
// the headers above supply.
CSimBack::~CSimBack() = default;

std::string CSimBack::Vendor() const { return fConfig.fVendor.empty() ? std::string("QUELLMAR") : fConfig.fVendor; }

std::string CSimBack::Product() const
{
    return fConfig.fProduct.empty() ? std::string(SimProductName(fConfig.fGeneration)) : fConfig.fProduct;
}

// Replaces any earlier handler for the opcode. Dispatch searches this table before its own switch,
// so registering a built-in opcode such as 0x12 overrides the built-in answer.
void CSimBack::RegisterCommand(uint8_t opcode, SimCommandHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fCommands[opcode] = std::move(handler);
}

// The back takes ownership. A page already registered under the same code is destroyed, and
// pointers to it obtained from Page become invalid.
void CSimBack::RegisterPage(std::unique_ptr<CSimPage> page)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const uint8_t code = page->Code();
    fPages[code] = std::move(page);
}

void CSimBack::RegisterReadSelector(uint8_t selector, SimReadHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fReadSelectors[selector] = std::move(handler);
}

// Returns a copy, so a caller can keep the old handler, wrap it and register the wrapper in its
// place. With nothing registered the result is empty and must be tested before it is called.
SimReadHandler CSimBack::ReadSelectorHandler(uint8_t selector) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto found = fReadSelectors.find(selector);
    return found == fReadSelectors.end() ? SimReadHandler() : found->second;
}

// USimComponents: the recorder of component downloads keeps what was registered before it.
SimWriteHandler CSimBack::WriteSelectorHandler(uint8_t selector) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    const auto found = fWriteSelectors.find(selector);
    return found == fWriteSelectors.end() ? SimWriteHandler() : found->second;
}

void CSimBack::RegisterWriteSelector(uint8_t selector, SimWriteHandler handler)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fWriteSelectors[selector] = std::move(handler);
}

// The back still owns the page; the pointer holds until another page is registered under that
// code. Null means the code is unknown.
const CSimPage* CSimBack::Page(uint8_t code) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    auto page = fPages.find(code);
    return page == fPages.end() ? nullptr : page->second.get();
}

// Stores an absolute deadline on the current clock: 200 ms set at time 5000 ends at 5200. The new
// deadline replaces the old one, even a later one, and 0 ends the busy time at once. Exchange
// extends the same field from its own time argument, so both must come from the same clock.
void CSimBack::SetBusyFor(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (ms == kSimForever)
        fBusyUntil = UINT64_MAX;
    else
        fBusyUntil = ms == 0 ? 0 : CurrentClock().NowMilliseconds() + ms;
}

// Writes the same deadline that a reset with code 0 sets, so the back behaves as if it were
// restarting without a reset having been recorded.
void CSimBack::SetStartingFor(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (ms == kSimForever)
        fReadyAt = UINT64_MAX;
    else
        fReadyAt = ms == 0 ? 0 : CurrentClock().NowMilliseconds() + ms;
}

// A rate of zero turns transfer time off, leaving only the fixed time per command.
void CSimBack::SetTransferRate(uint32_t bytesPerSecond)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fConfig.fTransferBytesPerSecond = bytesPerSecond;
}

// Sets how long a successful command with this opcode leaves the back busy, replacing the value
// from the configuration. Zero switches it off, and kSimForever makes the busy time endless.
void CSimBack::SetBusyAfter(uint8_t opcode, uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fBusyAfter[opcode] = ms;
}

uint32_t CSimBack::BusyAfter(uint8_t opcode) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    auto busy = fBusyAfter.find(opcode);
    return busy == fBusyAfter.end() ? 0 : busy->second;
}

void CSimBack::SetVendor(const std::string& vendor)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fConfig.fVendor = vendor;
}

void CSimBack::SetProduct(const std::string& product)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fConfig.fProduct = product;
}

// The inquiry shows this number only while no firmware text is configured, and never as more than
// 9999.
void CSimBack::SetFirmwareNumber(uint32_t number)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fConfig.fFirmwareNumber = number;
}

uint16_t CSimBack::FirmwareRevision() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fConfig.fFirmwareRevision;
}

// A scripted step that falls due later still overwrites this value.
void CSimBack::SetFirmwareRevision(uint16_t revision)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fConfig.fFirmwareRevision = revision;
}

void CSimBack::SetDeviceValue(int32_t index, uint16_t value)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // Indexes outside 0-4 are ignored. The identity page sends values 3 and 4 as single bytes, so
    // anything above 255 is cut there.
    if (index >= 0 && index < 5)
        fConfig.fDeviceValues[index] = value;
}

// Made on first use. MadeFirmware returns null until then, which lets a caller look without
// creating it.
CSimFirmware& CSimBack::Firmware()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (!fFirmware)
        fFirmware = std::make_unique<CSimFirmware>(*this);
    return *fFirmware;
}

CSimFirmware* CSimBack::MadeFirmware()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fFirmware.get();
}

void CSimBack::ScriptFirmwareRevision(uint64_t at, uint16_t revision)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // Keeps the script sorted by time, which Dispatch relies on because it looks only at the
    // front. upper_bound places a step after others with the same time, so of two steps at 100,
    // the one added last decides the revision.
    auto position = std::upper_bound(fRevisionScript.begin(), fRevisionScript.end(), at,
                                     [](uint64_t time, const auto& step) { return time < step.first; });
    fRevisionScript.insert(position, {at, revision});
}

// Taking a reference to an array of four lets the compiler refuse any other size, so the copy
// needs no length check.
void CSimBack::SetVendorWord(const uint8_t (&word)[4])
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    memcpy(fConfig.fVendorWord, word, 4);
}

sSimTether CSimBack::Tether() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fTether;
}

std::vector<uint8_t> CSimBack::ResetCodes() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fResetCodes;
}

bool CSimBack::IsGone() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // A back whose return time has passed already counts as present, although fGone is cleared
    // only by the next Exchange. A return time of 0 means none is set.
    return fGone && !(fBackAt != 0 && uint64_t(CurrentClock().NowMilliseconds()) >= fBackAt);
}

void CSimBack::Disappear()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // With no return time set, the back stays away until Revive is called.
    fGone = true;
}

// Brings the back up as if freshly started, including its count of not-ready inquiries. The
// configuration, serial, tether and recorded reset codes are kept.
void CSimBack::Revive()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fGone = false;
    fLeavePending = false;
    // Without this, Exchange would revive the back again on each command, wiping its busy time and
    // refilling the not-ready count.
    fBackAt = 0;
    fReadyAt = 0;
    fBusyUntil = 0;
    fNotReadyLeft = fConfig.fNotReadyInquiries;
}

// Only notes the wish; Exchange carries it out after answering a command. A handler that calls
// this is therefore still answered itself, and the time away counts from the end of that command.
void CSimBack::LeaveFor(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fLeavePending = true;
    fLeaveMs = ms;
}

uint32_t CSimBack::PageLength(uint8_t code, uint32_t defaultLength) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    auto length = fConfig.fPageLengths.find(code);
    return length == fConfig.fPageLengths.end() ? defaultLength : length->second;
}

void CSimBack::SetPageLength(uint8_t code, uint32_t length)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fConfig.fPageLengths[code] = length;
}

// Uses the configuration and serial as they are now, so a serial written by the host in between
// changes the result. On failure the reason goes to stderr and the result is returned as
// MakeCapture left it.
sCaptureResult CSimBack::ExpectedCapture(uint32_t n) const
{
    sCaptureResult result;
    std::string error;
    if (MakeCapture(SimCaptureParameters(fConfig, n, fBackSerial), result, &error) != 0)
        fprintf(stderr, "Simulated back: capture %u cannot be made: %s\n", n, error.c_str());
    return result;
}

// Runs once, from the constructor. Order matters where two steps fill the same entry, since the
// later one wins, and where a part looks up what an earlier one registered.
void CSimBack::RegisterStandardBehaviour()
{
    fPages[0x20] = std::make_unique<CSimIdentityPage>();
    (fStatusPages = std::make_unique<CSimStatusPages>(*this))->Register();
    fStatus = std::make_unique<CSimStatus>(*this);
    (fSlots = std::make_unique<CSimSlots>(*this))->Register();
    (fReads = std::make_unique<CSimReads>(*this))->Register();
    RegisterSimCapturePages(*this);
    // These commands change state, so they share the configured busy time; SetBusyAfter can change
    // it for each opcode separately.
    for (uint8_t opcode : {kOpModeSelect, kOpVendorWrite, kOpReset, kOpTether})
        fBusyAfter[opcode] = fConfig.fBusyAfterCommandMs;

    // Tether {0xD1, 0, 0, code, flag, 0}: the back remembers the code and the flag.
    fCommands[kOpTether] = [](CSimBack& back, const sSimRequest& request) {
        if (request.fCdbLength < 6)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        back.fTether = sSimTether{true, request.fCdb[3], request.fCdb[4]};
        return sSimReply::Good(0);
    };
    // Table block {0xE7, 0, withData, type, 0, 0, 0, 0, length bits 8-15, 0}: the type's whole
    // block when data is asked for, nothing otherwise.
    fCommands[kOpTableBlock] = [](CSimBack&, const sSimRequest& request) {
        if (request.fCdbLength < 10)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        const uint8_t type = request.fCdb[3];
        const uint32_t length = SimTableBlockLength(type);
        // The type is checked before the data flag, so an unknown type is refused even when no
        // data is asked for.
        if (length == 0)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        if (request.fCdb[2] == 0)
            return sSimReply::Good(0);
        // The length bits in the command are not used: the type decides the length and the host's
        // buffer limits it. Type 1 with a buffer of 0x1000 bytes moves the first 0x1000 of its
        // 0x4000.
        const uint32_t moved = std::min(length, request.fLength);
        for (uint32_t i = 0; i < moved; ++i)
            request.fData[i] = SimTableBlockByte(type, i);
        return sSimReply::Good(moved);
    };
    // Vendor word: 4 bytes, whatever the block asks for.
    fCommands[kOpVendorWord] = [](CSimBack& back, const sSimRequest& request) {
        const uint32_t moved = std::min<uint32_t>(4, request.fLength);
        memcpy(request.fData, back.fConfig.fVendorWord, moved);
        return sSimReply::Good(moved);
    };
    // Body control {0xEE, 0, first byte, b, a, value, 0, 0, n, 0}: n bytes, the first byte and the
    // value echoed, then zeros.
    fCommands[kOpBodyControl] = [](CSimBack&, const sSimRequest& request) {
        if (request.fCdbLength < 10)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        // With byte 2 = 0x11, byte 5 = 0x22 and n = 4, the host gets 11 22 00 00; with n = 1 it
        // gets only 11.
        const uint8_t answer[2] = {request.fCdb[2], request.fCdb[5]};
        const uint32_t moved = request.fData ? std::min<uint32_t>(request.fCdb[8], request.fLength) : 0;
        // A block asking for no bytes has no buffer to write into.
        if (moved > 0) {
            memcpy(request.fData, answer, std::min<uint32_t>(moved, 2));
            if (moved > 2)
                memset(request.fData + 2, 0, moved - 2);
        }
        return sSimReply::Good(moved);
    };
    RegisterSimAuxPages(*this);   // EEPROM, storage, live video, display, relay, debug
    (fBody = std::make_unique<CSimBody>(*this))->Register();   // camera body
    (fStorage = std::make_unique<CSimStorage>(*this))->Register();   // after the pages it fills
    // USimLoopChannel: the newest generation's loop channel.
    if (fConfig.fGeneration == eSimGeneration::kX1006)
        (fLoopChannel = std::make_unique<CSimLoopChannel>(*this))->Register();
    // USimSecondGeneration: the log data and the growing picture record of the second generation.
    if (fConfig.fGeneration == eSimGeneration::kR36 || fConfig.fGeneration == eSimGeneration::kOstra)
        (fSecondGeneration = std::make_unique<CSimSecondGeneration>(*this))->Register();
    // USimStorageRecords: the record blocks of the card's images.
    (fStorageRecords = std::make_unique<CSimStorageRecords>(*this))->Register();
    // USimFireWire: the FireWire node and 0xF1, which puts the back into its boot state.
    (fFireWireNode = std::make_unique<CSimFireWireNode>(*this))->Register();
}

// ---------------------------------------------------------------------------------------------

sSimExchange CSimBack::Exchange(const sScsiCommand& command, uint64_t now)
{
    // Held for the whole exchange, handlers included, so commands are answered one at a time. The
    // mutex has to be recursive because the fault list and many methods a handler may call lock it
    // again.
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // Done first, so the command that arrives at the return time is already answered by the
    // revived back.
    if (fBackAt != 0 && now >= fBackAt)
        Revive();
    sSimExchange exchange;
    exchange.fArrival = now;
    sScsiOutcome& outcome = exchange.fOutcome;
    // A command without a buffer or without a data phase moves nothing, whatever length it claims;
    // the residual still starts from the claimed length.
    const uint32_t length = command.fBuffer && command.fDirection != eDataDirection::kNone ? command.fLength : 0;
    outcome.fResidual = command.fLength;
    uint64_t durationUs = uint64_t(fConfig.fCommandMilliseconds) * 1000;

    // In its boot state only the back's FireWire node answers: no SCSI unit is there.
    const bool absent = fGone || fFireWireNode->InBootState();
    // Absence is reported ahead of a malformed command block. This exit comes before the fault
    // list is asked, so commands sent to an absent back use up no faults, and a pending leave
    // stays pending.
    if (absent || command.fCdbLength == 0 || command.fCdbLength > sScsiCommand::kMaxCdbLength) {
        outcome.fTaskStatus = absent ? kScsiDeviceNotPresent : kScsiDeliveryFailure;
        exchange.fDurationMicroseconds = durationUs;
        return exchange;
    }
    const uint8_t* cdb = command.fCdb;
    const uint8_t opcode = cdb[0];

    // The data phase, on the back's side: what the host sent, or room for the answer (cleared),
    // in the smallest spare that holds it.
    auto spare = fSpareData.end();
    for (auto it = fSpareData.begin(); it != fSpareData.end(); ++it)
        if (it->capacity() >= length && (spare == fSpareData.end() || it->capacity() < spare->capacity()))
            spare = it;
    // Taking a spare avoids a new allocation. For 500 bytes and spares of 400, 1000 and 600, the
    // one of 600 is taken and the largest stays free for a bigger transfer.
    if (spare != fSpareData.end()) {
        fScratch = std::move(*spare);
        fSpareData.erase(spare);
    }
    if (command.fDirection == eDataDirection::kToDevice && length > 0) {
        const auto* sent = static_cast<const uint8_t*>(command.fBuffer);
        fScratch.assign(sent, sent + length);
    } else {
        fScratch.assign(length, 0);
    }

    // These two serve only to match faults; -1 stands for a command that has no such field or is
    // too short to hold it.
    int32_t page = -1, selector = -1;
    if (opcode == kOpModeSense && command.fCdbLength >= 10) {
        page = cdb[2];
        selector = cdb[3];
    } else if (opcode == kOpModeSelect && command.fCdbLength >= 10) {
        // In a mode select the page code travels in the data, right after the eight header bytes,
        // so it can be read only if the host sent more than those.
        page = length > 8 ? fScratch[8] : -1;
        // Bit 0x10 is dropped, so 0x11 and 0x01 both match a fault set for selector 1.
        selector = cdb[3] & ~0x10;
    } else if ((opcode == kOpVendorRead || opcode == kOpVendorWrite) && command.fCdbLength >= 10) {
        selector = cdb[2];
    }
    sSimFault fault;
    // The fault is used up here, even if the command is refused later on.
    const bool faulted = fFaults.Fire(opcode, page, selector, fault);
    const sSimFault* answerFault = faulted ? &fault : nullptr;

    sSimReply reply;
    bool dispatched = false;
    if (faulted) {
        // The kinds that set dispatched replace the answer, and no handler runs. The others fall
        // to the default case: the command is carried out, and the fault is applied either inside
        // the answering method or further down.
        switch (fault.fKind) {
        case eSimFaultKind::kPlatformFailure:
            // The call fails before the device sees the command.
            outcome.fPlatformResult = int32_t(fault.fValue);
            exchange.fDurationMicroseconds = 0;
            return exchange;
        case eSimFaultKind::kTransportStatus:
            reply.fStatus = uint8_t(fault.fValue);
            dispatched = true;
            break;
        case eSimFaultKind::kTimeout:
            reply.fStatus = kScsiTaskTimeout;
            // The host waits out its whole timeout. A command with none takes 10000 ms, which is
            // 10,000,000 microseconds.
            durationUs = uint64_t(command.fTimeoutMs ? command.fTimeoutMs : kDefaultTimeoutMs) * 1000;
            dispatched = true;
            break;
        case eSimFaultKind::kBusyStatus:
            reply = sSimReply::Busy();
            dispatched = true;
            break;
        case eSimFaultKind::kCheckCondition:
            reply = sSimReply::Check(fault.fSenseKey, fault.fAsc);
            dispatched = true;
            break;
        default:
            break;
        }
    }
    if (!dispatched) {
        sSimRequest request;
        request.fCdb = cdb;
        request.fCdbLength = command.fCdbLength;
        request.fDirection = command.fDirection;
        request.fData = fScratch.data();
        request.fLength = length;
        request.fNow = now;
        const bool present = !fGone;
        reply = Dispatch(request, answerFault);
        // No handler may claim more than the host's buffer holds; otherwise the residual computed
        // below could wrap and the resize would add bytes that were never sent.
        reply.fMoved = std::min(reply.fMoved, length);
        // A handler that took the back away mid transfer: what it moved arrives, then the back
        // is gone.
        if (present && fGone) {
            reply.fStatus = kScsiDeviceNotPresent;
            reply.fSenseKey = reply.fAsc = 0;
            exchange.fDisappeared = true;
        }
        // The handler has done its full work by now and only the count is cut. For 96 bytes asked
        // for and answered, a fault value of 36 leaves 36 moved and a residual of 60.
        if (faulted && fault.fKind == eSimFaultKind::kShortTransfer)
            reply.fMoved = std::min(reply.fMoved, fault.fValue);
        // The command has already run, so any state it changed stays changed although the host
        // sees the device vanish.
        if (faulted && fault.fKind == eSimFaultKind::kDisappear) {
            reply.fMoved = std::min(reply.fMoved, fault.fValue);
            reply.fStatus = kScsiDeviceNotPresent;
            reply.fSenseKey = reply.fAsc = 0;
            fGone = true;
            exchange.fDisappeared = true;
        }
    }

    outcome.fTaskStatus = reply.fStatus;
    if (reply.fStatus == kScsiStatusCheckCondition) {
        // Fixed-format sense data: the key goes into byte 2 and the additional code into byte 12.
        // The 10 in byte 7 counts the bytes that follow it, 18 in all.
        outcome.fSense[0] = 0x70;
        outcome.fSense[2] = reply.fSenseKey;
        outcome.fSense[7] = 10;
        outcome.fSense[12] = reply.fAsc;
    }
    exchange.fMoved = reply.fMoved;
    outcome.fResidual = command.fLength - reply.fMoved;
    // The data end where the transfer did. For a write they are the host's own bytes, up to the
    // count the back took.
    fScratch.resize(reply.fMoved);
    exchange.fData = std::move(fScratch);
    // A moved-from vector is valid but its content is unspecified; clearing gives the next
    // exchange a known start.
    fScratch.clear();
    // Widened to 64 bits before multiplying, since more than 4294 bytes times 1,000,000 no longer
    // fits in 32. A million bytes at 50,000,000 per second add 20,000 microseconds.
    if (fConfig.fTransferBytesPerSecond > 0)
        durationUs += uint64_t(reply.fMoved) * 1000000 / fConfig.fTransferBytesPerSecond;
    // A delay fault sets the whole duration instead of adding to it, so it has to follow the
    // transfer time.
    if (faulted && fault.fKind == eSimFaultKind::kDelay)
        durationUs = uint64_t(fault.fValue) * 1000;
    exchange.fDurationMicroseconds = durationUs;

    // A command that changes the back's state keeps it busy for a while once it has ended.
    auto busyAfter = fBusyAfter.find(opcode);
    // Failed commands leave no busy time behind. The duration is rounded to the nearest
    // millisecond, so 1499 microseconds count as 1 and 1500 as 2. The endless case is kept apart
    // because adding to the current time would turn it into an ordinary deadline.
    if (reply.fStatus == kScsiStatusGood && !fGone && busyAfter != fBusyAfter.end() && busyAfter->second > 0) {
        const uint64_t until = busyAfter->second == kSimForever
                                   ? UINT64_MAX
                                   : now + (durationUs + 500) / 1000 + busyAfter->second;
        // An existing longer busy time is kept. A reset with code 0 clears the deadline inside its
        // handler, so the busy time set here starts afresh.
        fBusyUntil = std::max(fBusyUntil, until);
    }
    // A back told to leave goes once this command is answered.
    if (fLeavePending) {
        fLeavePending = false;
        fGone = true;
        // Rounded up, so the back cannot return before the command has ended. At time 5000, with
        // 1500 microseconds of duration and 300 ms away, it returns at 5302.
        fBackAt = now + (durationUs + 999) / 1000 + fLeaveMs;
    }
    return exchange;
}

// Lets a caller hand back the data of a finished exchange so that Exchange can reuse its memory.
// Only capacity matters, not content. When there are too many spares the smallest goes, because it
// is the cheapest to allocate again.
void CSimBack::RecycleData(std::vector<uint8_t> data)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    if (data.capacity() == 0)
        return;
    fSpareData.push_back(std::move(data));
    if (fSpareData.size() > kSpareData)
        fSpareData.erase(std::min_element(fSpareData.begin(), fSpareData.end(),
                                          [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); }));
}

// The checks run in a fixed order: restarting, due firmware revisions, loader restrictions,
// registered handlers, built-in methods. A registered handler is therefore held back by the first
// and third checks like any built-in command.
sSimReply CSimBack::Dispatch(const sSimRequest& request, const sSimFault* fault)
{
    const uint8_t opcode = request.fCdb[0];
    // A restarting back answers who it is (still starting) and that it is busy, nothing else.
    if (IsRebooting(request.fNow) && opcode != kOpInquiry && opcode != kOpStatus)
        return sSimReply::Check(kSimSenseNotReady, kSimAscNotReady);
    // All steps that have fallen due are applied in time order, so after a long pause the latest
    // one stands. Commands refused during a restart do not get this far, and the steps wait for
    // the next one that does.
    while (!fRevisionScript.empty() && fRevisionScript.front().first <= request.fNow) {
        fConfig.fFirmwareRevision = fRevisionScript.front().second;
        fRevisionScript.erase(fRevisionScript.begin());
    }
    // A loader restricted in this way answers inquiry, status, tether and a read of page 0x20.
    // Other opcodes are refused as unknown, even if a handler is registered for them.
    if (fConfig.fLoaderCommandsOnly && IsLoader()) {
        const bool identityPage = opcode == kOpModeSense && request.fCdbLength >= 10 && request.fCdb[2] == 0x20;
        if (opcode != kOpInquiry && opcode != kOpStatus && opcode != kOpTether && !identityPage)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidOpcode);
    }

    auto registered = fCommands.find(opcode);
    if (registered != fCommands.end())
        return registered->second(*this, request);
    switch (opcode) {
    case kOpInquiry: return Inquiry(request, fault);
    case kOpStatus: return Status(request);
    case kOpReset: return Reset(request);
    case kOpModeSense: return ModeSense(request, fault);
    case kOpModeSelect: return ModeSelect(request);
    case kOpVendorRead: return VendorRead(request, fault);
    case kOpVendorWrite: return VendorWrite(request);
    default: return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidOpcode);
    }
}

sSimReply CSimBack::Inquiry(const sSimRequest& request, const sSimFault* fault)
{
    if (request.fCdbLength < 6)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    uint8_t answer[kInquiryLength] = {};
    answer[0] = kInquiryDeviceType;
    answer[2] = 0x02;
    answer[3] = 0x02;
    // The additional length counts the bytes after byte 4, so 96 bytes are announced as 91.
    answer[4] = uint8_t(kInquiryLength - 5);
    PadField(answer + 8, 8, Vendor());
    PadField(answer + 16, 16, Product());
    // Still starting: firmware digits "0", once per counted answer and throughout a reboot.
    bool notReady = IsRebooting(request.fNow);
    // The count goes down only outside a restart, so a restart does not use it up. With a count of
    // 2, the next two inquiries show "0" and the third shows the firmware.
    if (!notReady && fNotReadyLeft > 0) {
        --fNotReadyLeft;
        notReady = true;
    }
    if (notReady) {
        PadField(answer + 32, 4, "0");
    } else if (!fConfig.fFirmwareText.empty()) {
        // Configured text may run to six bytes, past the usual four, and is not padded with
        // spaces; what it does not fill stays zero.
        memcpy(answer + 32, fConfig.fFirmwareText.data(), std::min<size_t>(fConfig.fFirmwareText.size(), 6));
    } else {
        // The cap keeps the number within its four characters. Without it, 12345 would be cut to
        // 1234 and look like a different firmware.
        PadField(answer + 32, 4, std::to_string(std::min<uint32_t>(fConfig.fFirmwareNumber, 9999)));
    }
    answer[38] = fConfig.fInquiryByte38;
    answer[43] = fConfig.fInquiryBytes43[0];
    answer[44] = fConfig.fInquiryBytes43[1];
    answer[45] = fConfig.fInquiryBytes43[2];
    // Applied last, so these bytes override everything set above, including the not-ready digits.
    // Offsets past the answer are skipped.
    for (const auto& [offset, value] : fConfig.fInquiryBytes)
        if (offset < kInquiryLength)
            answer[offset] = value;

    uint32_t answerLength = kInquiryLength;
    if (fault && fault->fKind == eSimFaultKind::kShortInquiry)
        answerLength = std::min(answerLength, fault->fValue);
    const uint32_t allocation = uint32_t(request.fCdb[3]) << 8 | request.fCdb[4];
    // The shortest of the answer, the length the host allows and its actual buffer wins, so a host
    // that allows 36 bytes gets the first 36 without an error.
    const uint32_t moved = std::min({answerLength, allocation, request.fLength});
    memcpy(request.fData, answer, moved);
    return sSimReply::Good(moved);
}

// A restarting back reports itself busy as well, with 8 in the first byte. A command block shorter
// than six bytes is not refused; it gets a good status with no data.
sSimReply CSimBack::Status(const sSimRequest& request)
{
    const uint8_t answer[2] = {uint8_t(IsBusy(request.fNow) || IsRebooting(request.fNow) ? 8 : 0), 0};
    const uint32_t allocation = request.fCdbLength >= 6 ? request.fCdb[4] : 0;
    const uint32_t moved = std::min({2u, allocation, request.fLength});
    memcpy(request.fData, answer, moved);
    return sSimReply::Good(moved);
}

// Codes 0, 4 and 6 are accepted and recorded in order of arrival, but only 0 restarts the back.
// The restart ends any busy time and has the reads part apply its upload. The reset itself is
// answered as good; the not-ready period shows from the next command on.
sSimReply CSimBack::Reset(const sSimRequest& request)
{
    if (request.fCdbLength < 6)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const uint8_t code = request.fCdb[3];
    if (code != 0 && code != 4 && code != 6)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    fResetCodes.push_back(code);
    if (code == 0) {
        fReadyAt = request.fNow + fConfig.fRebootMilliseconds;
        fBusyUntil = 0;
        fReads->ApplyUpload();
    }
    return sSimReply::Good(0);
}

// MODE SENSE(10) as the backs frame it: page code in byte 2, selector in byte 3, a 24-bit
// allocation length in bytes 6-8, and little-endian lengths in the answer's headers.
sSimReply CSimBack::ModeSense(const sSimRequest& request, const sSimFault* fault)
{
    if (request.fCdbLength < 10)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const uint8_t code = request.fCdb[2];
    const uint8_t selector = request.fCdb[3];
    const uint32_t allocation = Get24(request.fCdb + 6);
    auto page = fPages.find(code);
    if (page == fPages.end())
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidParameter);
    std::vector<uint8_t> transfer;
    if (fault && fault->fKind == eSimFaultKind::kEmptyPageOnSelector1 && selector == 1) {
        transfer.assign(kModeHeaderLength, 0);   // mode data length 0: nothing to read
    } else {
        // Three bytes are the least a page can have, since its code and length are always written;
        // this also keeps the subtraction below from wrapping.
        const uint32_t pageLength = std::max<uint32_t>(page->second->Length(*this), 3);
        transfer.assign(kModeHeaderLength + pageLength, 0);
        // The two lengths count differently: a 37-byte page puts 37 into the transfer's header and
        // 34, the bytes after the first three, into its own.
        PutLE16(transfer.data(), pageLength);
        uint8_t* bytes = transfer.data() + kModeHeaderLength;
        bytes[0] = code;
        PutLE16(bytes + 1, pageLength - 3);
        // The page fills a cleared buffer of exactly the length it reported, so it must not write
        // beyond that.
        page->second->Fill(*this, selector, bytes);
        // A back that claims more than any page holds: the header says so, the page is as long
        // as it is.
        if (fault && fault->fKind == eSimFaultKind::kOversizePage)
            PutLE16(transfer.data(), fault->fValue != 0 ? fault->fValue : 0xF7F8);
        // Has to follow Fill, which would otherwise overwrite the false count.
        if (fault && fault->fKind == eSimFaultKind::kSlotCountBeyondPage)
            OverstateSlotCount(code, bytes, pageLength, fault->fValue);
    }
    // A smaller allocation cuts the data but not the lengths in the headers, so a host can read
    // the header alone and learn how much to ask for.
    const uint32_t moved = std::min({uint32_t(transfer.size()), allocation, request.fLength});
    memcpy(request.fData, transfer.data(), moved);
    return sSimReply::Good(moved);
}

// MODE SELECT(10): the used length in bytes 6-8, the header's lengths little-endian and its byte 5
// set; a page that does not fit its header or its own length is refused.
sSimReply CSimBack::ModeSelect(const sSimRequest& request)
{
    const sSimReply refused = sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidParameter);
    if (request.fCdbLength < 10)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const uint32_t length = Get24(request.fCdb + 6);
    const uint8_t* data = request.fData;
    // The length in the command must equal what the host really sent. Eleven bytes, the header
    // plus the page's first three, are needed before the checks below may read up to byte 10.
    if (length != request.fLength || length < kModeHeaderLength + 3)
        return refused;
    // Both lengths must agree with the transfer: for a 37-byte page sent as 45 bytes, the header
    // says 37 and the page says 34.
    if (GetLE16(data) != length - kModeHeaderLength || data[5] != 1 || GetLE16(data + 9) != length - 11)
        return refused;
    auto page = fPages.find(data[8]);
    // The page judges the length before Select sees any data, and Select may still refuse the
    // content.
    if (page == fPages.end() || !page->second->AcceptsLength(*this, length - kModeHeaderLength))
        return refused;
    if (!page->second->Select(*this, data + kModeHeaderLength, length - kModeHeaderLength))
        return refused;
    return sSimReply::Good(length);
}

// The vendor READ(10): selector in byte 2, a 32-bit address split over bytes 1, 3-5 and 9, and a
// 24-bit length in bytes 6-8.
sSimReply CSimBack::VendorRead(const sSimRequest& request, const sSimFault* fault)
{
    if (request.fCdbLength < 10)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const uint8_t selector = request.fCdb[2];
    const uint32_t address = VendorAddress(request.fCdb);
    const uint32_t length = Get24(request.fCdb + 6);
    // Tested before the selector is looked up, so no handler runs and even an unknown selector
    // gets this answer. Only the first four bytes are 0xFF; the rest stay as they were.
    if (fault && fault->fKind == eSimFaultKind::kFourFFRead) {
        // How a back without its own busy status says it is busy.
        const uint32_t moved = std::min(length, request.fLength);
        memset(request.fData, 0xFF, std::min<uint32_t>(moved, 4));
        return sSimReply::Good(moved);
    }
    auto handler = fReadSelectors.find(selector);
    if (handler == fReadSelectors.end())
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    sSimReply reply;
    // When the buffer is large enough the handler writes straight into it, which saves a copy for
    // big reads.
    if (length <= request.fLength) {
        reply = handler->second(*this, address, request.fData, length);
        reply.fMoved = std::min(reply.fMoved, length);
    } else {
        // The block is longer than the host's buffer: the excess is lost on the way.
        std::vector<uint8_t> block(length, 0);
        // The handler is still given the full length from the command, so it needs a block of that
        // size. With 1000 bytes asked for and a buffer of 600, the host gets the first 600.
        reply = handler->second(*this, address, block.data(), length);
        reply.fMoved = std::min(reply.fMoved, request.fLength);
        memcpy(request.fData, block.data(), reply.fMoved);
    }
    return reply;
}

sSimReply CSimBack::VendorWrite(const sSimRequest& request)
{
    if (request.fCdbLength < 10)
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    const uint8_t selector = request.fCdb[2];
    auto handler = fWriteSelectors.find(selector);
    if (handler == fWriteSelectors.end())
        return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
    // Unlike a read, a write is cut to what the host really sent, because there are no further
    // bytes to hand to the handler.
    const uint32_t length = std::min(Get24(request.fCdb + 6), request.fLength);
    sSimReply reply = handler->second(*this, VendorAddress(request.fCdb), request.fData, length);
    reply.fMoved = std::min(reply.fMoved, length);
    return reply;
}

// ---------------------------------------------------------------------------------------------
// The card and the tether switch (USimStorage.cpp)

SimCommandHandler CSimBack::CommandHandler(uint8_t opcode) const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // Finds registered handlers only. An opcode answered by the switch in Dispatch gives an empty
    // result unless it has been overridden, so the result must be tested before use.
    const auto found = fCommands.find(opcode);
    return found == fCommands.end() ? SimCommandHandler() : found->second;
}
