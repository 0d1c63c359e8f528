#pragma once
// The camera body behind a simulated back's relay (page 0x2D): its internal bus and two of its
// modules. The relay hands each message to the bus, which checks the check byte and the end
// marker and drops a message that fails either; the addressee answers it after the relay's reply
// delay. While a message is in transit the status page's bit 0x100 stays set.
//
// Module 0x84, the body's main module, runs in one of four modes. In normal mode it reports
// 0xE5 while the wake-up line is asserted and again after the host's 0xF6; in normal and service
// mode it answers a ModTest (0xB1) with 0xA1, the test command and three result bytes from a
// table; it answers the module query (0x80) with 0x81 and nine bytes, and takes a reset (0xF0),
// also one sent to address 0, every module.
// In boot mode it takes messages and answers none; an absent body acknowledges nothing.
// Module 0x28 holds the body's 16-byte serial number at 0x840 and answers memory reads; it
// refuses writes with a reply whose control byte is of neither kind.
//
// The main module's flash has a boot loader. The unlock message (four bytes) starts programming
// in any mode but absent and leaves the module in boot mode with an uncommitted image; from then
// on every message of 5 to 20 bytes to it is a write of up to 16 bytes at a 4-byte little-endian
// address, answered with a status (0, or 1 for an address outside the flash), and the write of the
// commit value at the commit address answers the acknowledgement, commits the image and starts
// it in normal mode. A reset in boot mode boots into normal mode only when the image is committed:
// an interrupted or uncommitted image leaves the module in boot mode. The main module also
// answers memory requests of type 1 on its EEPROM (read and write, 1 to 8 bytes).
//
// The back programs the body by itself too (the bulk download): the vendor writes bring the
// block, the relay switch starts it. The back refuses a block without its text (status 17) or
// whose byte sum differs from the header's (16), then reports 1, 2 (flash only), 3 (flash) or 4
// (EEPROM) with the percent at the configured rate on the virtual clock, writes the memory and
// reports 5; a bulk flash then starts the new image. The first piece of a flash image already
// sends the body into its boot loader, so a back lost while it takes the image leaves the body in
// boot mode.
//
// The flash and EEPROM have checksums the tests compare. Every message the bus sees is logged.
// Tests reach the body through CSimBack::Relay() and change it under the back's lock.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CSimBack;
struct sSimBackConfig;

// Backs of firmware revisions below this one lay out pages 0x21, 0x25, 0x2C and 0x2D in their
// first forms: status 28 bytes, camera body 34, display setup 49 and relay 48.
constexpr uint16_t kSimFirstLayoutsBelowRevision = 100;
bool SimHasFirstLayouts(const sSimBackConfig& config);

enum class eSimBodyMode : uint8_t { kNormal, kService, kBoot, kAbsent };

// What the bus answers a message with: the reply (empty: none) and how long the message stays in
// transit on the relay.
struct sSimBusAnswer {
    std::vector<uint8_t> fReply;
    uint32_t fReplyDelayMs = 0;
};

class CSimCameraBody {
public:
    static constexpr uint8_t kHostAddress = 0x50;
    static constexpr uint8_t kEveryModule = 0;   // a reset to it resets the main module
    static constexpr uint8_t kMainModule = 0x84;
    static constexpr uint8_t kSerialModule = 0x28;
    static constexpr uint32_t kSerialAddress = 0x840;
    static constexpr uint32_t kSerialLength = 16;
    static constexpr uint32_t kFlashSize = 0x40000;
    static constexpr uint32_t kEEPROMSize = 0x800;
    static constexpr uint16_t kStatusInTransit = 0x100;
    static constexpr uint8_t kFlashWriteOutside = 1;   // the status of a write outside the flash

    explicit CSimCameraBody(CSimBack& back);

    // The bus takes a message the relay hands over at `now`; `replyDelayMs` is the relay's own.
    sSimBusAnswer Take(const std::vector<uint8_t>& message, uint64_t now, uint32_t replyDelayMs);
    // The wake-up line; asserting it in normal mode makes the body report (else empty).
    std::vector<uint8_t> SetWakeUpLine(bool asserted);
    // The status bits the relay adds to the status page at `now`.
    uint16_t StatusBits(uint64_t now) const;

    // Settings.
    eSimBodyMode fMode = eSimBodyMode::kNormal;
    uint32_t fTransitMs = 5;                                  // how long a message keeps bit 0x100 set
    uint32_t fLateReplyMs = 1500;                             // the reply delay of a late-reply fault
    std::map<uint8_t, std::array<uint8_t, 3>> fTestResults;   // by test command; absent: 0 0 0
    std::array<uint8_t, 9> fModuleInfo = {0x01, 0x02, 0x10, 0x00, 0x20, 0x03, 0x01, 0x00, 0x00};
    std::array<uint8_t, kSerialLength> fSerial = {'Z', 'R', 'B', 'O', 'D', 'Y', '0', '0',
                                                  '0', '0', '0', '0', '4', '7', '1', '1'};

    uint32_t fBulkBytesPerSecond = 64 * 1024;   // the back's programming rate
    uint32_t fBulkStepMs = 200;                 // how long statuses 1 and 2 show each
    uint32_t fFailFlashWrite = 0;               // the n-th write after an unlock answers status 2 (0: none)
    // The mode the next reset leaves the main module in, whatever its image (a test's choice).
    std::optional<eSimBodyMode> fResetInto;

    // The back's bulk programming: started by the relay switch, advanced by the status reads.
    void StartBulk(uint64_t now);
    void BulkStatus(uint64_t now, uint8_t& status, uint8_t& progress);

    // What happened.
    bool Programming() const { return fProgramming; }
    bool ImageCommitted() const { return fCommitted; }
    // Flash writes and EEPROM writes the body took, in order: address and length.
    const std::vector<std::pair<uint32_t, uint32_t>>& FlashWrites() const { return fFlashWrites; }
    const std::vector<std::pair<uint32_t, uint32_t>>& EEPROMWrites() const { return fEEPROMWrites; }
    bool WakeUpLine() const { return fWakeUpLine; }
    uint32_t Resets() const { return fResets; }
    // One line per message: "in", "out" or "drop <why>", then the bytes in hex.
    const std::vector<std::string>& Log() const { return fLog; }
    void ClearLog() { fLog.clear(); }
    // The camera body selected for the relay: value 0x80 with its change bits on the first layout
    // of page 0x25, index 28 with command mask 0x1 on the later one.
    void NoteBodyValue(uint8_t value, uint16_t changeBits);
    bool RelaySelected() const { return fRelaySelected; }
    uint8_t BodyValue() const { return fBodyValue; }
    uint16_t ChangeBits() const { return fChangeBits; }

    // The image the back takes to program the body by itself (vendor writes: the 8-byte header
    // on selector 20, then the pieces on 13 and 14).
    uint32_t BulkHeaderLength() const { return fBulkHeaderLength; }
    uint32_t BulkHeaderSum() const { return fBulkHeaderSum; }
    const std::vector<uint8_t>& BulkImage() const { return fBulkImage; }
    // The length of every piece, in order.
    const std::vector<uint32_t>& BulkPieces() const { return fBulkPieces; }

    const std::vector<uint8_t>& Flash() const { return fFlash; }
    const std::vector<uint8_t>& EEPROM() const { return fEEPROM; }
    uint32_t FlashChecksum() const;
    uint32_t EEPROMChecksum() const;

private:
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& message);
    void Reset();
    std::vector<uint8_t> FlashAnswer(const std::vector<uint8_t>& message);
    std::vector<uint8_t> EEPROMAnswer(const std::vector<uint8_t>& message);
    // Writes the bulk block's blocks into the memory; false when a header does not fit.
    bool ProgramBulk(bool write);
    // A flash image's first piece starts the body's boot loader.
    void EnterBulkLoader();
    std::vector<uint8_t> Frame(uint8_t destination, uint8_t source, const std::vector<uint8_t>& payload);
    void Record(const std::string& what, const std::vector<uint8_t>& bytes);

    CSimBack& fBack;
    bool fWakeUpLine = false;
    uint32_t fResets = 0;
    bool fRelaySelected = false;
    uint8_t fBodyValue = 0;
    uint16_t fChangeBits = 0;
    uint64_t fInTransitUntil = 0;
    std::vector<std::string> fLog;
    uint32_t fBulkHeaderLength = 0;
    uint32_t fBulkHeaderSum = 0;
    std::vector<uint8_t> fBulkImage;
    std::vector<uint32_t> fBulkPieces;
    std::vector<uint8_t> fFlash;
    std::vector<uint8_t> fEEPROM;
    bool fProgramming = false;
    bool fCommitted = true;
    uint32_t fWritesSinceUnlock = 0;
    std::vector<std::pair<uint32_t, uint32_t>> fFlashWrites;
    std::vector<std::pair<uint32_t, uint32_t>> fEEPROMWrites;
    enum class eBulk { kIdle, kRefused, kRunning, kFinished };
    eBulk fBulk = eBulk::kIdle;
    uint8_t fBulkRefusal = 0;
    uint64_t fBulkStartedAt = 0;
    uint8_t fBulkMemory = 0;
    uint32_t fBulkDataSize = 0;
};

// Page 0x25 in its first layout (34 bytes): layout version 2, the change bits at 4-5 and the body
// value at 6. The back's camera body page answers so on a back of the first layouts.
void SimFillFirstBodyPage(const CSimBack& back, uint8_t* bytes, uint32_t length);
bool SimTakeFirstBodyPage(CSimBack& back, const uint8_t* bytes, uint32_t length);
constexpr uint32_t kSimFirstBodyPageLength = 34;
