// The first-generation driver's EEPROM operations against the simulated back's EEPROM on the
// virtual clock: the cached record, the set-up of a back with its restart, and the single-field
// writes, checked in what the back holds and in the commands that reached it.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UQuellmarinHW.h"
#include "USimPagesAux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The driver with its records in reach and its body reconnections counted.
class CEEPROMDriver : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    using CQuellmarinHW::fBackInfo;
    using CQuellmarinHW::fDeviceInfo;

    // Both members are set before the base class runs, so fReconnectedAt marks the start of the
    // reconnection, ahead of the commands it sends. The restart test relies on that to measure how
    // long the driver waited.
    void ReconnectCameraBody() override
    {
        ++fReconnects;
        fReconnectedAt = Now();
        CQuellmarinHW::ReconnectCameraBody();
    }

    int32_t fReconnects = 0;
    uint32_t fReconnectedAt = 0;
};

// These two are the ten-byte MODE SENSE and MODE SELECT of the SCSI standard; 0xD0 and 0xD1 below
// lie in the range left to vendors.
constexpr uint8_t kModeSense = 0x5A;
constexpr uint8_t kModeSelect = 0x55;
constexpr uint8_t kReset = 0xD0;
constexpr uint8_t kTether = 0xD1;
constexpr uint8_t kIdentityPage = 0x20;
constexpr uint8_t kEEPROMPage = 0x24;

// A first-generation back whose EEPROM is programmed (sensor type 8, back type 1); revision 150
// keeps the 64-byte page of feature 512, 170 the whole page with the shift table.
sSimBackConfig Back(uint16_t revision = 170, uint32_t serial = 4711)
{
    sSimBackConfig config;
    config.fFirmwareRevision = revision;
    config.fBackSerial = serial;
    config.fSystemStatusPage = false;
    return config;
}

uint64_t EEPROMDate(uint32_t word, uint16_t year, uint8_t month, uint8_t day)
{
    // The word takes bits 0 to 31, the year 32 to 47, the month 48 to 55 and the day 56 to 63.
    // EEPROMDate(7, 2015, 3, 4) is 0x040307DF00000007. Each part is widened first, because
    // shifting a 32-bit value by 32 or more is undefined.
    return uint64_t(word) | uint64_t(year) << 32 | uint64_t(month) << 48 | uint64_t(day) << 56;
}

// The driver put into a camera, identified and initialised from the simulated back.
struct sScene {
    // The configuration has to be complete before this runs, because the driver identifies and
    // initialises itself from the back here. The contents of the EEPROM can still be changed
    // afterwards through EEPROM().
    explicit sScene(const sSimBackConfig& config = Back()) : fSim(config)
    {
        fDriver = InstallDriver<CEEPROMDriver>(fCamera, fHw);
        // EXPECT is used because googletest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(fDriver->CheckDevice(false));
        EXPECT_EQ(fDriver->InitCameraLevel1(6000, 0, nullptr), 0);
        // The start-up's own commands and log entries are dropped, so that a test finds only what
        // it caused itself.
        fSim.Log().Clear();
        TakeLogEntries();
    }
    CSimBack& SimBack() { return fSim.Back(); }
    sSimEEPROM& EEPROM() { return SimBack().Eeprom(); }
    uint32_t Now() { return uint32_t(fSim.Clock().Peek()); }

    // The commands that reached the back with this opcode (and page, for the mode pages).
    std::vector<std::string> Commands(uint8_t opcode, int32_t page = -1)
    {
        char prefix[8];
        // Two upper-case digits, so 0x5A becomes "5A"; the comparison below is case-sensitive and
        // depends on the log using the same form.
        snprintf(prefix, sizeof prefix, "%02X", opcode);
        std::vector<std::string> found;
        for (const std::string& line : fSim.Log().Lines()) {
            std::istringstream in(line);
            // The first three words of a log line are the time in ms, the kind and the command
            // bytes, the last written as hex without spaces.
            std::string ms, kind, cdb;
            in >> ms >> kind >> cdb;
            // rfind with position 0 can match only at the start, which makes this a "begins with"
            // test; the same digits further along the command do not count.
            if (cdb.rfind(prefix, 0) != 0)
                continue;
            // Characters 4 and 5 are command byte 2, which holds the page code in MODE SENSE:
            // "5A0024..." gives 0x24, the EEPROM page. The whole byte is compared, so the page
            // control bits above the code must be zero. The length is tested first because substr
            // or stoi would throw on a shorter command. For other opcodes the page is ignored.
            if (page >= 0 && opcode == kModeSense && (cdb.size() < 6 || std::stoi(cdb.substr(4, 2), nullptr, 16) != page))
                continue;
            found.push_back(line);
        }
        return found;
    }
    // Mode page writes of any page (a MODE SELECT names its page only in its data).
    size_t Writes() { return Commands(kModeSelect).size(); }
    // Tells whether the page was asked for since the log was last cleared, which is how the tests
    // tell a real read from a cached one.
    bool ReadsEEPROM() { return !Commands(kModeSense, kEEPROMPage).empty(); }
    // The clock at the back's reset command, or 0.
    uint64_t ResetAt()
    {
        const std::vector<std::string> resets = Commands(kReset);
        // stoull stops at the first character that is not a digit, so it yields just the time that
        // opens the line. With several resets the first one counts.
        return resets.empty() ? 0 : std::stoull(resets.front());
    }
    void Fault(eSimFaultKind kind, uint8_t opcode = 0, int32_t page = -1)
    {
        sSimFault fault;
        fault.fKind = kind;
        // The opcode, page and sense data apply to a check condition only; for the other kinds the
        // kind alone is passed on and the remaining arguments are ignored.
        if (kind == eSimFaultKind::kCheckCondition) {
            fault.fOpcode = opcode;
            fault.fPage = page;
            fault.fSenseKey = kSimSenseIllegalRequest;
            fault.fAsc = kSimAscInvalidField;
            fault.fCount = -1;
        }
        SimBack().Faults().Add(fault);
    }

    // Members are built in this order and destroyed in reverse. The debug manager and preferences
    // are thus in place before the simulation, the interface and the camera, and outlive them.
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CEEPROMDriver* fDriver = nullptr;
};

}  // namespace

TEST(QuellmarinHWEEPROM, ReadEEPROMFillsTheRecordFromThePageAndTheIdentity)
{
    const struct {
        const char* fWhat;
        uint16_t fRevision;
        uint32_t fPageLength;       // 0: the back's own
        // A page of 64 bytes leaves 64 - 3 = 61, since the record's contents begin at page byte 3.
        // A page of 300 bytes would leave 297 and is cut to 256.
        uint32_t fContents;         // raw bytes in the record
        // The 64-byte page ends before this field, so it is expected as zero there although the
        // EEPROM below is given 0x1234.
        uint16_t fClosing;
    } cases[] = {
        {"64-byte page of one block", 150, 0, 61, 0},
        {"whole page", 170, 0, 158 - 3, 0x1234},
        {"a page longer than the record holds", 170, 300, 256, 0x1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sSimBackConfig config = Back(c.fRevision);
        config.fIdentification = "UNITNAME";
        config.fBackType = 0x42;
        if (c.fPageLength != 0)
            config.fPageLengths[kEEPROMPage] = c.fPageLength;
        sScene scene(config);
        sSimEEPROM& e = scene.EEPROM();
        // These values are set after the driver's start-up, so the read has to fetch them from the
        // back; a record cached during start-up would show up as a mismatch.
        e.fBackFlags = 0x0102;
        e.fDateWord = 0x11223344;
        e.fYear = 2014;
        e.fMonth = 7;
        e.fDay = 9;
        e.fBackType = 3;
        e.fBackSerial = 0xA0B0C0D0;
        e.fSensorType = 6;
        e.fSensorRows = 4192;
        e.fSecondDimension = 5520;
        e.fGainWordA = 17;
        e.fGainWordB = 190;
        e.fValue = 0x5A;
        e.fBackSetting = 0x1234;

        sEEPROMRecord record;
        // Every byte of the record set, so that a field the read leaves alone shows.
        std::memset(static_cast<void*>(&record), 0xEE, sizeof record);
        ASSERT_EQ(scene.fDriver->ReadEEPROM(&record), 0);
        EXPECT_EQ(record.fVersion, 2u);
        // The serial number comes from the identity page (4711 from the configuration), not from
        // the EEPROM's fBackSerial, which lands in fCalibrationIndex below.
        EXPECT_EQ(record.fSerialNumber, 4711u);
        // Built with an explicit length, because the eight characters fill the name and no
        // terminator is relied on.
        EXPECT_EQ(std::string(record.fUnitName.fName, 8), "UNITNAME");
        EXPECT_EQ(record.fUnitName.fWord, 0x42) << "the type byte, then a zero byte";
        EXPECT_EQ(record.fCalibrationIndex, 0xA0B0C0D0u);
        EXPECT_EQ(record.fBackFlags, 0x0102u);
        EXPECT_EQ(record.fDate, EEPROMDate(0x11223344, 2014, 7, 9));
        // The EEPROM's own type; the identity page's type 0x42 goes into the unit name's word
        // instead. The two are set differently to catch a mix-up.
        EXPECT_EQ(record.fBackType, 3);
        EXPECT_EQ(record.fSensorType, 6);
        EXPECT_EQ(record.fSensorRows, 4192);
        EXPECT_EQ(record.fSecondDimension, 5520);
        EXPECT_EQ(record.fGainWordA, 17);
        EXPECT_EQ(record.fGainWordB, 190);
        EXPECT_EQ(record.fEEPROMValue, 0x5A);
        EXPECT_EQ(record.fClosingValue, c.fClosing);
        // The raw contents start at page byte 3 (the layout version), then the back flags; what the
        // page does not hold stays zero.
        EXPECT_EQ(record.fContents[0], e.fLayoutVersion);
        // The flags 0x0102 are stored low byte first, so page byte 4 holds 0x02 and page byte 5
        // holds 0x01.
        EXPECT_EQ(record.fContents[1], 0x02);
        EXPECT_EQ(record.fContents[2], 0x01);
        EXPECT_EQ(record.fContents[20 - 3], 6) << "the sensor type";
        uint32_t held = 0;
        for (uint32_t i = 0; i < sEEPROMRecord::kContentsSize; ++i)
            if (i < c.fContents)
                held = i + 1;
            else
                EXPECT_EQ(record.fContents[i], 0) << i;
        // The loop counts positions, not bytes read: the two agree only if the record's contents
        // are at least as long as the case expects, so a shorter array fails here.
        EXPECT_EQ(held, c.fContents);
    }
}

TEST(QuellmarinHWEEPROM, ReadEEPROMKeepsTheRecordFor25Seconds)
{
    sScene scene;
    // Reading the time does not move it here, so that the ages below are exact.
    scene.fSim.Clock().SetReadStep(0);
    sEEPROMRecord first;
    ASSERT_EQ(scene.fDriver->ReadEEPROM(&first), 0);
    EXPECT_TRUE(scene.ReadsEEPROM());
    const uint64_t readAt = scene.fSim.Clock().Peek();

    // A changed EEPROM is not seen while the record is young.
    scene.EEPROM().fGainWordA = 99;
    // Cleared before the cached read, which must log nothing; the page read found after the next
    // advance can then only come from the third call.
    scene.fSim.Log().Clear();
    // An age of exactly 25,000 ms still counts as young; the single millisecond added further down
    // is what makes the record too old.
    scene.fSim.Clock().Advance(25000);
    sEEPROMRecord cached;
    ASSERT_EQ(scene.fDriver->ReadEEPROM(&cached), 0);
    EXPECT_EQ(scene.fSim.Log().Count(), 0u) << "25,000 ms: served from the cache";
    EXPECT_EQ(cached.fGainWordA, first.fGainWordA);
    EXPECT_EQ(scene.fSim.Clock().Peek(), readAt + 25000);

    scene.fSim.Clock().Advance(1);
    sEEPROMRecord fresh;
    ASSERT_EQ(scene.fDriver->ReadEEPROM(&fresh), 0);
    EXPECT_TRUE(scene.ReadsEEPROM()) << "25,001 ms: read again";
    EXPECT_EQ(fresh.fGainWordA, 99);
    // Asked while a young record is cached, so a null pointer is refused even when no command
    // would be needed.
    EXPECT_EQ(scene.fDriver->ReadEEPROM(nullptr), -4);
}

TEST(QuellmarinHWEEPROM, EveryWriteDropsTheCachedRecord)
{
    const struct {
        const char* fWhat;
        // Lambdas without captures convert to plain function pointers, which lets the table hold
        // calls with different arguments.
        int32_t (*fWrite)(CEEPROMDriver&);
    } cases[] = {
        {"set-up", [](CEEPROMDriver& d) { return d.WriteBackEEPROM(nullptr, 1, 8, 0, nullptr, 0, nullptr, nullptr, 0xFFFF); }},
        {"gain settings", [](CEEPROMDriver& d) { return d.WriteGainSettings(194, 0); }},
        {"value", [](CEEPROMDriver& d) { return d.WriteEEPROMValue(3); }},
        {"flags written", [](CEEPROMDriver& d) { return d.WriteBackFlags(4, 1); }},
        {"flags kept", [](CEEPROMDriver& d) { return d.WriteBackFlags(4, 0); }},
        {"back type", [](CEEPROMDriver& d) { return d.WriteBackType(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sScene scene;
        sEEPROMRecord record;
        ASSERT_EQ(scene.fDriver->ReadEEPROM(&record), 0);
        // The result is deliberately not checked: the "flags kept" case answers -8 and sends
        // nothing, yet it must drop the record like the others. Without that, a second read this
        // soon would be served from the cache.
        c.fWrite(*scene.fDriver);
        scene.fSim.Log().Clear();
        ASSERT_EQ(scene.fDriver->ReadEEPROM(&record), 0);
        EXPECT_TRUE(scene.ReadsEEPROM());
    }
}

TEST(QuellmarinHWEEPROM, VideoSimulateAboveZeroIsTheSensorType)
{
    const struct {
        bool fSet;
        double fValue;
        int32_t fSensorType;
    } cases[] = {{true, 9, 9}, {true, 0, 8}, {true, -1, 8}, {false, 0, 8}};
    // Only a value above zero replaces the type 8 held by the EEPROM. Zero, a negative value and
    // an absent key leave it alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fValue);
        sScene scene;
        if (c.fSet)
            SetDebugKey(scene.fDebug.fManager, "VideoSimulate", c.fValue);
        sEEPROMRecord record;
        ASSERT_EQ(scene.fDriver->ReadEEPROM(&record), 0);
        // The key replaces just the decoded field. Code that needs the type the back really holds
        // finds it in the raw contents, checked next.
        EXPECT_EQ(record.fSensorType, c.fSensorType);
        EXPECT_EQ(record.fContents[20 - 3], 8) << "the raw page as it is";
    }
}

TEST(QuellmarinHWEEPROM, ReadEEPROMReportsAPageItCannotRead)
{
    const struct {
        uint8_t fPage;
        const char* fLine;
    } cases[] = {
        {kIdentityPage, "CQuellmarinHW::ReadEEPROM() ReadModePage(devId) returned -2"},
        {kEEPROMPage, "CQuellmarinHW::ReadEEPROM() ReadModePage(eeprom) returned -2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLine);
        sScene scene;
        sEEPROMRecord record;
        ASSERT_EQ(scene.fDriver->ReadEEPROM(&record), 0);
        // The first read filled the cache; 30,000 ms is past its 25,000 ms life, so the next call
        // must go to the back and meet the fault.
        scene.fSim.Clock().Advance(30000);
        scene.Fault(eSimFaultKind::kCheckCondition, kModeSense, c.fPage);
        EXPECT_EQ(scene.fDriver->ReadEEPROM(&record), -2);
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLine));
        // Nothing stale is handed out afterwards: the next read asks the back.
        scene.SimBack().Faults().Clear();
        scene.fSim.Log().Clear();
        ASSERT_EQ(scene.fDriver->ReadEEPROM(&record), 0);
        EXPECT_TRUE(scene.ReadsEEPROM());
    }
}

TEST(QuellmarinHWEEPROM, SetUpWithTheResetFlagByKnownAndOtherSensorTypes)
{
    const struct {
        int32_t fSensorType;
        uint16_t fRows, fSecond;
        uint16_t fGainA, fGainB;
    } cases[] = {
        {6, 4192, 5520, 0, 194},
        {4, 4192, 4160, 0, 194},
        {9, 7680, 5504, 0, 194},
        {7, 1111, 2222, 11, 22},    // dimensions as they were, the back information's gain words
    };
    // With the reset flag, types 6, 4 and 9 bring their own dimensions and the gain words 0 and
    // 194. Type 7 has none, so the 1111 and 2222 already in the EEPROM stay and the gain words 11
    // and 22 come from the back information.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSensorType);
        sScene scene;
        sSimEEPROM& e = scene.EEPROM();
        e.fSensorRows = 1111;
        e.fSecondDimension = 2222;
        CEEPROMDriver& driver = *scene.fDriver;
        driver.fBackInfo.fGainWords[0] = 11;
        driver.fBackInfo.fGainWords[1] = 22;
        // Serial, calibration index and flags are not arguments of the set-up; it takes them from
        // fBackInfo. The serial goes to the identity page and the calibration index to the
        // EEPROM's fBackSerial, hence two distinct numbers.
        driver.fBackInfo.fBackSerial = 5150;
        driver.fBackInfo.fCalibrationIndex = 321;
        driver.fBackInfo.fBackFlags = 0x0C;
        const uint64_t date = EEPROMDate(7, 2015, 3, 4);
        sUnitName name;
        std::memcpy(name.fName, "NEWNAME1", 8);
        name.fWord = 5;
        const uint32_t counters[3] = {1, 2, 3};

        // The sixth argument, 1, is the reset flag. Back type 0x104 does not fit the one-byte
        // field and is stored as 0x04.
        ASSERT_EQ(driver.WriteBackEEPROM(&date, 0x104, c.fSensorType, 2, &name, 1, counters, nullptr, 0xFFFF), 0);
        EXPECT_EQ(e.fSensorRows, c.fRows);
        EXPECT_EQ(e.fSecondDimension, c.fSecond);
        EXPECT_EQ(e.fGainWordA, c.fGainA);
        EXPECT_EQ(e.fGainWordB, c.fGainB);
        // The gain words are also put back into fBackInfo, so the driver and the EEPROM agree
        // after a set-up.
        EXPECT_EQ(driver.fBackInfo.fGainWords[0], c.fGainA);
        EXPECT_EQ(driver.fBackInfo.fGainWords[1], c.fGainB);
        for (uint32_t counter : e.fCounters)
            EXPECT_EQ(counter, 0u) << "the reset clears the counters, whatever was given";
        EXPECT_EQ(e.fSensorType, c.fSensorType);
        EXPECT_EQ(e.fBackType, 4) << "the low 8 bits";
        EXPECT_EQ(e.fSensorVariant, 2);
        EXPECT_EQ(e.fBackSerial, 321u);
        EXPECT_EQ(e.fBackFlags, 0x0C);
        EXPECT_EQ(e.fYear, 2015);
        EXPECT_EQ(e.fMonth, 3);
        EXPECT_EQ(e.fDay, 4);
        EXPECT_EQ(e.fDateWord, 7u);
        // The identity page carries the back information's serial and the new name.
        EXPECT_EQ(scene.SimBack().BackSerial(), 5150u);
        EXPECT_EQ(scene.SimBack().Identification(), "NEWNAME1");
        EXPECT_EQ(driver.GetControllerSerial(), 5150);
        EXPECT_EQ(driver.fBackInfo.fBackProductCode, 4);
        EXPECT_EQ(driver.fBackInfo.fSensorVariant, 2);
        EXPECT_EQ(driver.fBackInfo.fBackFirmware, 170);
        EXPECT_TRUE(driver.TakeEEPROMChanged());
    }
}

TEST(QuellmarinHWEEPROM, SetUpRestartsTheBackOnlyWhenItsIdentityChanges)
{
    const struct {
        const char* fWhat;
        uint32_t fSerial;           // 1234567: never programmed, a write pending
        int32_t fBackType, fSensorType;
        bool fRestart;
    } cases[] = {
        {"programmed, same types", 4711, 1, 8, false},
        {"programmed, new back type", 4711, 2, 8, true},
        {"programmed, new sensor type", 4711, 1, 6, true},
        {"never programmed, same types", 1234567, 1, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The serial belongs in the configuration, because whether a write is pending is settled
        // while the driver starts up and is checked straight afterwards.
        sScene scene(Back(170, c.fSerial));
        CEEPROMDriver& driver = *scene.fDriver;
        EXPECT_EQ(driver.HasPendingEEPROMWrite(), c.fSerial == 1234567);
        const uint64_t start = scene.fSim.Clock().Peek();
        // A restart follows if a write was pending or if the back type or sensor type differs from
        // the stored 1 and 8; storing the same values again on a programmed back costs no restart.
        ASSERT_EQ(driver.WriteBackEEPROM(nullptr, c.fBackType, c.fSensorType, 0, nullptr, 0, nullptr, nullptr, 0xFFFF), 0);
        EXPECT_FALSE(driver.HasPendingEEPROMWrite());
        EXPECT_EQ(scene.EEPROM().fBackType, c.fBackType);
        if (!c.fRestart) {
            EXPECT_TRUE(scene.SimBack().ResetCodes().empty());
            EXPECT_EQ(driver.fReconnects, 0);
            EXPECT_TRUE(scene.Commands(kTether).empty());
            EXPECT_LT(scene.fSim.Clock().Peek() - start, 1000u);
            continue;
        }
        EXPECT_EQ(scene.SimBack().ResetCodes(), std::vector<uint8_t>{0});
        const uint64_t resetAt = scene.ResetAt();
        ASSERT_NE(resetAt, 0u);
        // Returned only once the back is up again, its body reconnected after the wait. The wait
        // counts from the clock reading just before the reset command, which reaches the back a
        // tick later; the reconnection's first command finds the back up.
        EXPECT_GE(scene.fSim.Clock().Peek() - start, 6500u);
        EXPECT_FALSE(scene.SimBack().IsRebooting(scene.fSim.Clock().Peek()));
        EXPECT_EQ(driver.fReconnects, 1);
        // If the clock reads 1000 before the reset, the command is logged at 1001 and the wait
        // ends at 7500, which is 6499 after the logged time; a limit of 6500 would be one too
        // strict.
        EXPECT_GE(uint64_t(driver.fReconnectedAt) - resetAt, 6499u);
        EXPECT_FALSE(scene.SimBack().IsRebooting(uint64_t(driver.fReconnectedAt) + 1));
        // The reconnection tethers the back again, and the back, up by then, takes it.
        const std::vector<std::string> tethers = scene.Commands(kTether);
        // ASSERT, because front() on an empty list would be undefined.
        ASSERT_EQ(tethers.size(), 1u);
        std::istringstream tether(tethers.front());
        uint64_t tetherAt = 0;
        std::string kind, cdb, direction;
        uint32_t length = 0, status = 0xFF;
        // If the line ends before the status, the preset 0xFF remains and the check for 0 fails,
        // instead of passing on a missing field.
        tether >> tetherAt >> kind >> cdb >> direction >> length >> status;
        EXPECT_GE(tetherAt, resetAt + 6500);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(driver.ReadDeviceValues(), 0) << "the back answers again";
    }
}

TEST(QuellmarinHWEEPROM, SetUpStoresCountersAndTheShiftTableWithoutTheResetFlag)
{
    sScene scene;
    sSimEEPROM& e = scene.EEPROM();
    sEEPROMShiftTable shift;
    for (int i = 0; i < sEEPROMShiftTable::kEntries; ++i) {
        shift.fX[i] = uint16_t(1000 + i);
        // From 60000 up, beyond the signed 16-bit range, so a conversion through a signed type
        // would be noticed.
        shift.fY[i] = uint16_t(60000 + i);
        shift.fThird[i] = float(i);
    }
    shift.fThird[1] = -1.7f;
    shift.fThird[2] = 2.9f;
    shift.fThird[3] = -0.5f;
    shift.fThird[4] = 1e10f;                                      // held at the end, not undefined
    shift.fThird[5] = std::numeric_limits<float>::quiet_NaN();
    shift.fClosing[0] = -1.7f;
    shift.fClosing[1] = 2.9f;
    const uint32_t counters[3] = {10, 20, 30};
    // The sixth argument is 0 here, so the counters are stored as given instead of cleared and the
    // dimensions are left alone. Back type 1 and sensor type 8 match what is stored.
    ASSERT_EQ(scene.fDriver->WriteBackEEPROM(nullptr, 1, 8, 0, nullptr, 0, counters, &shift, 0xFFFF), 0);

    // The fraction is cut off towards zero and the low byte kept: -1.7 becomes -1 and is stored as
    // 0xFF, where rounding would give -2 and 0xFE.
    EXPECT_EQ(e.fShift[1].fThird, 0xFF) << "-1.7 is -1";
    EXPECT_EQ(e.fShift[2].fThird, 2) << "2.9 is 2";
    EXPECT_EQ(e.fShift[3].fThird, 0);
    // 1e10 is beyond a 32-bit integer and is held at the largest value, whose low byte is 0xFF;
    // the NaN in the next entry becomes 0.
    EXPECT_EQ(e.fShift[4].fThird, 0xFF);
    EXPECT_EQ(e.fShift[5].fThird, 0);
    EXPECT_EQ(e.fShift[15].fThird, 15);
    EXPECT_EQ(e.fShift[7].fX, 1007);
    EXPECT_EQ(e.fShift[7].fY, 60007);
    // The closing values are cut off in the same way but stored in 16 bits, so -1 is 0xFFFF here.
    EXPECT_EQ(e.fClosing[0], 0xFFFF);
    EXPECT_EQ(e.fClosing[1], 2);
    EXPECT_EQ(e.fClosing[2], 300) << "the third further value as it was";
    EXPECT_EQ(e.fCounters[0], 10u);
    EXPECT_EQ(e.fCounters[1], 20u);
    EXPECT_EQ(e.fCounters[2], 30u);
    EXPECT_EQ(e.fSensorRows, 6960) << "no reset: the dimensions stay";
}

TEST(QuellmarinHWEEPROM, SetUpThatCannotReachTheBackWritesNothingFurther)
{
    // The identity page cannot be read: -1, nothing written.
    {
        sScene scene;
        scene.Fault(eSimFaultKind::kCheckCondition, kModeSense, kIdentityPage);
        // The set-up reads the identity page first and reports a failed read as -1, unlike
        // ReadEEPROM, which answers -2 for the same fault.
        EXPECT_EQ(scene.fDriver->WriteBackEEPROM(nullptr, 2, 8, 0, nullptr, 0, nullptr, nullptr, 0xFFFF), -1);
        EXPECT_EQ(scene.Writes(), 0u);
        EXPECT_EQ(scene.EEPROM().fBackType, 1);
    }
    // The identity page is refused: its result, the EEPROM untouched.
    {
        sScene scene;
        // No page is given, so the first MODE SELECT is the one refused. That is the identity
        // page, and the set-up stops before it even reads the EEPROM.
        scene.Fault(eSimFaultKind::kCheckCondition, kModeSelect);
        EXPECT_EQ(scene.fDriver->WriteBackEEPROM(nullptr, 2, 8, 0, nullptr, 0, nullptr, nullptr, 0xFFFF), -2);
        EXPECT_FALSE(scene.ReadsEEPROM());
        EXPECT_EQ(scene.EEPROM().fBackType, 1);
        EXPECT_TRUE(scene.SimBack().ResetCodes().empty());
    }
}

// A back never programmed has a write pending; only a stored EEPROM ends it, and a back whose
// EEPROM was not stored is not restarted.
TEST(QuellmarinHWEEPROM, UnprogrammedBackStaysPendingWhenItsEEPROMIsNotStored)
{
    const struct {
        const char* fWhat;
        eSimFaultKind fFault;
        int32_t fResult;
        bool fIdentityWritten;
    } cases[] = {
        {"EEPROM unreadable after the identity page", eSimFaultKind::kEEPROMUnreadableAfterDeviceID2, -1, true},
        {"EEPROM write fails", eSimFaultKind::kEEPROMWriteFails, -2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sScene scene(Back(170, 1234567));
        CEEPROMDriver& driver = *scene.fDriver;
        ASSERT_TRUE(driver.HasPendingEEPROMWrite());
        // Differs from the back's 1234567, so that the identity page's write can be seen even
        // though the EEPROM's fails.
        driver.fBackInfo.fBackSerial = 5150;
        scene.Fault(c.fFault);
        const uint8_t backTypeBefore = scene.EEPROM().fBackType;

        EXPECT_EQ(driver.WriteBackEEPROM(nullptr, 3, 8, 0, nullptr, 0, nullptr, nullptr, 0xFFFF), c.fResult);
        // The back already holds serial 5150 by now, so the pending state cannot be derived from
        // its current serial; the driver keeps it until the EEPROM is stored.
        EXPECT_TRUE(driver.HasPendingEEPROMWrite());
        EXPECT_TRUE(scene.SimBack().ResetCodes().empty()) << "no restart";
        EXPECT_EQ(driver.fReconnects, 0);
        EXPECT_EQ(scene.EEPROM().fBackType, backTypeBefore);
        EXPECT_EQ(scene.SimBack().BackSerial(), 5150u) << "the identity page went first";

        // Once the EEPROM takes the set-up, the write is done and the back restarts.
        scene.SimBack().Faults().Clear();
        ASSERT_EQ(driver.WriteBackEEPROM(nullptr, 3, 8, 0, nullptr, 0, nullptr, nullptr, 0xFFFF), 0);
        EXPECT_FALSE(driver.HasPendingEEPROMWrite());
        EXPECT_EQ(scene.EEPROM().fBackType, 3);
        EXPECT_EQ(scene.SimBack().ResetCodes(), std::vector<uint8_t>{0});
        EXPECT_EQ(driver.fReconnects, 1);
    }
}

TEST(QuellmarinHWEEPROM, GainSettingsRepairTheDimensionsOfOldType9Backs)
{
    const struct {
        uint8_t fSensorType;
        uint16_t fRows, fSecond;
        uint16_t fRowsAfter, fSecondAfter;
    } cases[] = {
        {9, 6814, 4960, 7680, 5504},
        {9, 6814, 4961, 6814, 4961},
        {8, 6814, 4960, 6814, 4960},
    };
    // The repair needs sensor type 9 and exactly 6814 by 4960. A second dimension of 4961, or
    // another sensor type with the old dimensions, is left as it is.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fSensorType) << " " << c.fRows << "x" << c.fSecond);
        sScene scene;
        sSimEEPROM& e = scene.EEPROM();
        e.fSensorType = c.fSensorType;
        e.fSensorRows = c.fRows;
        e.fSecondDimension = c.fSecond;
        const uint64_t start = scene.fSim.Clock().Peek();
        // The arguments run opposite to the words: the first, 200, goes to gain word B and the
        // second, 7, to gain word A.
        ASSERT_EQ(scene.fDriver->WriteGainSettings(200, 7), 0);
        EXPECT_EQ(e.fGainWordA, 7);
        EXPECT_EQ(e.fGainWordB, 200);
        EXPECT_EQ(scene.fDriver->fBackInfo.fGainWords[0], 7);
        EXPECT_EQ(scene.fDriver->fBackInfo.fGainWords[1], 200);
        EXPECT_EQ(e.fSensorRows, c.fRowsAfter);
        EXPECT_EQ(e.fSecondDimension, c.fSecondAfter);
        EXPECT_GE(scene.fSim.Clock().Peek() - start, 150u) << "the back is given time to store it";
        EXPECT_TRUE(scene.fDriver->TakeEEPROMChanged());
    }
}

TEST(QuellmarinHWEEPROM, SingleFieldWrites)
{
    sScene scene;
    CEEPROMDriver& driver = *scene.fDriver;
    sSimEEPROM& e = scene.EEPROM();

    EXPECT_EQ(driver.WriteEEPROMValue(0xA5), 0);
    EXPECT_EQ(e.fValue, 0xA5);

    EXPECT_EQ(driver.WriteBackType(7), 0);
    EXPECT_EQ(e.fBackType, 7);
    EXPECT_EQ(driver.fBackInfo.fBackProductCode, 7);

    // The second argument decides whether the flags go to the back (1) or are only kept in the
    // driver (0).
    EXPECT_EQ(driver.WriteBackFlags(0x0030, 1), 0);
    EXPECT_EQ(e.fBackFlags, 0x0030);
    EXPECT_EQ(driver.GetBackFlags(), 0x0030);

    // Kept only: nothing is sent, the back information changes and the next set-up writes it.
    scene.fSim.Log().Clear();
    // -8 is the normal answer when the flags are only kept; the same code is returned when the
    // page cannot be read, so it does not tell the two apart.
    EXPECT_EQ(driver.WriteBackFlags(0x0041, 0), -8);
    EXPECT_EQ(scene.fSim.Log().Count(), 0u);
    EXPECT_EQ(driver.GetBackFlags(), 0x0041);
    EXPECT_EQ(e.fBackFlags, 0x0030);
    // Types 7 and 8 are what the EEPROM holds at this point, so this set-up changes nothing but
    // the flags it takes from the back information.
    ASSERT_EQ(driver.WriteBackEEPROM(nullptr, 7, 8, 0, nullptr, 0, nullptr, nullptr, 0xFFFF), 0);
    EXPECT_EQ(e.fBackFlags, 0x0041);
}

TEST(QuellmarinHWEEPROM, SingleFieldWritesThatCannotReadThePage)
{
    const struct {
        const char* fWhat;
        int32_t (*fWrite)(CEEPROMDriver&);
        int32_t fResult;
    } cases[] = {
        {"gain settings", [](CEEPROMDriver& d) { return d.WriteGainSettings(1, 2); }, -3},
        {"value", [](CEEPROMDriver& d) { return d.WriteEEPROMValue(1); }, -3},
        {"flags", [](CEEPROMDriver& d) { return d.WriteBackFlags(1, 1); }, -8},
        {"back type", [](CEEPROMDriver& d) { return d.WriteBackType(9); }, -2},
    };
    // Each write needs the current page first, so a failed read must end it before a MODE SELECT
    // is sent. The result codes differ by method for the same fault, and callers cannot treat them
    // alike.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sScene scene;
        scene.Fault(eSimFaultKind::kCheckCondition, kModeSense, kEEPROMPage);
        EXPECT_EQ(c.fWrite(*scene.fDriver), c.fResult);
        EXPECT_EQ(scene.Writes(), 0u);
        EXPECT_FALSE(scene.fDriver->TakeEEPROMChanged());
    }
    // A write the back refuses is reported as it came.
    sScene scene;
    // Here the page can be read and only the storing fails, so the -2 is that of the write, not
    // the -3 this method gives for a failed read.
    scene.Fault(eSimFaultKind::kEEPROMWriteFails);
    EXPECT_EQ(scene.fDriver->WriteEEPROMValue(9), -2);
    EXPECT_NE(scene.EEPROM().fValue, 9);
    // The change is reported only for a stored write; an attempt that failed must not announce
    // one.
    EXPECT_FALSE(scene.fDriver->TakeEEPROMChanged());
}
