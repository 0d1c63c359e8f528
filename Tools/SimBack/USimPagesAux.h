#pragma once
// The simulated back's EEPROM, storage, live-video, display, relay and debug pages (0x24, 0x26,
// 0x27, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E), over one state that tests read and change through SimAux.
//
// Each page answers the length the configuration sets for its code (sSimBackConfig::fPageLengths)
// and otherwise a default by firmware revision: the back grew some pages over its firmware. A
// back with feature 512 (normal firmware up to revision 159, not the newest generation) keeps a
// 64-byte EEPROM page without the shift table.
//
// The card, file-system and logical-disk pages are the back's own and refuse a MODE SELECT; the
// other pages take what the host writes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CSimBack;
struct sSimBackConfig;

// The default length of page `code` (the whole page with its 3-byte header) for a back of this
// configuration; 0 for a page these tables do not cover.
uint32_t SimAuxDefaultPageLength(const sSimBackConfig& config, uint8_t code);

// The back's EEPROM, field by field as page 0x24 lays it out.
struct sSimEEPROM {
    bool fBlank = false;   // erased: every byte after the page header reads 0xFF
    uint8_t fLayoutVersion = 1;
    uint16_t fBackFlags = 0;
    uint8_t fSensorVariant = 0;
    uint32_t fDateWord = 0;   // the EEPROM date: a word, then year, month and day
    uint16_t fYear = 2012;
    uint8_t fMonth = 5;
    uint8_t fDay = 21;
    uint8_t fBackType = 0;
    uint32_t fBackSerial = 0;   // the serial the EEPROM keeps (the calibration index)
    uint8_t fSensorType = 0;
    uint16_t fSensorRows = 0;
    uint16_t fSecondDimension = 0;
    uint16_t fGainWordA = 0;
    uint16_t fGainWordB = 194;
    uint8_t fValue = 0;                  // byte 46
    uint16_t fWord = 0;                  // bytes 48-49
    uint32_t fCounters[3] = {0, 0, 0};   // the first counts seconds of operation
    struct sShift {
        uint16_t fX = 0;
        uint16_t fY = 0;
        uint8_t fThird = 0;
    } fShift[16];
    uint16_t fClosing[3] = {0, 0, 0};
    uint16_t fBackSetting = 0;   // bytes 150-151
};

// Live video: what the host sets. Page 0x26, the frame and the frame signal are USimLiveVideo's.
struct sSimLiveVideo {
    uint8_t fRunning = 0;
    uint16_t fFirstRow = 0;
    uint16_t fLastRow = 0;
    uint8_t fRowStep = 8;   // 0 counts as 1
    uint32_t fIntervalMs = 100;
    uint32_t fFrameLocation = 0x00400000;
    // The frame's layout: below 0 the image rows alone, the page's first image row then the first
    // sensor row; from 0 on that many dark reference rows before the image and as many after it,
    // the page's first image row their count.
    int16_t fReferenceRows = -1;
};

struct sSimCard {
    uint8_t fFlags[4] = {1, 0, 0, 0};   // the first: a card is inserted
    uint8_t fValue8 = 0;
    uint16_t fValue9 = 0;
    std::string fText = "SIMCRD";   // 6 bytes on the page
    uint8_t fValue17 = 0;
    uint8_t fValue18 = 0;
    uint32_t fStorageValues[12] = {};
    std::string fVolumeText = "SIMVOLUME01";   // the file-system page's 12 bytes
};

struct sSimLogicalDisk {
    uint16_t fFileCount = 0;
    uint32_t fStorageBytes = 2000000000;
    uint32_t fHeaderSize = 0x10000;
    uint32_t fLargestBlock = 512000;
    uint32_t fSecondDiskValue = 0;   // on a page of two disks
};

// The display set-up: the card set-up values and the two text lines the host pushed.
struct sSimDisplay {
    uint16_t fDisplayMode = 0;
    uint16_t fFlagsWord = 0;
    uint16_t fSetupValue1 = 0;
    uint32_t fSetupValue2 = 0;
    uint16_t fTextFlag = 0;
    std::string fLines[2];   // at most 30 bytes each
};

// The relay between the host and the camera body. A message handed over is answered after the
// reply delay on the clock by the responder (by default the camera body behind the back,
// CSimBack::Relay()); a responder answering nothing, or a kRelaySilent fault, leaves the message
// without reply.
struct sSimRelay {
    using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& message)>;

    uint32_t fCapability = 1;   // 0: the back has no relay
    uint32_t fReplyDelayMs = 20;
    uint32_t fBodyValue = 0x00020000;
    uint16_t fHouseCode = 120;
    Responder fResponder;   // empty: the camera body
    uint8_t fBulkStatus = 0;     // the later layout's bytes 52 and 53; 0: the body's programming shows
    uint8_t fBulkProgress = 0;

    // What the host did.
    uint8_t fEnabled = 0;
    uint8_t fOption = 0;
    uint8_t fWakeUpLine = 0;                       // the last relay mode written (1 asserted, 2 released)
    uint32_t fBulkStarts = 0;                      // relay switch writes
    std::vector<std::vector<uint8_t>> fMessages;   // handed over, in order

    // The answer to the last message, shown from fReplyAt on.
    std::vector<uint8_t> fReply;
    uint64_t fReplyAt = 0;
    bool fReplyPending = false;
};

struct sSimAuxState {
    sSimEEPROM fEEPROM;
    sSimLiveVideo fLiveVideo;
    sSimCard fCard;
    sSimLogicalDisk fDisk;
    sSimDisplay fDisplay;
    sSimRelay fRelay;
    uint32_t fDebugFeatures[3] = {0, 0, 0};
};

// Registers the pages on a back, with the EEPROM filled from the back's configuration.
void RegisterSimAuxPages(CSimBack& back);
// The state behind the pages of a back that has them.
sSimAuxState& SimAux(CSimBack& back);
// The host wrote the identity page: an armed "EEPROM unreadable after DeviceID2" fault now makes
// the EEPROM page unreadable.
void SimAuxIdentityWritten(CSimBack& back);
