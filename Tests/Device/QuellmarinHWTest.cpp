// The first-generation back's driver: how it takes over from the plain protocol object, reads
// the back's identity and EEPROM, and answers the identity queries; against simulated backs on
// the virtual clock, the commands checked as they reached the back.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraPreferences.h"
#include "UCameraUtility.h"
#include "UCaptureTimingLog.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UMutex.h"
#include "UQuellmarinHW.h"
#include "URawImageBuffer.h"
#include "UModePagesCapture.h"
#include "USimPagesAux.h"
#include "USimPagesCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Cuts the virtual clock's milliseconds to 32 bits. The test camera and the protocol objects all
// take their time from here, so their delays and timeouts run on the simulated clock.
uint32_t ClockTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// A camera with the platform's operations answered plainly.
class CTestCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return ClockTicks(); }
    std::string GetHostVersion() override { return std::string(); }
    // Reports that there is no fallback calibration and leaves the out pointer untouched, so a
    // caller must go by the result.
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    uint32_t Shutter() const { return fShutter; }
    uint32_t Aperture() const { return fAperture; }
};

// The driver with its records in reach; a sensor family can be forced for the gain model.
class CTestQuellmarinHW : public CQuellmarinHW {
public:
    // The flag goes straight into the back information once the base part has been built from the
    // predecessor. It turns a simulated sensor type 12 into 14, see
    // VideoSimulateChoosesTheSensorType.
    explicit CTestQuellmarinHW(CCameraHW& predecessor, bool twelveAsFourteen = false) : CQuellmarinHW(predecessor)
    {
        fBackInfo.fType12As14 = twelveAsFourteen ? 1 : 0;
    }
    // A forced family of 0 means none is forced, and the driver then derives the family from its
    // sensor type.
    int32_t GetSensorFamily() override { return fFamily != 0 ? fFamily : CQuellmarinHW::GetSensorFamily(); }
    // As a later generation may report it: the EEPROM's back type as it is.
    int32_t GetBackType() override
    {
        // Both conditions are needed: with invalid back information the driver's own answer, 0,
        // must still come through even when raw types are asked for.
        return fRawBackType && fBackInfo.fValid ? fBackInfo.fBackProductCode : CQuellmarinHW::GetBackType();
    }

    sQlmBackInfo& Back() { return fBackInfo; }
    sQlmDeviceInfo& Device() { return fDeviceInfo; }
    sStorageRecord& Storage() { return fStorage; }
    void SetBodySettingsChanged(bool changed) { fBodySettingsChanged = changed ? 1 : 0; }
    void SetBackNotInitialised(bool flag) { fBackNotInitialised = flag ? 1 : 0; }
    void SetStorage(int32_t target, uint8_t fileType)
    {
        fStorageTarget = target;
        fCaptureFileType = fileType;
    }
    // Puts the driver into the identified state by hand, so that a test can vary the firmware
    // revision, and with it the features, without a simulated back. The back information stays as
    // it is: a test that needs it sets fValid itself.
    void Identify(uint32_t revision)
    {
        fIdentified = true;
        fConnectionMode = 1;
        fDeviceType = 1;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
    }

    int32_t fFamily = 0;
    bool fRawBackType = false;
};

// A first-generation back of the revision, its EEPROM programmed.
sSimBackConfig Back(uint16_t revision = 170)
{
    sSimBackConfig config;
    config.fFirmwareRevision = revision;
    // The values differ from one another, so a test that compares them in order would notice two
    // swapped fields.
    config.fDeviceValues[0] = 2020;
    config.fDeviceValues[1] = 2121;
    config.fDeviceValues[2] = 2222;
    config.fDeviceValues[3] = 23;
    config.fDeviceValues[4] = 24;
    config.fProductCode = 7;
    config.fBackSerial = 4711;
    return config;
}

// A simulated back and a plain protocol object that identified it; a driver is built from it.
struct sScene {
    // The time source, mutex and interface have to be in place before CheckDevice, which already
    // talks to the back. A driver built from fBase takes these over.
    explicit sScene(const sSimBackConfig& config = Back()) : fSim(config)
    {
        fHw.SetDeviceID(CDeviceID(9, 0));
        fBase.SetTimeSource(&ClockTicks);
        fBase.SetHWMutex(NewMutex());
        fBase.SetInterface(&fHw);
        fIdentified = fBase.CheckDevice(false);
    }
    // The log is cleared after construction, so PagesRead reports just what the driver asked for
    // from then on and not the commands of the plain object's identification.
    std::unique_ptr<CTestQuellmarinHW> Driver(bool twelveAsFourteen = false)
    {
        auto driver = std::make_unique<CTestQuellmarinHW>(fBase, twelveAsFourteen);
        fSim.Log().Clear();
        return driver;
    }
    // This is the live EEPROM of the simulated back: a change made here shows in the next page the
    // driver reads. Change it before InitCameraLevel1 if the first read is to see it.
    sSimEEPROM& EEPROM() { return SimAux(fSim.Back()).fEEPROM; }
    // The mode pages the back was asked for, in order, as page codes.
    std::vector<int> PagesRead()
    {
        // A log line starts with the time, the kind and the command bytes in hex. 0x5A is MODE
        // SENSE(10), whose third byte names the page: "5A0020..." has "20" at offset 4, which
        // gives 0x20. The length check makes sure that both digits are there.
        std::vector<int> pages;
        for (const std::string& line : fSim.Log().Lines()) {
            std::istringstream in(line);
            std::string ms, kind, cdb;
            in >> ms >> kind >> cdb;
            if (cdb.rfind("5A", 0) == 0 && cdb.size() >= 6)
                pages.push_back(std::stoi(cdb.substr(4, 2), nullptr, 16));
        }
        return pages;
    }

    // The order of the members matters: they are destroyed in reverse, so fBase goes before the
    // camera and the interface it points to, and the debug manager outlives them all. A driver
    // from Driver() is a local of the test declared after the scene and so goes first.
    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CTestCamera fCamera;
    CCameraHW fBase{&fCamera};
    bool fIdentified = false;
};

// An interface that answers with a chosen transfer limit, the figure from which the driver derives
// its block size.
class CLimitedInterface : public CHWInterfaceVirtual {
public:
    explicit CLimitedInterface(uint32_t limit) : fLimit(limit) {}
    uint32_t MaxTransferSize() override { return fLimit; }
    uint32_t fLimit;
};

// A programmed EEPROM of back type 9 with sensor type 9.
void Programmed9(sSimEEPROM& e)
{
    // The 5000 rows are there to be ignored: for sensor type 9 the driver reports 7680 whatever
    // the EEPROM says, while type 6 does keep the stored count.
    e.fBackType = 9;
    e.fSensorType = 9;
    e.fSensorRows = 5000;
}

// Packs a date the way IsPlausibleEEPROMDate takes it: year in bits 32 to 47, month in 48 to 55,
// day in 56 to 63, the low half zero. 1 January 2005 becomes 0x010107D500000000. The casts come
// first because shifting a plain int this far is undefined.
uint64_t EEPROMDate(uint16_t year, uint8_t month, uint8_t day)
{
    return uint64_t(year) << 32 | uint64_t(month) << 48 | uint64_t(day) << 56;
}

}  // namespace

// Uses the camera's own protocol object instead of sScene, because SetHW replaces and deletes the
// object the camera holds.
TEST(QuellmarinHWIdentity, ControllerSwapsInTheDriverWhichKeepsTheBasePart)
{
    CInstalledDebugManager<> debug;
    CSimFixture sim(Back());
    CHWInterfaceSCSITaskMac hw;
    hw.SetDeviceID(CDeviceID(9, 0));
    CTestCamera camera;
    CCameraHW* base = camera.GetHW();
    base->SetTimeSource(&ClockTicks);
    // Kept in a local, as are the timing log and the trace count further down, because they are
    // compared after the object they came from is gone.
    CXMutex* mutex = NewMutex();
    base->SetHWMutex(mutex);
    base->SetInterface(&hw);
    base->SetTracing(true);
    ASSERT_TRUE(base->CheckDevice(false));
    ASSERT_EQ(base->GetDeviceType(), 1);
    CCaptureTimingLog* timingLog = base->GetTimingLog();
    const uint32_t traced = base->GetTraceCount();

    // The same device type: nothing changes.
    EXPECT_TRUE(camera.SetHW(1, 0));
    EXPECT_EQ(camera.GetHW(), base);

    // From here on base points to a deleted object and must not be used; the driver is fetched
    // from the camera again.
    ASSERT_TRUE(camera.SetHW(0, 0));
    CCameraHW* driver = camera.GetHW();
    ASSERT_NE(dynamic_cast<CQuellmarinHW*>(driver), nullptr);
    EXPECT_STREQ(driver->GetDeviceId(), "Qlm");
    EXPECT_FALSE(driver->IsBaseDriver());
    EXPECT_EQ(driver->GetHWMutex(), mutex);
    EXPECT_EQ(driver->GetTimingLog(), timingLog);
    EXPECT_EQ(driver->GetInterface(), &hw);
    EXPECT_TRUE(driver->IsTracing());
    EXPECT_GT(driver->GetTraceCount(), traced);
    // The camera's own sensor type is still 0 although the driver already reports 8 below:
    // swapping the driver does not set up the camera's sensor.
    EXPECT_EQ(camera.GetSensorType(), 0);

    // Initialised at level 1: the device information of the identity page ...
    const sQlmDeviceInfo& device = *static_cast<sQlmDeviceInfo*>(driver->GetDeviceInfo());
    ASSERT_TRUE(device.fValid);
    EXPECT_EQ(device.fControllerSerial, 4711);
    EXPECT_EQ(device.fControllerProductCode, 7);
    EXPECT_EQ(device.fFirmwareRevision, 170u);
    const uint32_t values[] = {device.fValue20, device.fValue21, device.fValue22, device.fValue23, device.fValue24};
    EXPECT_EQ(std::vector<uint32_t>(values, values + 5), (std::vector<uint32_t>{2020, 2121, 2222, 23, 24}));
    EXPECT_EQ(device.fValue26, 0u) << "untethered";
    EXPECT_FALSE(driver->HasPendingEEPROMWrite());
    // The map lists values under their first numbers and leaves out those that are 0, which is why
    // 26 is missing here. Number 19 is the firmware revision.
    std::map<int32_t, int32_t> map;
    driver->GetDeviceValueMap(map);
    EXPECT_EQ(map, (std::map<int32_t, int32_t>{{19, 170}, {20, 2020}, {21, 2121}, {22, 2222}, {23, 23}, {24, 24}}));
    // ... and the back information of the EEPROM (sensor type 8 mounted without a turn).
    const sQlmBackInfo& back = *static_cast<sQlmBackInfo*>(driver->GetBackInfo());
    ASSERT_TRUE(back.fValid);
    EXPECT_EQ(back.fBackProductCode, 1);
    EXPECT_EQ(back.fSensorType, 8);
    EXPECT_EQ(back.fOrientation, 0);
    EXPECT_EQ(back.fBackSerial, 4711);
    EXPECT_EQ(driver->GetSensorType(), 8);
    // The EEPROM holds back type 1, but this driver reports the types below 15 as 15.
    EXPECT_EQ(driver->GetBackType(), 15);
    // The old object was deleted without releasing what the driver took over: the driver still
    // locks, traces and logs through them (the sanitizers watch the rest).
    EXPECT_EQ(driver->ReadDeviceValues(), 0);
}

TEST(QuellmarinHWIdentity, VendorWordIsDeviceValue26WhileTethered)
{
    sSimBackConfig config = Back();
    // The word is stored low byte first: 0x34 and then 0x12 read as 0x1234.
    config.fVendorWord[0] = 0x34;
    config.fVendorWord[1] = 0x12;
    config.fVendorWord[3] = 0;
    sScene scene(config);
    auto driver = scene.Driver();
    ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
    EXPECT_EQ(driver->GetDeviceValue(26), 0);
    // The word is taken over when the device information is read with tether mode on, so the mode
    // is set first and the information refreshed afterwards. Number 32 is a second name for value
    // 26.
    driver->GetPollRecord()->fTetherMode = 1;
    ASSERT_EQ(driver->RefreshDeviceInfo(), 0);
    EXPECT_EQ(driver->GetDeviceValue(26), 0x1234);
    EXPECT_EQ(driver->GetDeviceValue(32), 0x1234);
    EXPECT_EQ(driver->GetDeviceValue(20), 2020) << "refreshed, not lost";
}

TEST(QuellmarinHWIdentity, UnprogrammedSerialsBecomeOneWithAPendingWrite)
{
    // The exact value 1234567 counts as unprogrammed, while its neighbour 1234568 is kept. The
    // other two are negative as int32_t: 0xFFFFFFFF is -1 and 0x80000000 is the lowest value. Each
    // of the three is replaced by 1 and marks an EEPROM write as pending.
    const struct {
        uint32_t fSerial;
        int32_t fExpected;
        bool fPending;
    } cases[] = {{1234567, 1, true}, {0xFFFFFFFFu, 1, true}, {0x80000000u, 1, true}, {1234568, 1234568, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSerial);
        sSimBackConfig config = Back();
        config.fBackSerial = c.fSerial;
        sScene scene(config);
        auto driver = scene.Driver();
        ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
        EXPECT_EQ(driver->GetControllerSerial(), c.fExpected);
        EXPECT_EQ(driver->HasPendingEEPROMWrite(), c.fPending);
        // Such a back is still the same unit on the next look.
        EXPECT_TRUE(driver->ReadDeviceId());
        // The back still reports its old serial while the driver holds 1. The comparison has to
        // allow for the replacement, or such a back would be taken for another unit and closed.
        EXPECT_TRUE(driver->CheckDevice(true));
        EXPECT_TRUE(driver->IsOpen());
    }
}

TEST(QuellmarinHWIdentity, EEPROMProgrammedOrNot)
{
    // fChange is a plain function pointer, so the lambdas in the table cannot capture anything.
    // Each one alters a freshly built EEPROM and the remaining columns say what the driver should
    // make of it.
    const struct {
        const char* fWhat;
        void (*fChange)(sSimEEPROM&);
        int32_t fSensorType;
        int32_t fRows;
        uint8_t fOrientation;
        bool fPending;
    } cases[] = {
        {"back type 9 programmed", Programmed9, 9, 7680, 0, false},
        {"sensor type 11 programmed", [](sSimEEPROM& e) { e.fSensorType = 11; }, 11, 8704, 0, false},
        {"sensor type 6 keeps its rows", [](sSimEEPROM& e) { e.fSensorType = 6; e.fSensorRows = 4000; }, 6, 4000, 1,
         false},
        {"31 June 2030 is a date",
         [](sSimEEPROM& e) { Programmed9(e); e.fYear = 2030; e.fMonth = 6; e.fDay = 31; }, 9, 7680, 0, false},
        {"2051 is not", [](sSimEEPROM& e) { Programmed9(e); e.fYear = 2051; }, 6, 4192, 0, true},
        {"month 13", [](sSimEEPROM& e) { Programmed9(e); e.fMonth = 13; }, 6, 4192, 0, true},
        {"day 0", [](sSimEEPROM& e) { Programmed9(e); e.fDay = 0; }, 6, 4192, 0, true},
        {"flags unprogrammed", [](sSimEEPROM& e) { Programmed9(e); e.fBackFlags = 0xFFFF; }, 6, 4192, 0, true},
        {"calibration index unprogrammed", [](sSimEEPROM& e) { Programmed9(e); e.fBackSerial = 0xFFFF; }, 6, 4192,
         0, true},
        {"blank", [](sSimEEPROM& e) { e.fBlank = true; }, 6, 4192, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sScene scene;
        // The change has to come before InitCameraLevel1, which reads the EEPROM page and decides
        // between its contents and the defaults.
        c.fChange(scene.EEPROM());
        auto driver = scene.Driver();
        ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
        const sQlmBackInfo& back = driver->Back();
        ASSERT_TRUE(back.fValid);
        EXPECT_EQ(driver->GetSensorType(), c.fSensorType);
        // Types 9 and 11 have fixed row counts, so the stored count has no effect there. Type 6
        // keeps its stored 4000, and 4192 is the count of the defaults.
        EXPECT_EQ(driver->GetSensorRows(), c.fRows);
        // Sensor type 6 read from a programmed EEPROM gets orientation 1, while the defaults, also
        // of type 6, have orientation 0. The orientation therefore cannot be worked out from the
        // sensor type alone.
        EXPECT_EQ(back.fOrientation, c.fOrientation);
        EXPECT_EQ(driver->HasPendingEEPROMWrite(), c.fPending);
        if (c.fPending) {
            // The defaults, whatever the EEPROM holds (the shift table of back type 9 included).
            EXPECT_EQ(back.fBackProductCode, 0);
            EXPECT_EQ(back.fGainWords[1], 194);
            EXPECT_EQ(back.fGainWords[0], 0);
            EXPECT_EQ(driver->GetBackFlags(), 0);
            EXPECT_EQ(back.fCalibrationIndex, 0);
            EXPECT_FALSE(back.fShift.fPresent);
        }
    }
    // The years 2005 to 2050 are accepted, both ends included. The day is not checked against the
    // length of the month, as the 31 June case above shows.
    EXPECT_TRUE(CQuellmarinHW::IsPlausibleEEPROMDate(EEPROMDate(2005, 1, 1)));
    EXPECT_TRUE(CQuellmarinHW::IsPlausibleEEPROMDate(EEPROMDate(2050, 12, 31)));
    EXPECT_FALSE(CQuellmarinHW::IsPlausibleEEPROMDate(EEPROMDate(2004, 12, 31)));
}

TEST(QuellmarinHWIdentity, ShiftTableOnlyForMultiShotBackTypesAndFeature128)
{
    // Two answers that can differ: fPresent says that the EEPROM page gave a table for this back
    // type, HasShiftTable also needs feature 128. Back type 9 at revision 161 has the first
    // without the second, and at 150 the short page holds no table at all. Back type 1 gets none
    // even at 170.
    const struct {
        uint8_t fBackType;
        uint16_t fRevision;
        bool fPresent;
        bool fHasTable;
    } cases[] = {{9, 170, true, true}, {1, 170, false, false}, {9, 161, true, false}, {9, 150, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fBackType) << " at " << c.fRevision);
        sScene scene(Back(c.fRevision));
        scene.EEPROM().fBackType = c.fBackType;
        auto driver = scene.Driver();
        ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
        EXPECT_EQ(bool(driver->Back().fShift.fPresent), c.fPresent);
        EXPECT_EQ(driver->HasShiftTable(), c.fHasTable);
        // 256 does not fit into one byte, so this also shows that the entry is read at its full
        // width.
        if (c.fPresent)
            EXPECT_EQ(driver->Back().fShift.fEntries[5].fX, 256);
    }
}

TEST(QuellmarinHWIdentity, BackTypeAsReported)
{
    // No interface is set, so nothing can be read from a back and the answers come from the
    // records the test fills in.
    CCameraHW base;
    CTestQuellmarinHW driver(base);
    EXPECT_EQ(driver.GetBackType(), 0) << "invalid information";
    EXPECT_EQ(driver.GetSensorType(), 4) << "invalid information";
    driver.Back().fValid = 1;
    // Types below 15 are reported as 15 whatever their flags, and those above 15 as they are. A
    // stored 15 becomes 17 with flag 4 set; with flags 3, where that bit is clear, it stays 15.
    const struct {
        int32_t fType;
        uint16_t fFlags;
        int32_t fReported;
    } cases[] = {{1, 0, 15}, {9, 0, 15}, {14, 4, 15}, {15, 4, 17}, {15, 0, 15}, {15, 3, 15}, {16, 4, 16}, {52, 0, 52}};
    for (const auto& c : cases) {
        driver.Back().fBackProductCode = c.fType;
        driver.Back().fBackFlags = c.fFlags;
        EXPECT_EQ(driver.GetBackType(), c.fReported) << c.fType << " flags " << c.fFlags;
    }
}

TEST(QuellmarinHWIdentity, VideoSimulateChoosesTheSensorType)
{
    for (bool twelveAsFourteen : {false, true}) {
        sScene scene;
        std::string key = "VideoSimulate";
        // The key goes to the debug manager of this scene and has to be set before
        // InitCameraLevel1, which settles the sensor type.
        scene.fDebug.fManager.SetKey(key, false, 12);
        auto driver = scene.Driver(twelveAsFourteen);
        ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
        EXPECT_EQ(driver->GetSensorType(), twelveAsFourteen ? 14 : 12);
    }
    sScene scene;
    std::string key = "VideoSimulate";
    scene.fDebug.fManager.SetKey(key, false, 0);
    // The twelve-as-fourteen flag is on here as well, which shows that it leaves a sensor type of
    // 8 alone.
    auto driver = scene.Driver(true);
    ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
    EXPECT_EQ(driver->GetSensorType(), 8) << "a key of 0 leaves the EEPROM's type";
}

// Covers the rounding to units of 2048 bytes, the upper limit of a block, and the buffer, which
// may be larger than a block.
TEST(QuellmarinHWIdentity, BlockAndBufferSizes)
{
    CInstalledDebugManager<> debug;
    CCameraHW base;
    CTestQuellmarinHW driver(base);
    // Empties the log collected so far, so that the line looked for next must come from the
    // MaxBlockSize call in between.
    TakeLogEntries();
    EXPECT_EQ(driver.MaxBlockSize(), 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CQuellmarinHW::MaxBlockSize() 0 "));
    // The block is the allowed size rounded down to 2048 bytes, at most 2048000: 100000 holds 48
    // whole units, which is 98304. The buffer is the larger of the block and the header rounded
    // up: 300000 needs 147 units, 301056, and 98305 needs 49, 100352. A header of 0 leaves the
    // block size.
    const struct {
        uint32_t fAllowed;
        uint32_t fHeaderSize;
        int32_t fBlock;
        int32_t fBuffer;
    } cases[] = {
        {3000000, 0, 2048000, 2048000}, {2048000, 0, 2048000, 2048000}, {2050047, 0, 2048000, 2048000},
        {100000, 0, 98304, 98304},      {100000, 300000, 98304, 301056}, {100000, 98305, 98304, 100352},
    };
    for (const auto& c : cases) {
        CLimitedInterface hw(c.fAllowed);
        driver.SetInterface(&hw);
        driver.SetIdentified(true);
        driver.Storage().fHeaderSize = c.fHeaderSize;
        EXPECT_EQ(driver.MaxBlockSize(), c.fBlock) << c.fAllowed;
        EXPECT_EQ(driver.MaxBufferSize(), c.fBuffer) << c.fAllowed << " " << c.fHeaderSize;
        // The interface lives for one turn of the loop, so the driver has to let go of it before
        // the turn ends or it would keep a dangling pointer.
        driver.SetIdentified(false);
        driver.SetInterface(nullptr);
    }
}

TEST(QuellmarinHWIdentity, ChangedUnitOrEEPROMIsNoticed)
{
    sScene scene;
    auto driver = scene.Driver();
    ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
    EXPECT_TRUE(driver->ReadDeviceId());
    EXPECT_TRUE(driver->IsEEPROMCurrent());

    // Another back type in the EEPROM: the full check drops the back information and reads it again.
    scene.EEPROM().fBackType = 9;
    // The check compares the EEPROM with the information read earlier and reports the difference;
    // taking over the new contents is left to the full CheckDevice below.
    EXPECT_FALSE(driver->IsEEPROMCurrent());
    // Drops the reads made by the initialisation and by IsEEPROMCurrent, so that the list below
    // belongs to CheckDevice alone.
    scene.fSim.Log().Clear();
    EXPECT_TRUE(driver->CheckDevice(true));
    // The identity page, then the EEPROM page twice (its length probe and its read, each time).
    EXPECT_EQ(scene.PagesRead(), (std::vector<int>{0x20, 0x24, 0x24, 0x24, 0x24}));
    EXPECT_TRUE(driver->Back().fValid);
    EXPECT_EQ(driver->Back().fBackProductCode, 9);
    EXPECT_TRUE(driver->IsEEPROMCurrent());

    // Without the full flag only the identification runs.
    scene.fSim.Log().Clear();
    EXPECT_TRUE(driver->CheckDevice(false));
    // PagesRead sees MODE SENSE(10) commands and nothing else, so an empty list means that no mode
    // page was asked for, not that the back was left alone.
    EXPECT_TRUE(scene.PagesRead().empty());

    // Another unit: no longer the identified device.
    scene.fSim.Back().SetBackSerial(4712);
    EXPECT_FALSE(driver->ReadDeviceId());
    EXPECT_FALSE(driver->CheckDevice(true));
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_FALSE(driver->GetDeviceInfo()->fValid);
    EXPECT_FALSE(driver->GetBackInfo()->fValid);
}

TEST(QuellmarinHWIdentity, FailedReadsLeaveTheInformationInvalid)
{
    sScene scene;
    // MODE SENSE(10) for page 0x20, the identity page, is made to fail with sense key 5, illegal
    // request, and code 0x24, invalid field in the command.
    scene.fSim.Back().Faults().Add({0x5A, 0x20, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, -1});
    auto driver = scene.Driver();
    TakeLogEntries();
    // The result tells the two reads apart: -2 when the identity page fails, -1 when the identity
    // is read but the EEPROM page fails.
    EXPECT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), -2);
    EXPECT_FALSE(driver->GetDeviceInfo()->fValid);
    EXPECT_EQ(driver->GetDeviceValue(19), 0);

    // The first fault has to go, or the identity read would fail again and the EEPROM would not be
    // reached.
    scene.fSim.Back().Faults().Clear();
    scene.fSim.Back().Faults().Add({0x5A, 0x24, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, -1});
    EXPECT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), -1);
    EXPECT_TRUE(driver->GetDeviceInfo()->fValid);
    EXPECT_FALSE(driver->GetBackInfo()->fValid);
    // Sensor type 4 is the answer while the back information is invalid; flags and variant are 0
    // then.
    EXPECT_EQ(driver->GetSensorType(), 4);
    EXPECT_EQ(driver->GetBackFlags(), 0);
    EXPECT_EQ(driver->GetSensorVariant(), 0);

    // An out flag keeps the state as it is and says so in the log.
    bool unchanged = false;
    TakeLogEntries();
    // The EEPROM fault is still in place, yet the result is 0: a caller that passes the flag
    // cannot tell the failure from the return value.
    EXPECT_EQ(driver->InitCameraLevel1(6000, 0, &unchanged), 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "InitCameraLevel1 failed 0"));
}

// Compares the driver with figures computed separately by a Python script, which prints one gain
// case or one shift pattern after the other. Without Python the test is skipped and does not fail.
TEST(QuellmarinHWIdentity, GainFactorAndShiftPatternAgreeWithAModel)
{
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is needed for the model";
    // ZR_QUELLMARIN_MODEL is a string literal that the compiler joins to its neighbours; the
    // single quotes keep a path with spaces together in the shell.
    const sCommandResult model = RunCommand(std::string(kSystemPython) + " '" ZR_QUELLMARIN_MODEL "'");
    ASSERT_EQ(model.fStatus, 0) << model.fOutput;
    CCameraHW base;
    CTestQuellmarinHW driver(base);
    driver.Identify(170);
    driver.Back().fValid = 1;
    driver.Back().fShift.fPresent = 1;
    std::istringstream lines(model.fOutput);
    int32_t gains = 0, patterns = 0;
    // Each record starts with its kind, and each branch must read exactly the fields of its
    // record, or the next kind would be taken from the middle of the data. The loop ends with the
    // output.
    for (std::string kind; lines >> kind;) {
        if (kind == "G") {
            int32_t family = 0, type = 0;
            uint32_t word = 0;
            double value = 0;
            lines >> family >> type >> word >> value;
            driver.fFamily = family;
            driver.Back().fSensorType = type;
            driver.Back().fGainWords[1] = uint16_t(word);
            // The tolerance is relative to the value, so large and small gains are held to the
            // same number of digits.
            EXPECT_NEAR(driver.GetGainFactor(true), value, 1e-12 * std::fabs(value)) << family << " " << type << " " << word;
            // Without the argument the gain is the fixed 2.85, whatever family, type and gain word
            // have been set.
            EXPECT_EQ(driver.GetGainFactor(false), 2.85);
            // The scale is 1 / (32768 x gain): a gain of 2 would give 1/65536.
            EXPECT_DOUBLE_EQ(driver.GetExposureScale(), 1.0 / 32768 / value);
            ++gains;
        } else if (kind == "P") {
            int32_t orientation = 0;
            lines >> orientation;
            // A pattern record holds the orientation, the x and y of each shift entry, and two
            // rows of 16 codes, each introduced by a separator that is read and dropped.
            for (sShiftEntry& entry : driver.Back().fShift.fEntries)
                lines >> entry.fX >> entry.fY;
            driver.Back().fOrientation = uint8_t(orientation);
            std::string colon;
            int32_t expected[2][16];
            for (auto& row : expected) {
                lines >> colon;
                for (int32_t& code : row)
                    lines >> code;
            }
            uint8_t codes[2][16];
            // Filled with a marker so that an entry the driver does not write shows up as 238
            // instead of passing as a leftover from the pattern before.
            std::memset(codes, 0xEE, sizeof codes);
            ASSERT_TRUE(driver.GetShiftPattern(codes[0], codes[1]));
            for (int i = 0; i < 16; ++i) {
                EXPECT_EQ(codes[0][i], expected[0][i]) << "orientation " << orientation << " entry " << i;
                EXPECT_EQ(codes[1][i], expected[1][i]) << "orientation " << orientation << " entry " << i;
            }
            ++patterns;
        } else {
            FAIL() << "model line of kind " << kind;
        }
    }
    // Guards against a model that prints little or nothing: the loop would then check next to
    // nothing and still pass.
    EXPECT_GT(gains, 30000);
    EXPECT_EQ(patterns, 16);

    // Without feature 128 there is no pattern, and nothing is written.
    driver.Identify(161);
    uint8_t codes[2][16];
    std::memset(codes, 0xEE, sizeof codes);
    EXPECT_FALSE(driver.GetShiftPattern(codes[0], codes[1]));
    EXPECT_EQ(codes[0][0], 0xEE);
}

TEST(QuellmarinHWIdentity, SensorFamilyFactorsBitsAndPreviewModes)
{
    CCameraHW base;
    CTestQuellmarinHW driver(base);
    // Revision 230 has the features that the table below depends on; further down the revision is
    // lowered step by step to take them away.
    driver.Identify(230);
    driver.Back().fValid = 1;
    // Types 8 to 10 form family 4 and type 11 family 5; the other types listed belong to family 3.
    // A factor of 1.0 stands for types without one of their own, and the 13 bits of family 4
    // depend on the revision, see the end of the test.
    const struct {
        int32_t fType;
        int32_t fFamily;
        double fFactor;
        int32_t fBits;
        bool fPreview;
    } cases[] = {
        {4, 3, 0.558, 14, true},  {5, 3, 1.0, 14, false},  {6, 3, 0.558, 14, true}, {7, 3, 1.0, 14, false},
        {8, 4, 0.553, 13, true},  {9, 4, 0.556, 13, true}, {10, 4, 1.0, 13, false}, {11, 5, 1.0, 14, true},
        {15, 3, 1.0, 14, true},   {16, 3, 1.0, 14, false},
    };
    for (const auto& c : cases) {
        driver.Back().fSensorType = c.fType;
        EXPECT_EQ(driver.GetSensorFamily(), c.fFamily) << c.fType;
        EXPECT_EQ(driver.GetSensorTypeFactor(), c.fFactor) << c.fType;
        EXPECT_EQ(driver.GetSampleBits(), c.fBits) << c.fType;
        EXPECT_EQ(driver.SupportsPreviewMode(0), c.fPreview) << c.fType;
    }
    // Sensor type 6 without feature 32: feature 64 and the long capture page together.
    driver.Back().fSensorType = 6;
    // Revision 165 has feature 64 but not 32, so type 6 gets its preview mode once the long
    // capture page is there as well.
    driver.Identify(165);
    EXPECT_FALSE(driver.SupportsPreviewMode(0));
    driver.Back().fLongCapturePage = 1;
    EXPECT_TRUE(driver.SupportsPreviewMode(0));
    // The long capture page is still set, so it is the loss of feature 64 at revision 164 that
    // switches the preview off.
    driver.Identify(164);
    EXPECT_FALSE(driver.SupportsPreviewMode(0));
    // Families 4 before feature 16 give 14 bits.
    driver.Back().fSensorType = 8;
    EXPECT_EQ(driver.GetSampleBits(), 14);
    // Revision 164 is still set. The four calls mark two edges: 21 passes and 22 does not, 32 does
    // not and 33 does.
    EXPECT_FALSE(driver.CheckBackTypeClass(22));
    EXPECT_FALSE(driver.CheckBackTypeClass(32));
    EXPECT_TRUE(driver.CheckBackTypeClass(21));
    EXPECT_TRUE(driver.CheckBackTypeClass(33));
}

TEST(QuellmarinHWIdentity, DeviceValuesByNumber)
{
    CCameraHW base;
    CTestQuellmarinHW driver(base);
    sQlmDeviceInfo& info = driver.Device();
    info.fFirmwareRevision = 19;
    info.fValue20 = 20;
    info.fValue21 = 21;
    info.fValue22 = 22;
    info.fValue23 = 23;
    info.fValue24 = 24;
    info.fValue26 = 26;
    info.fValue34 = 34;
    // The array holds the values numbered 35 to 39, so index i answers for number 35 + i.
    for (int i = 0; i < 5; ++i)
        info.fValues35[i] = uint8_t(35 + i);
    EXPECT_EQ(driver.GetDeviceValue(19), 0) << "not valid";
    info.fValid = 1;
    // Most fields answer to two numbers: 33 repeats 19, 27 to 31 repeat 20 to 24, and 32 repeats
    // 26. Numbers without a field, 18, 25 and 40 here, give 0, the same as a field that holds 0.
    const int32_t expected[][2] = {{19, 19}, {33, 19}, {20, 20}, {27, 20}, {21, 21}, {28, 21}, {22, 22},
                                   {29, 22}, {23, 23}, {30, 23}, {24, 24}, {31, 24}, {26, 26}, {32, 26},
                                   {34, 34}, {35, 35}, {39, 39}, {25, 0},  {18, 0},  {40, 0}};
    for (const auto& e : expected)
        EXPECT_EQ(driver.GetDeviceValue(e[0]), e[1]) << e[0];
    // A value of 0 is left out of the map. The second numbers and those from 34 upwards do not
    // appear there either, although their fields are filled.
    info.fValue22 = 0;
    std::map<int32_t, int32_t> map;
    driver.GetDeviceValueMap(map);
    EXPECT_EQ(map, (std::map<int32_t, int32_t>{{19, 19}, {20, 20}, {21, 21}, {23, 23}, {24, 24}, {26, 26}}));
}

// The record can be built from the information the driver holds or from a fresh look at the EEPROM
// page. The stored values are chosen so that the two sources can be told apart.
TEST(QuellmarinHWIdentity, CalibrationRecordFromTheInformationOrTheEEPROM)
{
    sScene scene;
    sSimEEPROM& e = scene.EEPROM();
    e.fBackType = 9;
    e.fDateWord = 0x11223344;
    e.fYear = 2019;
    e.fMonth = 4;
    e.fDay = 30;
    e.fWord = 0xBEEF;
    e.fValue = 77;
    e.fClosing[0] = 0x0101;
    e.fClosing[1] = 0x0202;
    e.fClosing[2] = 0x0303;
    e.fGainWordA = 9;
    e.fBackFlags = 0x0030;
    auto driver = scene.Driver();
    ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);

    sBackCalibrationRecord record;
    ASSERT_TRUE(driver->GetBackCalibrationRecord(&record, false));
    // Version 9 marks a record that carries a shift table, version 8 one without.
    EXPECT_EQ(record.fVersion, 9u);
    EXPECT_EQ(record.fBackType, 9);
    // Built from the information, the record has the revision of the running firmware, and the
    // EEPROM word is filled with 0xFFFF. Built from the EEPROM, further down, the same fields hold
    // the stored 77 and 0xBEEF.
    EXPECT_EQ(record.fFirmwareRevision, 170);
    EXPECT_EQ(record.fEEPROMWord, 0xFFFF);
    EXPECT_EQ(record.fGainWordA, 9);
    EXPECT_EQ(record.fGainWordB, 194);
    EXPECT_EQ(record.fBackFlags, 0x30);
    EXPECT_EQ(record.fCalibrationIndex, 4711);
    EXPECT_EQ(record.fShift[5][0], 0);      // x 256: its low byte
    EXPECT_EQ(record.fShift[5][1], 0);
    EXPECT_EQ(record.fShift[5][2], 5);
    EXPECT_EQ(record.fShift[3][0], 0);
    // 768 is 3 x 256, so its low byte is 0: FirstTriple gives back the full value, which the
    // single byte checked above cannot show.
    EXPECT_EQ(record.FirstTriple(3, 0), 768);
    EXPECT_EQ(record.FirstTriple(3, 2), 3);
    // The first two closing words appear twice in a row in the record, while the third has a field
    // of its own.
    const int16_t further[] = {0x0101, 0x0202, 0x0101, 0x0202};
    EXPECT_EQ(std::memcmp(record.fFurther, further, sizeof further), 0);
    EXPECT_EQ(record.fFurther3, 0x0303);

    ASSERT_TRUE(driver->GetBackCalibrationRecord(&record, true));
    EXPECT_EQ(record.fVersion, 9u);
    EXPECT_EQ(record.fFirmwareRevision, 77);
    EXPECT_EQ(record.fEEPROMWord, 0xBEEF);
    // The stored 0x11223344 comes back with its four bytes in reverse order.
    EXPECT_EQ(record.fDateWord, 0x44332211u);
    EXPECT_EQ(record.fYear, 2019);
    EXPECT_EQ(record.fMonth, 4);
    EXPECT_EQ(record.fDay, 30);
    EXPECT_EQ(record.fOperatingHours, 120u);
    EXPECT_EQ(record.fFurtherValues[0], 5000u);
    EXPECT_EQ(record.fFurtherValues[1], 200u);
    EXPECT_EQ(record.FirstTriple(3, 1), 0);
    EXPECT_EQ(record.fZero, 0u);

    // A back type without shifts keeps no table in its information, while its EEPROM page still
    // holds one.
    scene.EEPROM().fBackType = 1;
    // The information in memory does not follow a change of the EEPROM by itself; it has to be
    // read again before a record built from it shows back type 1.
    ASSERT_EQ(driver->ReadBackInfo(), 0);
    ASSERT_TRUE(driver->GetBackCalibrationRecord(&record, false));
    EXPECT_EQ(record.fVersion, 8u);
    EXPECT_EQ(record.FirstTriple(3, 0), 0);
    EXPECT_EQ(record.fShift[15][2], 0);
    ASSERT_TRUE(driver->GetBackCalibrationRecord(&record, true));
    EXPECT_EQ(record.fVersion, 9u);

    // Nothing without back information.
    driver->Back().fValid = 0;
    EXPECT_FALSE(driver->GetBackCalibrationRecord(&record, false));
}

TEST(QuellmarinHWIdentity, CalibrationRecordWithoutAShiftTable)
{
    // Feature 512: the short EEPROM page, which holds no table.
    sScene scene(Back(150));
    scene.EEPROM().fBackType = 9;
    auto driver = scene.Driver();
    ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
    for (bool fromEEPROM : {false, true}) {
        sBackCalibrationRecord record;
        // Filled with a pattern first, because the zeros expected below must be written by the
        // driver and not be left over from an empty record.
        std::memset(static_cast<void*>(&record), 0x5A, sizeof record);
        ASSERT_TRUE(driver->GetBackCalibrationRecord(&record, fromEEPROM));
        EXPECT_EQ(record.fVersion, 8u);
        EXPECT_EQ(record.fShift[0][0], 0);
        EXPECT_EQ(record.FirstTriple(0, 2), 0);
        EXPECT_EQ(record.fFurther[3], 0);
        EXPECT_EQ(record.fBackType, 9);
        EXPECT_EQ(record.fZero, 0u);
    }
}

TEST(QuellmarinHWIdentity, UnprogrammedBackDatesItsRecordToday)
{
    sSimBackConfig config = Back();
    // This serial counts as unprogrammed, so the record takes the host's date in place of the one
    // in the EEPROM and leaves the date word at 0.
    config.fBackSerial = 1234567;
    sScene scene(config);
    auto driver = scene.Driver();
    ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
    sBackCalibrationRecord record;
    ASSERT_TRUE(driver->GetBackCalibrationRecord(&record, true));
    int16_t year, month, day, hour, minute, second;
    scene.fCamera.GetHostDateTime(year, month, day, hour, minute, second);
    EXPECT_EQ(record.fDateWord, 0u);
    EXPECT_EQ(record.fYear, year);
    EXPECT_EQ(record.fMonth, month);
    EXPECT_EQ(record.fDay, day);
}

TEST(QuellmarinHWIdentity, CalibrationModeByFactorySerialAndKeywords)
{
    CInstalledDebugManager<> debug;
    CCameraHW base;
    CTestQuellmarinHW driver(base);
    // The keywords are read from this file in the debug folder, and the same driver serves all the
    // cases, so the file has to be looked at again with each call.
    const std::string file = debug.fFolder.Path() + "/Calibration.txt";
    // Serial 99000001 is in calibration mode without a keyword. Serial 4711 is not, but one of the
    // two keywords turns the mode on for it; with the other one the mode is off.
    const struct {
        int32_t fSerial;
        const char* fKeys;
        bool fCalibration;
    } cases[] = {
        {99000001, "", true},          {99000002, "KEQXBKHQ\n", false}, {99000001, "YFIMYY\n", true},
        {4711, "", false},             {4711, "YFIMYY\n", true},        {4711, "KEQXBKHQ\n", false},
    };
    for (const auto& c : cases) {
        // The stream is a temporary: opening it drops the keys of the case before, and it is
        // closed at the end of the statement, so the new text is in the file before the driver
        // looks.
        std::ofstream(file, std::ios::binary) << c.fKeys;
        driver.Device().fControllerSerial = c.fSerial;
        EXPECT_EQ(driver.IsCalibrationMode(), c.fCalibration) << c.fSerial << " " << c.fKeys;
    }
}

TEST(QuellmarinHWIdentity, ImageNamePrefix)
{
    CCameraHW base;
    CTestQuellmarinHW driver(base);
    char text[32] = "untouched";
    // An unidentified driver gives no prefix.
    EXPECT_FALSE(driver.GetImageNamePrefix(text, sizeof text));
    driver.Identify(170);
    driver.Device().fControllerSerial = 4711;
    std::memcpy(driver.Device().fUnitName.fName, "UNIT0042", 8);
    driver.Back().fValid = 1;
    char serialName[32];
    // The names expected for a serial prefix come from the same helper with the back and sensor
    // type of the case, so the test pins down which form is chosen and not how the name is
    // spelled.
    MakeBackSerialName(serialName, sizeof serialName, 4711, 4711, 19, 11);
    // This driver reports every back type below 15 as 15, which names images by serial.
    char reported15[32];
    MakeBackSerialName(reported15, sizeof reported15, 4711, 4711, 15, 8);
    driver.Back().fBackProductCode = 13;
    driver.Back().fSensorType = 8;
    ASSERT_TRUE(driver.GetImageNamePrefix(text, sizeof text));
    EXPECT_EQ(std::string(text), reported15);
    // Back types as a driver reports them that passes them on.
    driver.fRawBackType = true;
    // With the types passed on as they are, 19 is the one listed here that uses the serial; 13, 20
    // and 26 use the unit name.
    const struct {
        int32_t fBackType;
        int32_t fSensorType;
        std::string fPrefix;
    } cases[] = {{13, 8, "UNIT0042"}, {19, 11, serialName}, {20, 8, "UNIT0042"}, {26, 12, "UNIT0042"}};
    for (const auto& c : cases) {
        driver.Back().fBackProductCode = c.fBackType;
        driver.Back().fSensorType = c.fSensorType;
        ASSERT_TRUE(driver.GetImageNamePrefix(text, sizeof text)) << c.fBackType;
        EXPECT_EQ(std::string(text), c.fPrefix) << c.fBackType;
    }
    // Five bytes leave room for four characters and the closing zero: UNIT0042 is cut to UNIT, and
    // the call still reports success.
    char small[5];
    driver.Back().fBackProductCode = 13;
    ASSERT_TRUE(driver.GetImageNamePrefix(small, sizeof small));
    EXPECT_STREQ(small, "UNIT");
    // Unit name, serial and back information are all still there, so losing the identification is
    // enough to withhold the prefix.
    driver.SetIdentified(false);
    EXPECT_FALSE(driver.GetImageNamePrefix(text, sizeof text));
}

TEST(QuellmarinHWIdentity, ConstructionDefaults)
{
    CCameraHW base;
    // The driver itself and not the test class, so that the defaults are those its own constructor
    // sets.
    CQuellmarinHW driver(base);
    const sQlmCaptureRecord& capture = *static_cast<sQlmCaptureRecord*>(driver.GetCaptureRecord());
    EXPECT_EQ(capture.fFlag, 1);
    EXPECT_EQ(capture.fReleaseDelay, 80u);
    EXPECT_EQ(capture.fBackExposure, 125u);
    EXPECT_EQ(capture.fMinimumInterval, 3000u);
    EXPECT_EQ(driver.GetSystemStatusState(), -1);
    EXPECT_EQ(driver.GetCameraBodyType(), 99);
    EXPECT_EQ(driver.GetCameraBodyStatus(false), nullptr);
    EXPECT_NE(driver.GetCameraBodyStatus(true), nullptr);
    char message[8];
    EXPECT_FALSE(driver.GetPendingMessage(message, sizeof message));
    EXPECT_TRUE(driver.HasBackCalibration());
    EXPECT_TRUE(driver.HasCameraStorage());
    EXPECT_TRUE(driver.SupportsPreviewStream());
    EXPECT_TRUE(driver.IsReadyForCapture());
    // Both flags start out true, so the call has to clear them and cannot pass by leaving them
    // alone.
    bool flags[2] = {true, true};
    driver.GetOutputFlags(&flags[0], &flags[1]);
    EXPECT_FALSE(flags[0] || flags[1]);
    EXPECT_EQ(driver.GetBackLevelWord(), 0u);
    EXPECT_EQ(driver.GetSensorRows(), 0);
    EXPECT_EQ(driver.GetNextRemoteImageId(), 0);
    // Both getters lead to the same record, so a change made through one is seen through the
    // other.
    EXPECT_EQ(driver.GetStorageInfo(), driver.GetStorageRecord());
    EXPECT_EQ(driver.GetStorageInfo()->fAllocationUnit, 4096u);
}

TEST(QuellmarinHWIdentity, BodyStatusOfferedForRealBodiesOnly)
{
    CCameraHW base;
    CQuellmarinHW driver(base);
    // Asked for with true, the driver hands out its status object whatever the body type is. A
    // type set through this pointer is what GetCameraBodyType then reports.
    CCameraBodyStatus* status = driver.GetCameraBodyStatus(true);
    // Types 99 and 250 count as no body, so the status is withheld unless it is asked for with
    // true; 143 and 120 count as real ones.
    for (int32_t type : {99, 250, 143, 120}) {
        status->SetType(type);
        EXPECT_EQ(driver.GetCameraBodyType(), type);
        EXPECT_EQ(driver.GetCameraBodyStatus(false), type == 99 || type == 250 ? nullptr : status) << type;
        EXPECT_EQ(driver.GetCameraBodyStatus(true), status);
    }
    // The loop leaves type 120 behind; the reset goes back to 99, the type of a newly built
    // driver.
    driver.ResetBodyState();
    EXPECT_EQ(driver.GetCameraBodyType(), 99);
}

TEST(CameraExposureSetters, ISOShutterAndApertureValues)
{
    CInstalledDebugManager<> debug;
    std::string key = "SynchCamera";
    debug.fManager.SetKey(key, false, 1);
    CCameraPreferences preferences;
    // The global pointer is set to a local object for this test and has to be put back at the end,
    // before that object goes out of scope.
    CCameraPreferences* saved = gCameraPreferences;
    gCameraPreferences = &preferences;
    CTestCamera camera;
    ASSERT_TRUE(camera.SetupSensorGeometry(6, 0));
    TakeLogEntries();
    camera.SetISOValue(200, "Test");
    double gains[3];
    camera.GetRawBuffer()->GetChannelGains(gains);
    EXPECT_NEAR(gains[0], 4.804216, 1e-6);
    EXPECT_NEAR(gains[1], 4.4000001, 1e-6);
    EXPECT_NEAR(gains[2], 5.7844892, 1e-6);
    EXPECT_NEAR(camera.GetISO(), 200, 1e-4);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "SetISOValue(200 Test)"));

    // The value is a fraction with the numerator in the upper 16 bits and the denominator in the
    // lower: 0x0001007D is 1/125. With a denominator of 0 the shutter still takes 3/0 and 1/0 but
    // refuses 5/0 and 0/0, while the aperture refuses all four.
    const struct {
        uint32_t fRational;
        bool fShutterKept;
        bool fApertureKept;
    } cases[] = {{0x00050000, false, false}, {0x00030000, true, false}, {0x00010000, true, false},
                 {0x0001007D, true, true},   {0x00000000, false, false}};
    for (const auto& c : cases) {
        // Read before the setters run, because a refused value has to leave the one from the case
        // before: after 1/125, the last case, 0/0, must change nothing.
        const uint32_t shutter = camera.Shutter(), aperture = camera.Aperture();
        camera.SetCameraShutterValue(c.fRational, "Test");
        camera.SetCameraApertureValue(c.fRational, "Test");
        EXPECT_EQ(camera.GetCameraExposure(), c.fShutterKept ? c.fRational : shutter) << std::hex << c.fRational;
        EXPECT_EQ(camera.GetCameraAperture(), c.fApertureKept ? c.fRational : aperture) << std::hex << c.fRational;
    }
    const auto entries = TakeLogEntries();
    // 5/0 was refused and still appears in the log: the setter logs what it was asked for, not
    // what it took over.
    EXPECT_TRUE(LogHas(entries, "SetCameraShutterValue(5/0 Test)"));
    EXPECT_TRUE(LogHas(entries, "SetCameraApertureValue(1/125 Test)"));
    gCameraPreferences = saved;
}

TEST(CameraExposureSetters, ModeOneGainsFollowTheBaseISO)
{
    CInstalledDebugManager<> debug;
    sScene scene;
    ASSERT_TRUE(scene.fCamera.SetupSensorGeometry(6, 0));
    ASSERT_EQ(scene.fBase.GetConnectionMode(false), 1);
    // The camera asks its own protocol object; hand it the identified one.
    CCameraHW* own = scene.fCamera.GetHW();
    own->SetInterface(&scene.fHw);
    ASSERT_TRUE(own->CheckDevice(false));
    scene.fCamera.SetISOValue(200, "Test");
    double gains[3];
    scene.fCamera.GetRawBuffer()->GetChannelGains(gains);
    // At ISO 200 the three channels share one gain, the ISO value divided by the back's base ISO,
    // unlike the test above, where no back is connected and each channel has its own.
    for (double gain : gains)
        EXPECT_DOUBLE_EQ(gain, 200.0 / own->GetBaseIso());
    own->SetInterface(nullptr);
}

TEST(QuellmarinHWCapturePage, PreparedForTheStorageTargetAndFileType)
{
    sScene scene(Back(230));
    // The report is read, changed in two fields and written back, so that its other values stay as
    // the simulated back had them.
    sSimCaptureReport report = SimCaptureReport(scene.fSim.Back());
    report.fBaseIso = 80;
    report.fIsoFactor = 12;
    SetSimCaptureReport(scene.fSim.Back(), report);
    auto driver = scene.Driver();
    ASSERT_EQ(driver->InitCameraLevel1(6000, 0, nullptr), 0);
    EXPECT_TRUE(driver->Back().fLongCapturePage) << "read at revision 183 and later";
    // The codes do not follow the order of the targets: 2 gives 0x4000, 3 gives 0x2000 and 4 gives
    // 0x3000. Target 7 gives the same code as 0.
    const struct {
        int32_t fTarget;
        uint8_t fFileType;
        uint32_t fField;
    } cases[] = {{0, 1, 0x1000}, {2, 2, 0x4000}, {3, 0, 0x2000}, {4, 3, 0x3000}, {7, 1, 0x1000}};
    for (const auto& c : cases) {
        driver->SetStorage(c.fTarget, c.fFileType);
        CModePageCapture2 page(true);
        ASSERT_TRUE(driver->PrepareCapturePage(page));
        // The page is really sent, so the checks look at what the simulated back took over and not
        // at the page object in memory.
        ASSERT_EQ(driver->WriteModePage(page, 0x23), 0);
        const sSimCaptureSettings settings = SimCaptureSettings(scene.fSim.Back());
        EXPECT_EQ(settings.fStorageTarget, c.fField) << c.fTarget;
        EXPECT_EQ(settings.fFileType, c.fFileType);
        EXPECT_EQ(settings.fFileValue1, 0u);
        EXPECT_EQ(settings.fFileValue2, 0u);
    }
    const sQlmCaptureRecord& record = *static_cast<sQlmCaptureRecord*>(driver->GetCaptureRecord());
    // These figures come from the back's own capture report, which preparing a page reads and
    // stores in the capture record.
    EXPECT_EQ(record.fBaseIso, 80);
    EXPECT_EQ(record.fIsoFactor, 12);
    EXPECT_EQ(record.fFurtherValue, 16);

    // Makes the read of the capture page fail. PrepareCapturePage depends on that read, so it must
    // report failure and leave the caller with no page to send.
    scene.fSim.Back().Faults().Add({0x5A, 0x23, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, -1});
    CModePageCapture2 page(true);
    EXPECT_FALSE(driver->PrepareCapturePage(page));

    // Before revision 183 the capture page is not asked for its length.
    sScene older(Back(182));
    auto olderDriver = older.Driver();
    ASSERT_EQ(olderDriver->InitCameraLevel1(6000, 0, nullptr), 0);
    EXPECT_FALSE(olderDriver->Back().fLongCapturePage);
    // The log runs from the construction of this driver to the end of its initialisation, so page
    // 0x23 must not appear among the pages asked for at all.
    for (int code : older.PagesRead())
        EXPECT_NE(code, 0x23);
}
