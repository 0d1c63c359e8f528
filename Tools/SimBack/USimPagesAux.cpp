#include "USimPagesAux.h"

#include "UClock.h"
#include "USensorTables.h"
#include "USimBack.h"
#include "USimLiveVideo.h"
#include "USimCameraBody.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr uint8_t kPageEEPROM = 0x24;
constexpr uint8_t kPageLiveVideo = 0x26;
constexpr uint8_t kPageCard = 0x27;
constexpr uint8_t kPageCardFAT = 0x2A;
constexpr uint8_t kPageLogicalDisk = 0x2B;
constexpr uint8_t kPageDisplay = 0x2C;
constexpr uint8_t kPageRelay = 0x2D;
constexpr uint8_t kPageDebug = 0x2E;

// How an EEPROM that cannot be read answers a MODE SENSE(10) of its page.
constexpr uint8_t kOpModeSense = 0x5A;
constexpr uint8_t kSenseMediumError = 3;
constexpr uint8_t kAscUnrecoveredReadError = 0x11;

// Page lengths that grew with the firmware, by the first revision that has them. The pages not
// listed keep one length.
struct sRevisionLengths {
    uint16_t fFromRevision;
    uint32_t fEEPROM;        // 0x24, without feature 512
    uint32_t fLogicalDisk;   // 0x2B: one disk, later two
    uint32_t fRelay;         // 0x2D: up to the house code, later with a tail the host ignores
    uint8_t fRelayLayout;    // 2: the relay can program the camera body by itself
};
constexpr sRevisionLengths kRevisionLengths[] = {
    {0, 158, 32, 60, 1},
    {170, 158, 64, 60, 1},
    {200, 192, 64, 68, 2},
};
constexpr uint32_t kFeature512EEPROM = 64;
constexpr uint32_t kLiveVideoLength = 32;
constexpr uint32_t kCardLength = 67;
constexpr uint32_t kCardFATLength = 139;
constexpr uint32_t kDisplayLength = 164;
// The first page layouts (USimCameraBody.h).
constexpr uint32_t kFirstDisplayLength = 49;
constexpr uint32_t kFirstRelayLength = 48;
constexpr uint32_t kDebugLength = 28;
constexpr uint8_t kLayoutVersion = 1;

const sRevisionLengths& RevisionRow(uint16_t revision)
{
    const sRevisionLengths* row = &kRevisionLengths[0];
    for (const sRevisionLengths& candidate : kRevisionLengths)
        if (revision >= candidate.fFromRevision)
            row = &candidate;
    return *row;
}

// Feature 512 of the protocol object: normal firmware up to revision 159 of the first generation.
// The later generations always serve the whole EEPROM page (USimSecondGeneration.h).
bool HasFeature512(const sSimBackConfig& config)
{
    return config.fFirmwareNumber >= 100 && config.fFirmwareRevision <= 159 &&
           config.fGeneration == eSimGeneration::kFirstGeneration;
}

// Sensor dimensions an EEPROM holds for the sensor types the set-up knows; others from the
// sensor tables.
void SensorDimensions(int32_t sensorType, uint16_t& rows, uint16_t& second)
{
    constexpr struct {
        int32_t fType;
        uint16_t fRows, fSecond;
    } kDimensions[] = {{4, 4192, 4160}, {6, 4192, 5520}, {8, 6960, 4964}, {9, 7680, 5504}};
    for (const auto& known : kDimensions)
        if (known.fType == sensorType) {
            rows = known.fRows;
            second = known.fSecond;
            return;
        }
    rows = uint16_t(SensorHeightForType(sensorType, true));
    second = uint16_t(SensorWidthForType(sensorType, true));
}

// The time a page is filled or taken: the clock as it stands, without moving a virtual one.
uint64_t SimNow()
{
    if (CVirtualClock* clock = CurrentVirtualClock())
        return uint64_t(clock->Peek());
    return uint64_t(CurrentClock().NowMilliseconds());
}

// A page's bytes from its code on; fields beyond its length are left out, little-endian.
class CPageBytes {
public:
    CPageBytes(uint8_t* bytes, uint32_t length) : fBytes(bytes), fLength(length) {}
    bool Holds(uint32_t offset, uint32_t width) const { return uint64_t(offset) + width <= fLength; }
    void Put(uint32_t offset, uint32_t width, uint64_t value)
    {
        if (Holds(offset, width))
            for (uint32_t i = 0; i < width; ++i)
                fBytes[offset + i] = uint8_t(value >> (8 * i));
    }
    template <typename T>
    void Take(uint32_t offset, T& field) const
    {
        if (!Holds(offset, sizeof(T)))
            return;
        uint64_t value = 0;
        for (uint32_t i = 0; i < sizeof(T); ++i)
            value |= uint64_t(fBytes[offset + i]) << (8 * i);
        field = T(value);
    }
    void PutText(uint32_t offset, uint32_t width, const std::string& text)
    {
        if (Holds(offset, width))
            memcpy(fBytes + offset, text.data(), std::min<size_t>(width, text.size()));
    }
    std::string TakeText(uint32_t offset, uint32_t width) const
    {
        if (!Holds(offset, width))
            return std::string();
        const char* text = reinterpret_cast<const char*>(fBytes + offset);
        return std::string(text, strnlen(text, width));
    }
    uint8_t* Bytes() { return fBytes; }
    const uint8_t* Bytes() const { return fBytes; }
    uint32_t Length() const { return fLength; }

private:
    uint8_t* fBytes;
    uint32_t fLength;
};

// One page over the shared state. Its length: the configured one, else the table's.
class CSimAuxPage : public CSimPage {
public:
    CSimAuxPage(uint8_t code, std::shared_ptr<sSimAuxState> state) : fCode(code), fState(std::move(state)) {}

    uint8_t Code() const override { return fCode; }
    uint32_t Length(const CSimBack& back) const override
    {
        return back.PageLength(fCode, SimAuxDefaultPageLength(back.Config(), fCode));
    }
    void Fill(const CSimBack& back, uint8_t, uint8_t* bytes) const override
    {
        CPageBytes page(bytes, Length(back));
        Fill(back, page);
    }
    bool Select(CSimBack& back, const uint8_t* bytes, uint32_t length) override
    {
        // Taking reads only; the copy keeps the reading helpers to one kind of page.
        std::vector<uint8_t> copy(bytes, bytes + length);
        const CPageBytes page(copy.data(), length);
        return Take(back, page);
    }

    sSimAuxState& State() const { return *fState; }

protected:
    virtual void Fill(const CSimBack& back, CPageBytes& page) const = 0;
    // The back's own pages refuse a write.
    virtual bool Take(CSimBack&, const CPageBytes&) { return false; }

    sSimAuxState& S() const { return *fState; }

private:
    uint8_t fCode;
    std::shared_ptr<sSimAuxState> fState;
};

// 0x24: the EEPROM, or 0xFF bytes throughout while it is blank.
class CSimEEPROMPage : public CSimAuxPage {
public:
    using CSimAuxPage::CSimAuxPage;

protected:
    void Fill(const CSimBack&, CPageBytes& page) const override
    {
        const sSimEEPROM& e = S().fEEPROM;
        if (e.fBlank) {
            if (page.Length() > 3)
                memset(page.Bytes() + 3, 0xFF, page.Length() - 3);
            return;
        }
        page.Put(3, 1, e.fLayoutVersion);
        page.Put(4, 2, e.fBackFlags);
        page.Put(6, 1, e.fSensorVariant);
        page.Put(7, 4, e.fDateWord);
        page.Put(11, 2, e.fYear);
        page.Put(13, 1, e.fMonth);
        page.Put(14, 1, e.fDay);
        page.Put(15, 1, e.fBackType);
        page.Put(16, 4, e.fBackSerial);
        page.Put(20, 1, e.fSensorType);
        page.Put(21, 2, e.fSensorRows);
        page.Put(23, 2, e.fSecondDimension);
        page.Put(25, 2, e.fGainWordA);
        page.Put(27, 2, e.fGainWordB);
        page.Put(46, 1, e.fValue);
        page.Put(48, 2, e.fWord);
        for (uint32_t i = 0; i < 3; ++i)
            page.Put(52 + 4 * i, 4, e.fCounters[i]);
        for (uint32_t i = 0; i < 16; ++i) {
            page.Put(64 + 2 * i, 2, e.fShift[i].fX);
            page.Put(96 + 2 * i, 2, e.fShift[i].fY);
            page.Put(128 + i, 1, e.fShift[i].fThird);
        }
        for (uint32_t i = 0; i < 3; ++i)
            page.Put(144 + 2 * i, 2, e.fClosing[i]);
        page.Put(150, 2, e.fBackSetting);
    }

    // A written page programs the EEPROM with whatever fields it holds.
    bool Take(CSimBack& back, const CPageBytes& page) override
    {
        if (back.Faults().FireKind(eSimFaultKind::kEEPROMWriteFails))
            return false;
        sSimEEPROM& e = S().fEEPROM;
        e.fBlank = false;
        page.Take(3, e.fLayoutVersion);
        page.Take(4, e.fBackFlags);
        page.Take(6, e.fSensorVariant);
        page.Take(7, e.fDateWord);
        page.Take(11, e.fYear);
        page.Take(13, e.fMonth);
        page.Take(14, e.fDay);
        page.Take(15, e.fBackType);
        page.Take(16, e.fBackSerial);
        page.Take(20, e.fSensorType);
        page.Take(21, e.fSensorRows);
        page.Take(23, e.fSecondDimension);
        page.Take(25, e.fGainWordA);
        page.Take(27, e.fGainWordB);
        page.Take(46, e.fValue);
        page.Take(48, e.fWord);
        for (uint32_t i = 0; i < 3; ++i)
            page.Take(52 + 4 * i, e.fCounters[i]);
        for (uint32_t i = 0; i < 16; ++i) {
            page.Take(64 + 2 * i, e.fShift[i].fX);
            page.Take(96 + 2 * i, e.fShift[i].fY);
            page.Take(128 + i, e.fShift[i].fThird);
        }
        for (uint32_t i = 0; i < 3; ++i)
            page.Take(144 + 2 * i, e.fClosing[i]);
        page.Take(150, e.fBackSetting);
        return true;
    }
};

// 0x27: the card.
class CSimCardPage : public CSimAuxPage {
public:
    using CSimAuxPage::CSimAuxPage;

protected:
    void Fill(const CSimBack&, CPageBytes& page) const override
    {
        const sSimCard& c = S().fCard;
        page.Put(3, 1, kLayoutVersion);
        for (uint32_t i = 0; i < 4; ++i)
            page.Put(4 + i, 1, c.fFlags[i]);
        page.Put(8, 1, c.fValue8);
        page.Put(9, 2, c.fValue9);
        page.PutText(11, 6, c.fText);
        page.Put(17, 1, c.fValue17);
        page.Put(18, 1, c.fValue18);
        for (uint32_t k = 0; k < 12; ++k)
            page.Put(19 + 4 * k, 4, c.fStorageValues[k]);
    }
};

// 0x2A: the card's file system; only its volume text is modelled.
class CSimCardFATPage : public CSimAuxPage {
public:
    using CSimAuxPage::CSimAuxPage;

protected:
    void Fill(const CSimBack&, CPageBytes& page) const override
    {
        page.Put(3, 1, kLayoutVersion);
        page.PutText(120, 12, S().fCard.fVolumeText);
    }
};

// 0x2B: the logical disks.
class CSimLogicalDiskPage : public CSimAuxPage {
public:
    using CSimAuxPage::CSimAuxPage;

protected:
    void Fill(const CSimBack&, CPageBytes& page) const override
    {
        const sSimLogicalDisk& d = S().fDisk;
        page.Put(3, 1, kLayoutVersion);
        page.Put(4, 2, d.fFileCount);
        page.Put(16, 4, d.fStorageBytes);
        page.Put(24, 4, d.fHeaderSize);
        page.Put(28, 4, d.fLargestBlock);
        page.Put(32, 4, d.fSecondDiskValue);
    }
};

// 0x2C: the display set-up; the back keeps the text lines the host pushes.
class CSimDisplayPage : public CSimAuxPage {
public:
    using CSimAuxPage::CSimAuxPage;

protected:
    void Fill(const CSimBack&, CPageBytes& page) const override
    {
        const sSimDisplay& d = S().fDisplay;
        page.Put(3, 1, kLayoutVersion);
        page.Put(4, 2, d.fDisplayMode);
        page.Put(6, 2, d.fFlagsWord);
        page.Put(54, 2, d.fSetupValue1);
        page.Put(66, 4, d.fSetupValue2);
        page.Put(100, 2, d.fTextFlag);
        page.PutText(102, 30, d.fLines[0]);
        page.PutText(132, 30, d.fLines[1]);
    }

    bool Take(CSimBack&, const CPageBytes& page) override
    {
        sSimDisplay& d = S().fDisplay;
        page.Take(4, d.fDisplayMode);
        page.Take(6, d.fFlagsWord);
        page.Take(54, d.fSetupValue1);
        page.Take(66, d.fSetupValue2);
        page.Take(100, d.fTextFlag);
        d.fLines[0] = page.TakeText(102, 30);
        d.fLines[1] = page.TakeText(132, 30);
        return true;
    }
};

// 0x2D: the relay. The message area shows the reply once it is due, until then the message as
// it was handed over. A back of the first page layouts (USimCameraBody.h) lays the page out in
// 48 bytes, one field narrower and without the bulk values; the later layout is 60 bytes and more.
// Messages go to the camera body behind the back (CSimBack::Relay()) unless a test installs its
// own responder.
class CSimRelayPage : public CSimAuxPage {
public:
    static constexpr uint32_t kAreaLength = 32;

    using CSimAuxPage::CSimAuxPage;

protected:
    // Where the fields sit in each layout.
    struct sLayout {
        uint32_t fStatus;      // the relay status byte, or the 4-byte capability word
        uint32_t fStatusWidth;
        uint32_t fMode;
        uint32_t fRequest;
        uint32_t fLength;
        uint32_t fReplyFlag;
        uint32_t fReplyLength;
        uint32_t fArea;
        bool fBulk;            // relay switch at 51, bulk status and progress at 52 and 53
    };
    static constexpr sLayout kFirstLayout = {6, 1, 7, 10, 11, 13, 14, 16, false};
    static constexpr sLayout kLaterLayout = {6, 4, 10, 13, 14, 16, 17, 19, true};

    static const sLayout& LayoutOf(const CSimBack& back)
    {
        return SimHasFirstLayouts(back.Config()) ? kFirstLayout : kLaterLayout;
    }

    void Fill(const CSimBack& back, CPageBytes& page) const override
    {
        const sLayout& l = LayoutOf(back);
        const sSimRelay& r = S().fRelay;
        page.Put(3, 1, RevisionRow(back.Config().fFirmwareRevision).fRelayLayout);
        page.Put(4, 1, r.fEnabled);
        page.Put(5, 1, r.fOption);
        page.Put(l.fStatus, l.fStatusWidth, r.fCapability);
        const bool replied = r.fReplyPending && SimNow() >= r.fReplyAt;
        const std::vector<uint8_t>* shown = replied ? &r.fReply : r.fMessages.empty() ? nullptr : &r.fMessages.back();
        if (replied) {
            page.Put(l.fReplyFlag, 1, 1);
            page.Put(l.fReplyLength, 1, std::min<size_t>(r.fReply.size(), 0xFF));
        }
        if (shown && page.Holds(l.fArea, kAreaLength))
            memcpy(page.Bytes() + l.fArea, shown->data(), std::min<size_t>(shown->size(), kAreaLength));
        if (l.fBulk) {
            // A status a test set stands in for the back's own programming.
            uint8_t status = r.fBulkStatus;
            uint8_t progress = r.fBulkProgress;
            if (status == 0)
                const_cast<CSimBack&>(back).Relay().BulkStatus(SimNow(), status, progress);
            page.Put(52, 1, status);
            page.Put(53, 1, progress);
            page.Put(54, 4, r.fBodyValue);
            page.Put(58, 2, r.fHouseCode);
        }
    }

    bool Take(CSimBack& back, const CPageBytes& page) override
    {
        const sLayout& l = LayoutOf(back);
        sSimRelay& r = S().fRelay;
        page.Take(4, r.fEnabled);
        page.Take(5, r.fOption);
        uint8_t mode = 0, request = 0, length = 0, relaySwitch = 0;
        page.Take(l.fMode, mode);
        page.Take(l.fRequest, request);
        page.Take(l.fLength, length);
        if (l.fBulk)
            page.Take(51, relaySwitch);
        if (relaySwitch == 1) {
            ++r.fBulkStarts;
            back.Relay().StartBulk(SimNow());
        }
        if (mode != 0) {
            r.fWakeUpLine = mode;
            const std::vector<uint8_t> report = back.Relay().SetWakeUpLine(mode == 1);
            if (!report.empty() && !r.fResponder)
                Show(r, report, 0);
        }
        // A message is at least its two addresses, its length, the check byte and the end
        // marker; the back is told one byte less than it is long.
        if (request == 1 && length >= 4 && page.Holds(l.fArea, kAreaLength)) {
            const uint32_t count = std::min<uint32_t>(uint32_t(length) + 1, kAreaLength);
            const std::vector<uint8_t> message(page.Bytes() + l.fArea, page.Bytes() + l.fArea + count);
            r.fMessages.push_back(message);
            r.fReply.clear();
            r.fReplyPending = false;
            if (!back.Faults().FireKind(eSimFaultKind::kRelaySilent)) {
                if (r.fResponder) {
                    Show(r, r.fResponder(message), r.fReplyDelayMs);
                } else {
                    const sSimBusAnswer answer = back.Relay().Take(message, SimNow(), r.fReplyDelayMs);
                    Show(r, answer.fReply, answer.fReplyDelayMs);
                }
            }
        }
        return true;
    }

private:
    static void Show(sSimRelay& r, const std::vector<uint8_t>& reply, uint32_t delayMs)
    {
        r.fReply = reply;
        r.fReplyPending = !r.fReply.empty();
        r.fReplyAt = SimNow() + delayMs;
    }
};

// 0x2E: debug features.
class CSimDebugPage : public CSimAuxPage {
public:
    using CSimAuxPage::CSimAuxPage;

protected:
    void Fill(const CSimBack&, CPageBytes& page) const override
    {
        page.Put(3, 1, kLayoutVersion);
        for (uint32_t i = 0; i < 3; ++i)
            page.Put(16 + 4 * i, 4, S().fDebugFeatures[i]);
    }

    bool Take(CSimBack&, const CPageBytes& page) override
    {
        for (uint32_t i = 0; i < 3; ++i)
            page.Take(16 + 4 * i, S().fDebugFeatures[i]);
        return true;
    }
};

// A programmed EEPROM for the back of this configuration, with a shift table on a grid.
sSimEEPROM ProgrammedEEPROM(const sSimBackConfig& config)
{
    sSimEEPROM e;
    e.fBackType = config.fBackType;
    e.fBackSerial = config.fBackSerial % 10000;   // the EEPROM keeps a four-digit serial
    e.fSensorType = uint8_t(config.fSensorType);
    SensorDimensions(config.fSensorType, e.fSensorRows, e.fSecondDimension);
    e.fCounters[0] = 120 * 3600;
    e.fCounters[1] = 5000;
    e.fCounters[2] = 200;
    for (uint32_t i = 0; i < 16; ++i) {
        e.fShift[i].fX = uint16_t((i % 4) * 256);
        e.fShift[i].fY = uint16_t((i / 4) * 256);
        e.fShift[i].fThird = uint8_t(i);
    }
    // A configured sensor-shift table replaces the grid. It is given in the picture's axes, as
    // the simulated exposures sample the scene; the EEPROM holds the sensor's, which the host
    // turns by the back's orientation: sensor types 8, 9 and 11 swap the axes and reverse the
    // picture's rows, every other type reverses both.
    if (config.fShiftTable.size() == 16) {
        const bool swapped = config.fSensorType == 8 || config.fSensorType == 9 || config.fSensorType == 11;
        for (uint32_t i = 0; i < 16; ++i) {
            const int32_t x = config.fShiftTable[i].first, y = config.fShiftTable[i].second;
            e.fShift[i].fX = uint16_t(int16_t(swapped ? -y : -x));
            e.fShift[i].fY = uint16_t(int16_t(swapped ? x : -y));
        }
    }
    e.fClosing[0] = 100;
    e.fClosing[1] = 200;
    e.fClosing[2] = 300;
    // What the capture checks read of the back calibration record.
    // A quarter step is a quarter of the table's own stop (a third of its span across), towards
    // the table's middle: 64 on the grid, 10 on a table of 40 a stop. A whole grid's quarter on a
    // finer table would move the position to another stop, so that the host merged that shot
    // where the sensor never stood.
    if (config.fMicroShotReady) {
        int32_t minX = int16_t(e.fShift[0].fX), maxX = minX;
        for (const auto& shift : e.fShift) {
            minX = std::min<int32_t>(minX, int16_t(shift.fX));
            maxX = std::max<int32_t>(maxX, int16_t(shift.fX));
        }
        const int32_t quarter = std::max((maxX - minX) / 3 / 4, 1);
        const int32_t x = int16_t(e.fShift[1].fX);
        e.fShift[1].fX = uint16_t(int16_t(2 * x > minX + maxX ? x - quarter : x + quarter));
        e.fClosing[2] = 0x03;
    }
    for (size_t i = 0; i < config.fFirstShiftPositions.size() && i < 2; ++i) {
        e.fShift[i].fX = config.fFirstShiftPositions[i].first;
        e.fShift[i].fY = config.fFirstShiftPositions[i].second;
    }
    if (config.fPiezoModeWord >= 0)
        e.fClosing[2] = uint16_t(config.fPiezoModeWord);
    return e;
}

}   // namespace

uint32_t SimAuxDefaultPageLength(const sSimBackConfig& config, uint8_t code)
{
    const sRevisionLengths& row = RevisionRow(config.fFirmwareRevision);
    switch (code) {
    case kPageEEPROM:
        return HasFeature512(config) ? kFeature512EEPROM : row.fEEPROM;
    case kPageLiveVideo:
        return kLiveVideoLength;
    case kPageCard:
        return kCardLength;
    case kPageCardFAT:
        return kCardFATLength;
    case kPageLogicalDisk:
        return row.fLogicalDisk;
    case kPageDisplay:
        return SimHasFirstLayouts(config) ? kFirstDisplayLength : kDisplayLength;
    case kPageRelay:
        return SimHasFirstLayouts(config) ? kFirstRelayLength : row.fRelay;
    case kPageDebug:
        return kDebugLength;
    default:
        return 0;
    }
}

void RegisterSimAuxPages(CSimBack& back)
{
    auto state = std::make_shared<sSimAuxState>();
    const sSimBackConfig& config = back.Config();
    state->fEEPROM = ProgrammedEEPROM(config);
    state->fLiveVideo.fLastRow = uint16_t(std::max(SensorHeightForType(config.fSensorType, true) - 1, 0));
    back.RegisterPage(std::make_unique<CSimEEPROMPage>(kPageEEPROM, state));
    RegisterSimLiveVideoPage(back, state);
    back.RegisterPage(std::make_unique<CSimCardPage>(kPageCard, state));
    back.RegisterPage(std::make_unique<CSimCardFATPage>(kPageCardFAT, state));
    back.RegisterPage(std::make_unique<CSimLogicalDiskPage>(kPageLogicalDisk, state));
    back.RegisterPage(std::make_unique<CSimDisplayPage>(kPageDisplay, state));
    back.RegisterPage(std::make_unique<CSimRelayPage>(kPageRelay, state));
    back.RegisterPage(std::make_unique<CSimDebugPage>(kPageDebug, state));
}

sSimEEPROM& CSimBack::Eeprom()
{
    return SimAux(*this).fEEPROM;
}

void SimAuxIdentityWritten(CSimBack& back)
{
    if (!back.Faults().FireKind(eSimFaultKind::kEEPROMUnreadableAfterDeviceID2))
        return;
    sSimFault unreadable;
    unreadable.fOpcode = kOpModeSense;
    unreadable.fPage = kPageEEPROM;
    unreadable.fKind = eSimFaultKind::kCheckCondition;
    unreadable.fSenseKey = kSenseMediumError;
    unreadable.fAsc = kAscUnrecoveredReadError;
    unreadable.fCount = -1;
    back.Faults().Add(unreadable);
}

sSimAuxState& SimAux(CSimBack& back)
{
    const auto* page = dynamic_cast<const CSimAuxPage*>(back.Page(kPageEEPROM));
    if (!page)
        throw std::logic_error("the simulated back has no EEPROM page of its own");
    return page->State();
}
