#pragma once
// A simulated camera back: the far end of a SCSI pass-through, answering the vendor protocol the
// drivers speak. It has no thread of its own; every state (busy, rebooting, gone) follows from the
// clock when a command arrives. Behaviour is added through tables (commands, mode pages, data
// selectors) so that a later driver adds its commands and pages without touching the dispatch.

#include "UCaptureGenerator.h"
#include "UScsiPassThrough.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSimBack;
class CSimStatus;
class CSimStatusPages;
class CSimSlots;
class CSimReads;
class CSimBody;   // USimBody.cpp
class CSimCameraBody;
class CSimLoopChannel;  // USimLoopChannel.h
class CSimSecondGeneration;   // USimSecondGeneration.h
class CSimFireWireNode;       // USimFireWire.h

// A time on the clock that never ends: busy or held until further notice.
constexpr uint32_t kSimForever = UINT32_MAX;

enum class eSimGeneration : uint8_t { kFirstGeneration, kR36, kOstra, kX1006 };

// The synthetic scene a back photographs: the generator's parameters for capture n are these with
// the seed moved on by n and the back's own sensor type and serial.
class CSimScene {
public:
    CSimScene();
    explicit CSimScene(const sCaptureParameters& parameters) : fParameters(parameters) {}

    const sCaptureParameters& Parameters() const { return fParameters; }
    sCaptureParameters& Parameters() { return fParameters; }
    sCaptureParameters ParametersFor(uint32_t n, int32_t sensorType, uint32_t serial) const;

private:
    sCaptureParameters fParameters;
};

struct sSimBackConfig {
    eSimGeneration fGeneration = eSimGeneration::kFirstGeneration;
    std::string fVendor;                    // empty: "QUELLMAR"
    std::string fProduct;                   // empty: the generation's product name
    uint32_t fFirmwareNumber = 120;         // the INQUIRY digits; below 100 the back runs its loader
    uint16_t fFirmwareRevision = 140;       // identity page bytes 6-7
    uint32_t fNotReadyInquiries = 0;        // INQUIRYs answered as still starting (digits "0")
    uint8_t fInquiryByte38 = 0x04;          // link speed code
    uint8_t fInquiryBytes43[3] = {0, 0, 0}; // INQUIRY bytes 43-45
    int32_t fSensorType = 8;
    uint8_t fBackType = 1;                  // identity page byte 20
    uint16_t fProductCode = 1;              // identity page bytes 4-5
    uint32_t fBackSerial = 1001;
    uint32_t fBodySerial = 0;
    std::string fIdentification = "SIMBACK01";   // identity page bytes 12-20 (9 bytes)
    int32_t fBodyType = 99;
    bool fSystemStatusPage = true;          // the back has the system status page
    uint16_t fDeviceValues[5] = {0, 0, 0, 0, 0};  // identity page values 20-24 (23 and 24 one byte)
    uint32_t fTransferUnit = 2048;
    uint32_t fTransferUnitCount = 1000;
    uint32_t fTransferBytesPerSecond = 80000000;
    uint32_t fCommandMilliseconds = 1;      // every command's own time before its data moves
    uint32_t fRebootMilliseconds = 6500;    // not ready for this long after a reboot
    // Busy (0xDF) for this long after each MODE SELECT, vendor WRITE(10), reset (0xD0) and tether
    // (0xD1) the back accepted; SetBusyAfter changes it per command.
    uint32_t fBusyAfterCommandMs = 0;
    std::string fFirmwareText;              // the INQUIRY text from byte 32 (at most 6 bytes); empty: the number
    // INQUIRY bytes set after the answer is built (offset, value): bytes the fields cannot carry.
    std::vector<std::pair<uint8_t, uint8_t>> fInquiryBytes;
    uint8_t fVendorWord[4] = {0x00, 0x00, 0x00, 0x01};   // the 4 bytes of 0xF0
    CSimScene fScene;
    // Mode page lengths (the whole page with its 3-byte header) by page code; a page not listed
    // answers its own default length.
    std::map<uint8_t, uint32_t> fPageLengths;
    // A back in its loader (firmware number below 100) that answers only INQUIRY, 0xDF, 0xD1 and
    // MODE SENSE of page 0x20; anything else is refused (check condition, key 5, ASC 0x20).
    bool fLoaderCommandsOnly = false;
    // Card-back series (USimPictures.h): the sensor-shift table (16 raw position pairs, or none),
    // whether the back can take micro-step series, how many preshots drift in level before the
    // back settles, and the interval at which the back continues a series (0: the page's).
    std::vector<std::pair<int8_t, int8_t>> fShiftTable;
    bool fMicroShotReady = false;
    uint32_t fPreshotSettle = 0;
    uint32_t fSeriesIntervalMs = 0;
    // The back calibration record the host derives from the EEPROM, as the capture checks read
    // it: the first two sensor-shift positions in full (x, y; none: the table's or the grid's)
    // and the piezo mode word, the shift table's third closing value (-1: 300, which says four
    // shots only). A back that takes micro-step series (fMicroShotReady) has its second position
    // a quarter step off the grid, so that the short table tells the first two apart, and the
    // piezo mode 0x03, unless these say otherwise.
    std::vector<std::pair<uint16_t, uint16_t>> fFirstShiftPositions;
    int32_t fPiezoModeWord = -1;
    // The back's own previews of its captures (sGeneratorBackPreview): their format (0 the plain
    // 8-bit preview, 17 16-bit RGB, 16 8-bit with a tone table), the colour matrix the header
    // carries (none: not written) and, on sensor types 12 and 14, the level each quadrant adds and
    // the colour spikes planted in them. SimCaptureParameters hands them to every capture.
    int32_t fPreviewFormat = 0;
    std::vector<double> fPreviewColorMatrix;
    int32_t fPreviewQuadrantOffsets[4] = {0, 0, 0, 0};
    std::vector<sGeneratorPreviewSpike> fPreviewSpikes;
    // Fast previews (any other format, UBackFastPreview.h): the dark level of each sensor half and
    // its rise per picture row, the width of a stitched sensor's companion block (0: none), the
    // back calibration's preview cross-talk and half gains (also in the calibration block the back
    // serves) and the header's preview gain value (0: the white level's).
    int32_t fPreviewFastBlacks[2] = {256, 256};
    int32_t fPreviewBlackDrift = 0;
    int32_t fPreviewCompanionWidth = 0;
    int16_t fPreviewCrossTalk[2] = {0, 0};
    uint16_t fPreviewHalfGains[2] = {0x8000, 0x8000};
    int32_t fPreviewGainValue = 0;
};

// The generator's parameters of the back's capture n: the scene's, with the back's sensor type,
// serial and preview marks.
sCaptureParameters SimCaptureParameters(const sSimBackConfig& config, uint32_t n, uint32_t serial);

// The product name INQUIRY gives a generation.
const char* SimProductName(eSimGeneration generation);

// The table blocks of 0xE7: types 1 to 19, each of its type's length (0 for any other type), with
// contents that follow from type and position alone.
uint32_t SimTableBlockLength(uint8_t type);
uint8_t SimTableBlockByte(uint8_t type, uint32_t index);

// The tether state the host last set with 0xD1.
struct sSimTether {
    bool fReceived = false;     // a tether command has arrived
    uint8_t fCode = 0;
    uint8_t fFlag = 0;
};

// One command as the back sees it. fData holds fLength bytes: for a read the handler fills it, for
// a write it holds what the host sent. Lengths are those of the command block where it has one.
struct sSimRequest {
    const uint8_t* fCdb = nullptr;
    uint8_t fCdbLength = 0;
    eDataDirection fDirection = eDataDirection::kNone;
    uint8_t* fData = nullptr;
    uint32_t fLength = 0;
    uint64_t fNow = 0;                      // arrival, milliseconds on the clock
};

// The back's answer: a task status with its sense, and the bytes of fData that moved.
struct sSimReply {
    uint8_t fStatus = kScsiStatusGood;
    uint8_t fSenseKey = 0;
    uint8_t fAsc = 0;
    uint32_t fMoved = 0;

    static sSimReply Good(uint32_t moved) { return sSimReply{kScsiStatusGood, 0, 0, moved}; }
    static sSimReply Check(uint8_t key, uint8_t asc) { return sSimReply{kScsiStatusCheckCondition, key, asc, 0}; }
    static sSimReply Busy() { return sSimReply{kScsiStatusBusy, 0, 0, 0}; }
};

using SimCommandHandler = std::function<sSimReply(CSimBack& back, const sSimRequest& request)>;
// Vendor data commands: the selector's handler gets the address and the block's length.
using SimReadHandler = std::function<sSimReply(CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length)>;
using SimWriteHandler =
    std::function<sSimReply(CSimBack& back, uint32_t address, const uint8_t* bytes, uint32_t length)>;

// One mode page. Fill and Select see the page from its code byte on (page byte 0); Fill gets the
// bytes zeroed with the code and the page length already in place.
class CSimPage {
public:
    virtual ~CSimPage() = default;
    virtual uint8_t Code() const = 0;
    // The whole page with its 3-byte header.
    virtual uint32_t Length(const CSimBack& back) const = 0;
    virtual void Fill(const CSimBack& back, uint8_t selector, uint8_t* bytes) const = 0;
    // A page the host wrote, `length` bytes; false refuses it.
    virtual bool Select(CSimBack& back, const uint8_t* bytes, uint32_t length) = 0;
    // Whether MODE SELECT may bring a page of `length` bytes: the page's own length, unless the
    // page takes the host's other forms too.
    virtual bool AcceptsLength(const CSimBack& back, uint32_t length) const { return length == Length(back); }
};

enum class eSimFaultKind : uint8_t {
    kBusyStatus,            // status 8
    kCheckCondition,        // status 2 with the fault's sense key and ASC
    kTransportStatus,       // the value (1-5) as the task status
    kTimeout,               // the command's time-out passes on the clock, status 1
    kShortTransfer,         // only value bytes move, the rest is residual
    kFourFFRead,            // a vendor read answers a block starting with four 0xFF bytes
    kEmptyPageOnSelector1,  // MODE SENSE with selector 1 answers an empty page
    kShortInquiry,          // INQUIRY answers value bytes
    kPlatformFailure,       // the call itself fails with the value as its result
    kHeldElsewhere,         // opening finds the device held by another process
    kDelay,                 // the command takes value ms
    kDisappear,             // after value bytes the back is gone
    kOversizePage,          // MODE SENSE reports a mode data length of value (0: 0xF7F8, a
                            // transfer of 63,488 bytes); the page follows as far as it goes
    kSlotCountBeyondPage,   // the system status or memory page reports value slots, more than
                            // the entries it sends
    kRelaySilent,           // the relay page never answers a message
    kSlotIdZero,            // the next picture to take a slot gets image id 0
    kHeaderInPlaceOfData,   // a selector-9 read answers another image's header block
    kInvalidHeader,         // the next header served has its directory offsets, counts and strip
                            // outside the block
    kPictureEndsShort,      // a selector-9 read moves only the picture's own bytes, none past its
                            // end (zeros otherwise)
    kStoringStops,          // the next picture to take a slot stops being stored halfway: its
                            // slot stays filling at half its size; a second-generation back
                            // reports it held from the start, its size never final
    // The EEPROM (USimPagesAux.cpp); neither answers a command of its own.
    kEEPROMUnreadableAfterDeviceID2,  // once the host has written the identity page, every read
                                      // of the EEPROM page fails (medium error) until the faults
                                      // are cleared
    kEEPROMWriteFails,                // the EEPROM page refuses a write
    // USimCameraBody: faults of the camera body behind the relay.
    kRelayUnacknowledged,   // the next relayed message is never acknowledged (status bit 0x100 stays)
    kRelayOtherCommand,     // the next reply carries another command byte
    kRelayOtherModule,      // the next reply comes from another module
    kRelayLateReply,        // the next reply comes after the body's late-reply delay
    // USimLoopChannel: faults of the loop channel; neither answers a command of its own.
    kLoopBusy,              // a loop read answers busy (reply status 1), once per firing
    kLoopNeverReady         // a loop read answers data that are not ready (reply value 0)
};

struct sSimFault {
    int32_t fOpcode = -1;   // -1: any
    int32_t fPage = -1;     // mode page code of MODE SENSE/SELECT; -1: any
    int32_t fSelector = -1; // selector of MODE SENSE/SELECT and the vendor data commands; -1: any
    int32_t fSkip = 0;      // matching commands let through before the fault fires
    eSimFaultKind fKind = eSimFaultKind::kBusyStatus;
    uint8_t fSenseKey = 0;
    uint8_t fAsc = 0;
    uint32_t fValue = 0;
    int32_t fCount = 1;     // times it fires; -1 always
};

// The fault list of one back; shares the back's lock.
class CSimFaults {
public:
    explicit CSimFaults(std::recursive_mutex& mutex) : fMutex(mutex) {}
    void Add(const sSimFault& fault);
    void Clear();
    size_t Count() const;

    // The fault that fires for a command (page -1 for commands without one), consuming one
    // firing; false when none does.
    bool Fire(uint8_t opcode, int32_t page, int32_t selector, sSimFault& fired);
    // Whether an open is refused as held elsewhere (consumes one firing).
    bool FireOnOpen();
    // Whether a fault of a kind that answers no command of its own fires now (consumes one
    // firing): the relay's silence. Fire passes over these kinds.
    bool FireKind(eSimFaultKind kind);

private:
    std::recursive_mutex& fMutex;
    std::vector<sSimFault> fFaults;
};

// What one exchange did, for the carrier: the outcome and how long it takes on the clock.
struct sSimExchange {
    sScsiOutcome fOutcome;
    uint64_t fArrival = 0;          // ms
    uint64_t fDurationMicroseconds = 0;
    uint32_t fMoved = 0;
    std::vector<uint8_t> fData;     // the bytes that moved: the answer of a read, what a write took
    bool fDisappeared = false;      // the back went away during this exchange
};

class CSimBack {
public:
    explicit CSimBack(const sSimBackConfig& config = sSimBackConfig());
    ~CSimBack();
    CSimBack(const CSimBack&) = delete;
    CSimBack& operator=(const CSimBack&) = delete;

    const sSimBackConfig& Config() const { return fConfig; }
    std::string Vendor() const;
    std::string Product() const;
    bool IsLoader() const { return fConfig.fFirmwareNumber < 100; }

    // Extension tables; a registration replaces an earlier one of the same key.
    void RegisterCommand(uint8_t opcode, SimCommandHandler handler);
    void RegisterPage(std::unique_ptr<CSimPage> page);
    void RegisterReadSelector(uint8_t selector, SimReadHandler handler);
    void RegisterWriteSelector(uint8_t selector, SimWriteHandler handler);
    const CSimPage* Page(uint8_t code) const;
    // The handler registered for a read selector (empty when none), for a later registration that
    // keeps what the earlier one did.
    SimReadHandler ReadSelectorHandler(uint8_t selector) const;
    // USimComponents: the handler registered for a write selector (empty when none), for a
    // recorder that passes what it notes on.
    SimWriteHandler WriteSelectorHandler(uint8_t selector) const;

    CSimFaults& Faults() { return fFaults; }

    // The back reports busy (0xDF) for the next ms milliseconds of the clock (kSimForever: until
    // further notice); 0 ends it.
    void SetBusyFor(uint32_t ms);
    void SetBusyUntilFurtherNotice() { SetBusyFor(kSimForever); }
    // The busy time after a command the back accepted with this opcode; 0: none.
    void SetBusyAfter(uint8_t opcode, uint32_t ms);
    uint32_t BusyAfter(uint8_t opcode) const;
    // The link's rate from the next command on (bytes a second; 0: data moves in no time), as a
    // cable or hub change would make it.
    void SetTransferRate(uint32_t bytesPerSecond);
    // INQUIRY identity that may change while the back is attached.
    void SetVendor(const std::string& vendor);
    void SetProduct(const std::string& product);
    void SetFirmwareNumber(uint32_t number);
    void SetVendorWord(const uint8_t (&word)[4]);
    sSimTether Tether() const;
    bool IsBusy(uint64_t now) const { return now < fBusyUntil; }
    // Still restarting at this time (after a reboot).
    bool IsRebooting(uint64_t now) const { return now < fReadyAt; }
    // Still starting for the next ms milliseconds of the clock (kSimForever: until further
    // notice), as after a reboot: INQUIRY says "0", 0xDF busy, other commands not ready; 0 ends it.
    void SetStartingFor(uint32_t ms);
    // Reset codes received (0xD0), in order.
    std::vector<uint8_t> ResetCodes() const;
    bool IsGone() const;
    // Gone from the bus: every command answers "not present" (status 4) until Revive.
    void Disappear();
    // Powered on again after it went away: present, no reboot pending, not-ready count anew.
    void Revive();
    // The back answers the command under way (or the next), then leaves the bus for ms on the clock, as a back
    // that restarts by dropping off the bus: every command meanwhile finds it not present, and
    // after it the back is there again, powered on afresh.
    void LeaveFor(uint32_t ms);

    // Identity values the host may rewrite through the identity page.
    uint32_t BackSerial() const { return fBackSerial; }
    std::string Identification() const { return fIdentification; }
    void SetBackSerial(uint32_t serial) { fBackSerial = serial; }
    void SetIdentification(const std::string& text) { fIdentification = text; }

    // The length of mode page `code`: the configured one, else `defaultLength`.
    uint32_t PageLength(uint8_t code, uint32_t defaultLength) const;
    void SetPageLength(uint8_t code, uint32_t length);

    // The generator's capture n of this back, as it serves it.
    sCaptureResult ExpectedCapture(uint32_t n) const;

    // One command, start to end; called by the pass-through (serialised on the back's lock).
    sSimExchange Exchange(const sScsiCommand& command, uint64_t now);
    // Gives an exchange's data back once the carrier is done with it, for a later exchange's data
    // phase (large reads then need no fresh memory).
    void RecycleData(std::vector<uint8_t> data);

    std::recursive_mutex& Mutex() { return fMutex; }

    // The values of the status pages 0x21, 0x22 and 0x33 (USimPagesStatus.h).
    CSimStatusPages& StatusPages() { return *fStatusPages; }

    // The status model behind the status word and the system status flags (USimStatusModel.h).
    CSimStatus& Status() { return *fStatus; }

    // The image slots the status pages report (USimSlots.h).
    CSimSlots& Slots() const { return *fSlots; }

    // The bulk reads: headers, pictures, calibration, log (USimReads.h).
    CSimReads& Reads() const { return *fReads; }

    // The firmware revision of the identity page (bytes 6-7), which the other pages follow too.
    // A script changes it when the clock reaches `at` (the first command from then on sees it),
    // as a back does that leaves its loader for its normal firmware.
    uint16_t FirmwareRevision() const;
    void SetFirmwareRevision(uint16_t revision);
    // The identity page's values 20 to 24 (index 0 to 4), as a new firmware reports them.
    void SetDeviceValue(int32_t index, uint16_t value);
    // The back's own firmware image, its download and restart (USimFirmware.h), made on first use.
    class CSimFirmware& Firmware();
    // The firmware model if a test made it, else null.
    class CSimFirmware* MadeFirmware();
    void ScriptFirmwareRevision(uint64_t at, uint16_t revision);

    // ---- The camera body (USimBody.cpp) ----
    // The camera body behind page 0x25 (USimBody.h).
    CSimBody& Body() const { return *fBody; }

    // ---- The EEPROM (USimPagesAux.cpp) ----
    // The EEPROM behind page 0x24 (USimPagesAux.h), field by field.
    struct sSimEEPROM& Eeprom();
    // USimCameraBody: the camera body behind the relay page.
    CSimCameraBody& Relay() { return *fCameraBody; }
    // USimLoopChannel: the loop channel of the newest generation (none on the others).
    CSimLoopChannel& LoopChannel() { return *fLoopChannel; }
    bool HasLoopChannel() const { return fLoopChannel != nullptr; }
    // USimSecondGeneration: what a second-generation back (kR36, kOstra) adds; none on the others.
    CSimSecondGeneration* SecondGeneration() { return fSecondGeneration.get(); }

private:
    void RegisterStandardBehaviour();
    sSimReply Dispatch(const sSimRequest& request, const sSimFault* fault);
    sSimReply Inquiry(const sSimRequest& request, const sSimFault* fault);
    sSimReply Status(const sSimRequest& request);
    sSimReply Reset(const sSimRequest& request);
    sSimReply ModeSense(const sSimRequest& request, const sSimFault* fault);
    sSimReply ModeSelect(const sSimRequest& request);
    sSimReply VendorRead(const sSimRequest& request, const sSimFault* fault);
    sSimReply VendorWrite(const sSimRequest& request);

    sSimBackConfig fConfig;
    mutable std::recursive_mutex fMutex;
    CSimFaults fFaults;
    std::map<uint8_t, SimCommandHandler> fCommands;
    std::map<uint8_t, std::unique_ptr<CSimPage>> fPages;
    std::map<uint8_t, SimReadHandler> fReadSelectors;
    std::map<uint8_t, SimWriteHandler> fWriteSelectors;
    uint64_t fBusyUntil = 0;
    uint64_t fReadyAt = 0;
    uint32_t fNotReadyLeft = 0;
    std::vector<uint8_t> fResetCodes;
    std::map<uint8_t, uint32_t> fBusyAfter;
    sSimTether fTether;
    bool fGone = false;
    bool fLeavePending = false;
    uint32_t fLeaveMs = 0;
    uint64_t fBackAt = 0;                   // when a back that left returns (0: not away)
    uint32_t fBackSerial = 0;
    std::string fIdentification;
    std::vector<uint8_t> fScratch;
    std::vector<std::vector<uint8_t>> fSpareData;   // RecycleData's, at most kSpareData
    static constexpr size_t kSpareData = 4;
    std::unique_ptr<CSimStatusPages> fStatusPages;
    std::unique_ptr<CSimStatus> fStatus;

    std::unique_ptr<CSimSlots> fSlots;
    std::unique_ptr<CSimReads> fReads;
    std::vector<std::pair<uint64_t, uint16_t>> fRevisionScript;   // (time, revision), in time order

    // The camera body (USimBody.cpp).
    std::unique_ptr<CSimBody> fBody;
    // USimCameraBody: the camera body behind the relay page.
    std::unique_ptr<CSimCameraBody> fCameraBody;
    // ---- The card and the tether switch (USimStorage.cpp) ----
public:
    // The card the host lists and cleans (USimStorage.h; the class is declared here).
    class CSimStorage& Storage() const { return *fStorage; }
    // The handler registered for an opcode (empty when none), for a later registration that
    // keeps what the earlier one did.
    SimCommandHandler CommandHandler(uint8_t opcode) const;

private:
    std::unique_ptr<CSimStorage> fStorage;
    // USimLoopChannel: the loop channel of the newest generation.
    std::unique_ptr<CSimLoopChannel> fLoopChannel;
    // USimSecondGeneration.
    std::unique_ptr<CSimSecondGeneration> fSecondGeneration;
    // ---- The card's image records (USimStorageRecords.cpp) ----
public:
    // The record blocks of the card's images, served by read selector 62 (USimStorageRecords.h;
    // the class is declared here).
    class CSimStorageRecords& StorageRecords() const { return *fStorageRecords; }

private:
    std::unique_ptr<CSimStorageRecords> fStorageRecords;
    // ---- The FireWire node and the boot state (USimFireWire.cpp) ----
public:
    // The back's FireWire node: in its boot state the back answers no SCSI command (each one
    // finds it not present) and only the node answers (USimFireWire.h; the class is declared here).
    CSimFireWireNode& FireWireNode() const { return *fFireWireNode; }

private:
    std::unique_ptr<CSimFireWireNode> fFireWireNode;
    std::unique_ptr<class CSimFirmware> fFirmware;
};

// Sense key and ASC pairs the back answers with.
constexpr uint8_t kSimSenseIllegalRequest = 5;
constexpr uint8_t kSimSenseNotReady = 2;
constexpr uint8_t kSimAscInvalidOpcode = 0x20;
constexpr uint8_t kSimAscInvalidField = 0x24;
constexpr uint8_t kSimAscInvalidParameter = 0x26;
constexpr uint8_t kSimAscNotReady = 0x04;
