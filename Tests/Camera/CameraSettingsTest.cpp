// The camera controller's settings of the camera body with a device: the first-generation and
// the newest generation's driver in the controller, each against a simulated back of its
// generation with a camera-body table, on the virtual clock. Body selection and the stop at the
// first failed write, the answer for a body the device could not select, the preferences the
// settings are stored in, the body clock's synchronisation, the capture capabilities, the
// body-type rule without a device and the body modes and flags.
#include "UCamera.h"

#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCameraBodyStatus.h"
#include "UDateTime.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UPreferences.h"
#include "UProtocolX1006HW.h"
#include "UQuellmarinHW.h"
#include "URawImageBuffer.h"
#include "USimBodyTable.h"
#include "USimLoopChannel.h"
#include "USimPagesStatus.h"
#include "InertVideoCamera.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Packs a fraction into one word, numerator in the upper 16 bits and denominator in the lower:
// 1/60 becomes 0x0001003C. Neither part is masked, so both must fit 16 bits. Nothing is reduced
// either, so 56/10 and 28/5 are different values when compared.
constexpr uint32_t Rational(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// What a test reaches of the driver whatever its generation: the body records it keeps and the
// body writes the controller asked for.
class CSettingsAccess {
public:
    virtual ~CSettingsAccess() = default;
    // Both records come back by reference to the driver's own members, so what a test sets here is
    // what the controller reads next.
    virtual CCameraBodyStatus& BodyStatus() = 0;
    virtual sBackBodySettings& Body() = 0;
    virtual void SetBodyPresent() = 0;
    virtual void SetVariant(int32_t variant) = 0;
    // Hands over the log and leaves it empty, so each expectation covers only the writes since the
    // previous call.
    std::string TakeWrites()
    {
        std::string writes;
        writes.swap(fWrites);
        return writes;
    }

protected:
    // Entries are separated by one space with none in front of the first, which gives texts such
    // as "B128 A8/1 S1/60 C".
    void Note(const std::string& text) { fWrites += (fWrites.empty() ? "" : " ") + text; }
    // The reverse of Rational for the log: 0x00080001 reads "8/1". A zero denominator is printed
    // as it is, "8/0".
    static std::string RationalText(uint32_t rational)
    {
        return std::to_string(rational >> 16) + "/" + std::to_string(rational & 0xFFFF);
    }

private:
    std::string fWrites;
};

// The driver of a generation with its device attached, noting every body write the controller
// asks for.
template <class Driver>
class CSettingsDriver : public Driver, public CSettingsAccess {
public:
    explicit CSettingsDriver(CCameraHW& predecessor) : Driver(predecessor) {}
    // Fills in by hand what identifying a device would find, so a scene needs no identification
    // exchange. The sensor type 8 and the back type set here are what the geometry and capability
    // tests expect later.
    void Attach(int32_t deviceType, int32_t backType)
    {
        // The members are reached through this-> because Driver is a template parameter: an
        // unqualified name would not be looked up in a base that depends on it.
        this->fConnectionMode = 1;
        this->fDeviceType = deviceType;
        this->fIdentified = true;
        this->fDeviceInfo.fValid = 1;
        this->fDeviceInfo.fFirmwareRevision = 250;
        this->fBackInfo.fValid = 1;
        this->fBackInfo.fSensorType = 8;
        this->fBackInfo.fBackProductCode = backType;
    }
    CCameraBodyStatus& BodyStatus() override { return this->fBodyStatus; }
    sBackBodySettings& Body() override { return this->fBody; }
    void SetBodyPresent() override { this->fBodyPresent = 1; }
    void SetVariant(int32_t variant) override { this->fBackInfo.fSensorVariant = variant; }
    // Like the aperture, shutter and capture writes below, the call is noted before it is
    // forwarded. A write that the driver refuses is therefore in the log too, and the answer is
    // still the driver's own.
    int32_t WriteCameraBodyType(int32_t bodyType, bool skipRead) override
    {
        Note("B" + std::to_string(bodyType));
        return Driver::WriteCameraBodyType(bodyType, skipRead);
    }
    int32_t WriteCameraApertureRational(uint32_t rational, bool send) override
    {
        Note("A" + RationalText(rational));
        return Driver::WriteCameraApertureRational(rational, send);
    }
    int32_t WriteCameraShutterRational(uint32_t rational) override
    {
        Note("S" + RationalText(rational));
        return Driver::WriteCameraShutterRational(rational);
    }
    int32_t WriteCaptureSettings() override
    {
        Note("C");
        return Driver::WriteCaptureSettings();
    }
    // Unlike the other writes this one stops here: it is noted as four hex digits and answered
    // with success, without reaching the driver. The step kept in the body status is therefore not
    // changed by it.
    int32_t WriteCameraStep(int32_t step) override
    {
        char text[16];
        std::snprintf(text, sizeof text, "T%04X", unsigned(step));
        Note(text);
        return 0;
    }
};

// A live-video processor that runs and keeps the aperture it is given.
class CRunningVideo : public CInertVideoCamera {
public:
    bool IsRunning() override { return true; }
    uint32_t GetAperture() override { return fAperture; }
    void SetAperture(uint32_t aperture) override { fAperture = aperture; }
    uint32_t fAperture = 0;
};

class CSettingsCamera : public CDriverCamera {
public:
    // Takes ownership of the video object. Passing null destroys the one held before, and pointers
    // a test kept to it are then dangling.
    void SetLiveVideo(std::unique_ptr<CVideoCameraInterface> video) { fLiveVideo = std::move(video); }
};

sSimBodyRecord Record(const char* make, const char* model, uint32_t flags = 0, uint16_t value = 0)
{
    sSimBodyRecord record;
    record.fValue = value;
    record.fMake = make;
    record.fModel = model;
    record.fFlags = flags;
    return record;
}

// A function rather than statements in the scene's constructor, because the simulated back is
// built in the initialiser list and needs its configuration complete by then.
sSimBackConfig SettingsConfig(eSimGeneration generation)
{
    sSimBackConfig config;
    config.fGeneration = generation;
    return config;
}

// A back of the generation (first or newest) and back type 32 whose camera-body table offers
// bodies 128, 101 and 120, loaded by the driver of its generation.
struct sSettingsScene {
    // Prepares a scene in a fixed order: the driver is installed and attached, the table is filled
    // and registered with the back, and only then does the driver load it by its family and body
    // counts.
    explicit sSettingsScene(eSimGeneration generation)
        : fGeneration(generation), fSim(SettingsConfig(generation)), fTable(fSim.Back())
    {
        // The driver's class is a template argument, so each generation needs its own branch. Both
        // leave the same object in fDriver and fAccess, seen through its two bases. The device
        // type differs too: 4 here, 1 in the other branch.
        if (generation == eSimGeneration::kX1006) {
            auto* driver = InstallDriver<CSettingsDriver<ProtocolX1006HW>>(fCamera, fHw);
            driver->Attach(4, 32);
            fDriver = driver;
            fAccess = driver;
        } else {
            auto* driver = InstallDriver<CSettingsDriver<CQuellmarinHW>>(fCamera, fHw);
            driver->Attach(1, 32);
            fDriver = driver;
            fAccess = driver;
        }
        fSim.Back().SetFirmwareRevision(250);
        fSim.Clock().Advance(1000);
        fTable.AddFamily(Record("Mamiya", "RZ67", 0, 1));
        fTable.AddFamily(Record("Quellmarin", "Ostra1D", 0, 2));
        fTable.AddBody(Record("Mamiya", "RZ67", 0, 10));
        fTable.AddBody(Record("Quellmarin", "Ostra2", 0, 12));
        fTable.AddBody(Record("Quellmarin", "Ennick II", 0x3, 14));
        fTable.Register();
        EXPECT_EQ(fDriver->LoadBodyTable(fTable.FamilyCount(), fTable.BodyCount()), 0);
        // Drops whatever loading the table noted, so that a test starts with an empty log.
        TakeWrites();
    }

    std::string TakeWrites() { return fAccess->TakeWrites(); }
    CCameraBodyStatus& BodyStatus() { return fAccess->BodyStatus(); }
    // The back's clock: the status page's on the first generation, loop 2's on the newest.
    void SetBackClock(const sSimDate& date)
    {
        if (fGeneration == eSimGeneration::kX1006)
            fSim.Back().LoopChannel().SetClock(uint16_t(date.fYear), date.fMonth, date.fDay, date.fHour, date.fMinute,
                                               date.fSecond);
        else
            fSim.Back().StatusPages().SetDate(date);
    }
    sSimDate BackClock()
    {
        if (fGeneration != eSimGeneration::kX1006)
            return fSim.Back().StatusPages().Date();
        // Loop 2 holds the year less 2000, month and day in bytes 0 to 2, and hour, minute and
        // second in bytes 4 to 6; byte 3 is skipped. Bytes 24, 5, 17, x, 13, 30, 0 read as 17 May
        // 2024, 13:30:00. A shorter answer gives a default date instead of reading past the end.
        const std::vector<uint8_t> bytes = fSim.Back().LoopChannel().Get(2);
        if (bytes.size() < 7)
            return sSimDate{};
        return sSimDate{2000 + bytes[0], bytes[1], bytes[2], bytes[4], bytes[5], bytes[6]};
    }

    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse. The table takes the back out of fSim and so must follow it, and the camera is gone
    // before the interface its driver was installed with.
    eSimGeneration fGeneration;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CSettingsCamera fCamera;
    // Two views of one driver: fDriver for the calls of the production class, fAccess for the
    // test's own hooks.
    CQuellmarinHW* fDriver = nullptr;
    CSettingsAccess* fAccess = nullptr;
    CSimBodyTable fTable;
};

// The settings with a device run on a back of each generation whose driver the controller
// talks to the body through.
class CameraSettingsOnBack : public ::testing::TestWithParam<eSimGeneration> {};

// Gives the suffix of each test's name, as in "BodyModesFlagsAndValue/X1006". GoogleTest needs it
// to be unique for each parameter and free of spaces and punctuation.
std::string GenerationName(const ::testing::TestParamInfo<eSimGeneration>& info)
{
    return info.param == eSimGeneration::kX1006 ? "X1006" : "FirstGeneration";
}

// The host's local time now, as the simulated back's clock takes it.
sSimDate HostDate()
{
    // localtime_r fills the caller's own structure. Its year counts from 1900 and its month from
    // 0, hence the two corrections below.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return sSimDate{local.tm_year + 1900, uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                    uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec)};
}

// Goes through seconds so that minutes, days and months carry over: 23:59:30 shifted by 100
// becomes 00:01:10 of the next day.
sSimDate Shifted(const sSimDate& date, int64_t seconds)
{
    return SimSecondsToDate(SimDateToSeconds(date) + seconds);
}

}  // namespace

TEST_P(CameraSettingsOnBack, SetCameraBodyWritesInTurnAndStopsAtTheFirstFailure)
{
    // One scene serves all the rows, and each row starts from the body the row before left: the
    // second fails only because the first selected 128, and the fourth still finds 101 from the
    // third. The rows can't be reordered on their own.
    sSettingsScene scene(GetParam());
    struct sCase {
        int32_t type;
        uint32_t aperture;
        const char* writes;
        int32_t bodyAfter;
        bool written;       // every write succeeded: the answer is 0, else the failed write's
    };
    // The log shows where the sequence ended. In the third row the body write succeeds and the
    // aperture 8/0 is refused, so the log ends at "A8/0" and the device stays on 101: an earlier
    // write is not taken back when a later one fails.
    const sCase cases[] = {
        {128, Rational(8, 1), "B128 A8/1 S1/60 C", 128, true},
        {128, Rational(8, 1), "B128", 128, false},                // the body it already has: the write fails
        {101, Rational(8, 0), "B101 A8/0", 101, false},           // the aperture refused: no shutter, no capture page
        {131, Rational(8, 1), "B131", 101, false},                // no such body
    };
    for (const sCase& c : cases) {
        const int32_t result = scene.fCamera.SetCameraBody(c.type, c.aperture, Rational(1, 60), 100.0);
        if (c.written)
            EXPECT_EQ(result, 0) << c.type;
        else
            EXPECT_LT(result, 0) << c.type << ": a failed write is not reported as success";
        EXPECT_EQ(scene.TakeWrites(), c.writes) << c.type;
        EXPECT_EQ(scene.fDriver->GetCameraBodyType(), c.bodyAfter) << c.type;
        // The controller keeps what it was given, written or not.
        EXPECT_EQ(scene.fCamera.GetBodyType(), c.type);
        EXPECT_EQ(scene.fCamera.GetCameraExposure(), Rational(1, 60));
    }
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), Rational(8, 1)) << "an invalid aperture is not kept";

    // Under the body override every body is the black box; its shutter write fails.
    scene.fPreferences.fPreferences.fCameraBodyOverride = true;
    // Body 143 is asked for, but 250 is what gets written and kept. The log ends at the shutter
    // with no "C", since the capture page comes after the write that failed.
    EXPECT_LT(scene.fCamera.SetCameraBody(143, Rational(11, 1), Rational(1, 125), 100.0), 0);
    EXPECT_EQ(scene.fCamera.GetBodyType(), 250);
    EXPECT_EQ(scene.fDriver->GetCameraBodyType(), 250);
    EXPECT_EQ(scene.TakeWrites(), "B250 A11/1 S1/125");
}

TEST_P(CameraSettingsOnBack, IsoAndDelayReachTheCaptureRecord)
{
    sSettingsScene scene(GetParam());
    // The type is set first because the delay is stored under the body type current at that
    // moment, and the preferences are asked for that same type, 113, below.
    scene.fCamera.SetCameraTypeValue(113, "test");
    scene.fCamera.SetCameraDelay(0x12345);
    // The capture record takes the whole value, while the preferences further down keep only its
    // low 16 bits: 0x12345 is stored as 0x2345.
    EXPECT_EQ(scene.fDriver->GetCaptureRecord()->fReleaseDelay, 0x12345u);
    EXPECT_EQ(scene.TakeWrites(), "C");
    CPreferences preferences;
    scene.fCamera.StoreSettings(&preferences);
    EXPECT_EQ(preferences.GetCameraTypeValue(113), 0x2345) << "16 bits, for the body it was set with";

    // The device's delay of a body type.
    const struct {
        int32_t bodyType;
        int32_t delay;
    } delays[] = {{113, 301}, {100, 95}, {128, 0}, {999, 80}};
    // The delay is looked up for the type passed in, not for the controller's current body, which
    // is still 113 here.
    for (const auto& c : delays)
        EXPECT_EQ(scene.fCamera.ReadCameraDelay(c.bodyType), c.delay) << c.bodyType;

    // A new ISO goes out with the capture page alone; no body, aperture or shutter write
    // accompanies it.
    scene.fCamera.SetISO(400.0);
    EXPECT_EQ(scene.TakeWrites(), "C");
}

TEST_P(CameraSettingsOnBack, SetCameraTypeAnswersMinus15WhenTheDeviceKeepsTheUnselectedBody)
{
    struct sCase {
        int32_t deviceBefore;
        int32_t type;
        int32_t result;
        int32_t deviceAfter;
    };
    // The answer is -15 only when the device reports 127 afterwards and something else was asked
    // for. Asking for 131 from 127 meets both conditions; asking for 127 itself fails the second,
    // and starting from 99 fails the first.
    const sCase cases[] = {
        {127, 131, -15, 127},   // not selectable: the device still reports 127
        {127, 128, 0, 128},
        {127, 127, 0, 127},     // asked for 127 itself
        {127, 250, 0, 250},
        {99, 131, 0, 99},       // refused, but the device reports no body rather than 127
    };
    for (const sCase& c : cases) {
        // A new scene for each row, so that the body selected by one row is not the starting point
        // of the next.
        sSettingsScene scene(GetParam());
        // Sets the reported type directly in the driver's record, without a body write.
        scene.BodyStatus().SetType(c.deviceBefore);
        EXPECT_EQ(scene.fCamera.SetCameraType(c.type, true), c.result) << c.type;
        EXPECT_EQ(scene.fDriver->GetCameraBodyType(), c.deviceAfter) << c.type;
        // The controller keeps the requested type even when the answer was -15 and the device
        // stayed where it was.
        EXPECT_EQ(scene.fCamera.GetBodyType(), c.type);
    }
    sSettingsScene scene(GetParam());
    scene.fPreferences.fPreferences.fCameraBodyOverride = true;
    EXPECT_EQ(scene.fCamera.SetCameraType(128, true), 0);
    EXPECT_EQ(scene.fCamera.GetBodyType(), 250);
    EXPECT_EQ(scene.TakeWrites(), "B250");
}

namespace {

// A plain protocol object with the base ISO a test gives it.
class CIsoHW : public CCameraHW {
public:
    using CCameraHW::CCameraHW;
    // StoreSettings gets its ISO from here, so a row can set any value, including negative ones
    // that test the rounding.
    double GetBaseIso() override { return fBaseIso; }
    double fBaseIso = 50.0;
};

}  // namespace

TEST(CameraSettings, StoreSettingsRoundsTheIsoAndKeepsTheDelayOfTheBody)
{
    CInstalledDebugManager<> debug;
    sDefaultPreferences defaults;
    CDriverCamera camera;
    auto hw = std::make_unique<CIsoHW>(&camera);
    // The plain pointer is taken before the object moves into the camera, since the rows below
    // still change its ISO there.
    CIsoHW* isoHW = hw.get();
    camera.SetHW(std::move(hw));
    // A raw buffer is optional here. Where there is one, its channel gains are set to 1.0, and the
    // ISO expected below is the base ISO with only rounding applied.
    if (CRawImageBuffer* buffer = camera.GetRawBuffer()) {
        const double unity[3] = {1.0, 1.0, 1.0};
        buffer->SetChannelGains(unity);
    }
    camera.SetCameraTypeValue(110, "test");
    camera.SetCameraDelayValue(77, "test");
    camera.SetCameraShutterValue(Rational(1, 60), "test");
    camera.SetCameraApertureValue(Rational(8, 1), "test");

    // Halves round away from zero. The row -0.5 to -1 pins this down: adding 0.5 and taking the
    // floor would give 0, and so would rounding halves to even.
    const struct {
        double iso;
        int32_t stored;
    } cases[] = {{99.5, 100}, {-0.5, -1}, {100.49, 100}, {199.5, 200}, {-1.5, -2}};
    for (const auto& c : cases) {
        isoHW->fBaseIso = c.iso;
        // Fresh preferences for each row, so that a value stored by the row before cannot satisfy
        // the checks.
        CPreferences preferences;
        camera.StoreSettings(&preferences);
        EXPECT_EQ(preferences.GetCaptureISO(), c.stored) << c.iso;
        EXPECT_EQ(preferences.GetCameraType(), 110);
        EXPECT_EQ(preferences.GetCameraTypeValue(110), 77);
        // Shutter and aperture are stored as their packed words, not as numbers: 1/60 is 65596 and
        // 8/1 is 524289.
        EXPECT_EQ(preferences.GetCaptureShutter(), int32_t(Rational(1, 60)));
        EXPECT_EQ(preferences.GetCaptureAperture(), int32_t(Rational(8, 1)));
    }

    // The black-box body stores nothing.
    camera.SetCameraTypeValue(250, "test");
    // The base ISO is still -1.5 from the last row, so a store by mistake would show as -2 instead
    // of the 50 that untouched preferences answer.
    CPreferences untouched;
    const int32_t type = untouched.GetCameraType();
    camera.StoreSettings(&untouched);
    EXPECT_EQ(untouched.GetCameraType(), type);
    EXPECT_EQ(untouched.GetCaptureISO(), 50);
    // Null preferences must be accepted; the check is just that the call returns.
    camera.StoreSettings(nullptr);
}

TEST_P(CameraSettingsOnBack, SynchronizeClockWritesTheHostTimeOnlyBeyondTheThreshold)
{
    // Near midnight the offset goes backwards so that both clocks keep the same date.
    const sSimDate host = HostDate();
    // At 23:59:00 an offset of +100 would reach 00:00:40 of the next day, and the changed date
    // alone would cause a write in the first row, which expects none. From 23:50 on the offset is
    // -100 instead.
    const int64_t offset = host.fHour == 23 && host.fMinute >= 50 ? -100 : 100;
    struct sCase {
        int64_t cameraOffset;
        int32_t seconds;
        bool written;
    };
    // With the clocks 100 seconds apart, a threshold of 200 leaves the back's clock alone and a
    // threshold of 50 sets it.
    const sCase cases[] = {
        {offset, 200, false},
        {offset, 50, true},
        {86400, 80000, true},   // another date: the date number outweighs any time of day
        {0, 30, false},
    };
    for (const sCase& c : cases) {
        sSettingsScene scene(GetParam());
        // The host's time is read again for each row rather than taken from above, so the time
        // spent on earlier rows does not add to the offset.
        scene.SetBackClock(Shifted(HostDate(), c.cameraOffset));
        scene.fCamera.SynchronizeClock(c.seconds);
        const int64_t now = SimDateToSeconds(HostDate());
        const int64_t camera = SimDateToSeconds(scene.BackClock());
        // A written clock must match the host's; one left alone must still be off by the row's
        // offset. The 5 seconds allow for the real time that passes between the readings of the
        // host's clock.
        if (c.written)
            EXPECT_LE(std::llabs(camera - now), 5) << c.cameraOffset << " " << c.seconds;
        else
            EXPECT_LE(std::llabs(camera - (now + c.cameraOffset)), 5) << c.cameraOffset << " " << c.seconds;
    }
}

TEST_P(CameraSettingsOnBack, CaptureCapabilitiesOnlyAfterCaptureInitialisation)
{
    sSettingsScene scene(GetParam());
    sCaptureCapabilityRecord record;
    // Before the ready bit is set the call refuses and leaves the record invalid, with an empty
    // ISO list.
    EXPECT_FALSE(scene.fCamera.GetCaptureCapabilities(record));
    EXPECT_FALSE(record.fValid);
    EXPECT_TRUE(record.fIsoValues.empty());

    scene.fCamera.SetCaptureReadyBit(true);
    ASSERT_TRUE(scene.fCamera.GetCaptureCapabilities(record));
    EXPECT_TRUE(record.fValid);
    // The index is a slot and not the capture type: slot 3 answers for type 7.
    EXPECT_TRUE(record.fTypeSupport[0]);
    EXPECT_FALSE(record.fTypeSupport[2]);
    EXPECT_TRUE(record.fTypeSupport[3]) << "back type 32 takes capture type 7";
    // Follows from the device type the scene attached, 4 for this generation and 1 for the other.
    EXPECT_EQ(record.fDeviceType4, GetParam() == eSimGeneration::kX1006);
    EXPECT_EQ(record.fRegisterAccess, GetParam() == eSimGeneration::kX1006);
    EXPECT_EQ(record.fBaseIso, 100.0);
    EXPECT_EQ(record.fMaxIso, 800.0);
    // The list doubles from the base ISO up to and including the maximum.
    EXPECT_EQ(record.fIsoValues, (std::vector<int32_t>{100, 200, 400, 800}));

    // Without the body's host settings none of its features is offered.
    EXPECT_FALSE(record.fBodyFeature0);
    EXPECT_FALSE(record.fBodyFeature2);
}

TEST(CameraSettings, SensorGeometryNeedsBackInformation)
{
    CInstalledDebugManager<> debug;
    CDriverCamera camera;
    EXPECT_FALSE(camera.UpdateSensorGeometry(0)) << "the plain object has no back information";
}

TEST_P(CameraSettingsOnBack, SensorGeometryFollowsTheBack)
{
    sSettingsScene scene(GetParam());
    // The variant is put into the back information before the update, which must carry it to the
    // controller together with the sensor type 8 given at attachment.
    scene.fAccess->SetVariant(1);
    EXPECT_TRUE(scene.fCamera.UpdateSensorGeometry(0));
    EXPECT_EQ(scene.fCamera.GetSensorType(), 8);
    EXPECT_EQ(scene.fCamera.GetSensorVariant(), 1);
    ASSERT_NE(scene.fCamera.GetRawBuffer(), nullptr);
}

TEST(CameraSettings, ValidBodyTypes)
{
    CInstalledDebugManager<> debug;
    CDriverCamera camera;
    // The rows sit at the edges of the accepted ranges: 122 passes and 123 does not, 250 passes
    // and 249 does not. With 0x10000 added, 100 (0x10064) and 250 (0x100FA) still pass, but 127
    // (0x1007F) does not, although plain 127 does.
    const struct {
        int32_t type;
        bool valid;
    } rule[] = {
        {0, false},        {100, true},          {122, true},          {123, false},
        {127, true},       {249, false},         {250, true},          {255, true},
        {0x10064, true},   {0x1007F, false},     {0x100FA, true},      {-1, true},
    };
    for (const auto& c : rule)
        EXPECT_EQ(camera.IsValidBodyType(c.type), c.valid) << std::hex << c.type;
}

TEST_P(CameraSettingsOnBack, ValidBodyTypesAreTheDevicesToDecide)
{
    // With a connected back the device decides: only bodies its table can select.
    sSettingsScene scene(GetParam());
    EXPECT_TRUE(scene.fCamera.IsValidBodyType(128));
    EXPECT_TRUE(scene.fCamera.IsValidBodyType(101));
    EXPECT_FALSE(scene.fCamera.IsValidBodyType(131));
    // 127 passes the rule used without a device but is refused here, as the table offers no such
    // body.
    EXPECT_FALSE(scene.fCamera.IsValidBodyType(127));
    EXPECT_FALSE(scene.fCamera.IsValidBodyType(0));
}

TEST(CameraSettings, BodyModesWithoutABodyStatus)
{
    // Without a body status every mode getter answers 255.
    CInstalledDebugManager<> debug;
    CDriverCamera camera;
    EXPECT_EQ(camera.GetExposureMode(), 255);
    EXPECT_EQ(camera.GetMirrorPosition(), 255);
    EXPECT_EQ(camera.GetLightmeterMode(), 255);
    EXPECT_EQ(camera.GetFocusMode(), 255);
    // The exposure correction, the body value and the flag code answer zero where the modes answer
    // 255, so a caller can't tell these from a real zero.
    EXPECT_EQ(camera.GetEvAdjust(), 0.0);
    EXPECT_EQ(camera.GetCameraBodyValue(true), 0);
    EXPECT_EQ(camera.GetBodyFlagCode(), 0);
}

TEST_P(CameraSettingsOnBack, BodyModesFlagsAndValue)
{
    sSettingsScene scene(GetParam());
    EXPECT_EQ(scene.fCamera.GetExposureMode(), 255) << "no body yet";

    CCameraBodyStatus& status = scene.BodyStatus();
    // The mode getters answered 255 just above while the status had no body type; with a type set
    // they return the values of the status.
    status.SetType(143);
    status.SetExposureMode(2);
    status.SetMirroPosition(1);
    status.SetLightmeterMode(3);
    status.SetFocusMode(4);
    status.SetEvAdjust(-0.5);
    EXPECT_EQ(scene.fCamera.GetExposureMode(), 2);
    EXPECT_EQ(scene.fCamera.GetMirrorPosition(), 1);
    EXPECT_EQ(scene.fCamera.GetLightmeterMode(), 3);
    EXPECT_EQ(scene.fCamera.GetFocusMode(), 4);
    EXPECT_EQ(scene.fCamera.GetEvAdjust(), -0.5);

    // Bit 7 is the condition for any code: 0x01 alone gives 0 and 0x80 gives 129. With bit 0 or
    // bit 8 set beside it the code becomes 135.
    const struct {
        int32_t flags;
        int32_t code;
    } codes[] = {{0x00, 0}, {0x01, 0}, {0x80, 129}, {0x81, 135}, {0x180, 135}};
    for (const auto& c : codes) {
        status.SetLightmeterModeRange(c.flags);
        EXPECT_EQ(scene.fCamera.GetBodyFlagCode(), c.code) << std::hex << c.flags;
    }

    // The step holds two values in one word: true selects the upper byte, 0x12, and false the
    // lower, 0x34.
    status.SetStep(0x1234);
    EXPECT_EQ(scene.fCamera.GetCameraBodyValue(true), 0x12);
    EXPECT_EQ(scene.fCamera.GetCameraBodyValue(false), 0x34);
    scene.TakeWrites();
    // Each call replaces one byte and takes the other from the status, which stays 0x1234 because
    // the test driver only notes the step. The first sends 0x56 with 0x34. The second keeps 0x12,
    // and as 300 does not fit a byte it sends 0 rather than the low bits 0x2C.
    scene.fCamera.SetCameraBodyValue(0x56, true);
    scene.fCamera.SetCameraBodyValue(300, false);
    EXPECT_EQ(scene.TakeWrites(), "T5634 T1200");
}

TEST_P(CameraSettingsOnBack, ApertureGoesToTheLiveVideoWhileItRuns)
{
    sSettingsScene scene(GetParam());
    scene.fCamera.SetCameraAperture(Rational(56, 10));
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), Rational(56, 10));
    EXPECT_EQ(scene.TakeWrites(), "A56/10");

    auto video = std::make_unique<CRunningVideo>();
    // Kept to look at the video's aperture after ownership has moved to the camera; it is valid
    // until the live video is reset below.
    CRunningVideo* running = video.get();
    scene.fCamera.SetLiveVideo(std::move(video));
    scene.fCamera.SetCameraAperture(Rational(8, 1));
    EXPECT_EQ(running->fAperture, Rational(8, 1));
    // An empty log shows that the aperture went to the video instead of the body, not to both.
    EXPECT_EQ(scene.TakeWrites(), "");
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), Rational(8, 1));
    scene.fCamera.SetLiveVideo(nullptr);
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), Rational(56, 10)) << "the controller's own aperture stayed";
}

TEST_P(CameraSettingsOnBack, BodyStatusRecordAndCapabilityBits)
{
    // A body the back cannot read: nothing, unless the service key asks for the default record.
    for (const bool keyword : {false, true}) {
        sSettingsScene scene(GetParam());
        // The stream is a temporary, closed at the end of this statement, so the line is on disk
        // before the status is read.
        if (keyword)
            std::ofstream(scene.fDebug.fFolder.Path() + "/Calibration.txt", std::ios::binary) << "ISDPIQVDQCCCUUBVBF\n";
        sBodyStatusRecord record;
        // Set beforehand so that the default record can be seen to overwrite it with false.
        record.fFlag30 = true;
        EXPECT_EQ(scene.fCamera.ReadBodyStatus(record), keyword);
        EXPECT_EQ(record.fValid, keyword);
        if (keyword) {
            EXPECT_EQ(record.fWords[0], 0u);
            EXPECT_EQ(record.fWords[1], 0u);
            // The default range words are packed like Rational: 1/8 here and 50/1 in the next
            // word.
            EXPECT_EQ(record.fWords[2], 0x00010008u);
            EXPECT_EQ(record.fWords[3], 0x00320001u);
            EXPECT_FALSE(record.fFlag30);
            EXPECT_FALSE(record.fNoExternalRelease);
            EXPECT_FALSE(record.fHostSettings);
        }
        EXPECT_EQ(scene.fCamera.GetBodyCapabilityBits(), 0u);
    }

    // A body that is there: its first four words and what its flag word (word 11) says.
    const struct {
        uint32_t flagWord;
        bool flag30;
        bool noExternalRelease;
        uint32_t capabilityBits;     // bits 0 and 3 kept, 1 and 2 exchanged
    } cases[] = {
        {0x00000000, false, true, 0x0},
        {0x40000400, true, false, 0x0},
        {0x00001000, false, false, 0x0},
        {0x0000000B, false, true, 0xD},
        {0x00000004, false, true, 0x2},
        {0x000000F2, false, true, 0x4},
    };
    for (const auto& c : cases) {
        sSettingsScene scene(GetParam());
        scene.BodyStatus().SetType(128);
        // Without this the back counts as having no readable body, and the call would answer as in
        // the first half of the test.
        scene.fAccess->SetBodyPresent();
        scene.fAccess->Body().fAperture = Rational(8, 1);
        scene.fAccess->Body().fShutter = Rational(1, 60);
        scene.fAccess->Body().fApertureRange[0] = Rational(28, 10);
        scene.fAccess->Body().fApertureRange[1] = Rational(32, 1);
        // The flag word under test is kept in this member, whatever its name suggests.
        scene.fAccess->Body().fFocusModeMask = c.flagWord;
        sBodyStatusRecord record;
        ASSERT_TRUE(scene.fCamera.ReadBodyStatus(record)) << std::hex << c.flagWord;
        // The status poll before the copy refreshes aperture and shutter from the back.
        EXPECT_EQ(record.fWords[0], scene.fAccess->Body().fAperture);
        EXPECT_EQ(record.fWords[1], scene.fAccess->Body().fShutter);
        // The range is compared with the constants set above, as the poll leaves it alone, unlike
        // the aperture and shutter.
        EXPECT_EQ(record.fWords[2], Rational(28, 10));
        EXPECT_EQ(record.fWords[3], Rational(32, 1));
        EXPECT_EQ(record.fFlag30, c.flag30) << std::hex << c.flagWord;
        EXPECT_EQ(record.fNoExternalRelease, c.noExternalRelease) << std::hex << c.flagWord;
        EXPECT_FALSE(record.fHostSettings);
        EXPECT_EQ(scene.fCamera.GetBodyCapabilityBits(), c.capabilityBits) << std::hex << c.flagWord;
    }
}

namespace {

// One scripted session of the controller with a first-generation back: identify, initialise,
// ISO, body type, aperture and shutter, disconnect. The back's command log.
std::string ScriptedSession()
{
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    sSimBackConfig config;
    config.fFirmwareRevision = 250;
    config.fBackSerial = 4711;
    config.fProductCode = 7;
    CSimFixture sim(config);
    CHWInterfaceSCSITaskMac hw;
    CSettingsCamera camera;
    auto* driver = InstallDriver<CSettingsDriver<CQuellmarinHW>>(camera, hw);
    CSimBodyTable table(sim.Back());
    table.AddFamily(Record("Quellmarin", "Ostra1D", 0, 2));
    table.AddBody(Record("Quellmarin", "Ostra2", 0, 12));
    table.Register();
    sim.Clock().Advance(1000);
    // Here the driver identifies the simulated back itself, where the scenes use Attach, so the
    // identification commands are part of the log. It must come before the initialisation and the
    // loading of the table.
    EXPECT_TRUE(driver->CheckDevice(false));
    EXPECT_TRUE(camera.InitHW(0));
    driver->LoadBodyTable(table.FamilyCount(), table.BodyCount());
    camera.SetISO(200.0);
    camera.SetCameraBody(128, Rational(8, 1), Rational(1, 60), 200.0);
    camera.SetCameraAperture(Rational(11, 1));
    camera.SetCameraExposure(Rational(1, 125));
    // Disconnecting before the log is read puts its commands into the compared text as well.
    camera.Disconnect();
    return sim.Log().Text();
}

}  // namespace

TEST(CameraSettings, ScriptedSessionCommandsAreTheSameOnEveryRun)
{
    // Each run builds its own back, driver and virtual clock, so nothing carries over from the
    // first. The check for an empty text matters because two empty logs would compare equal.
    const std::string first = ScriptedSession();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(ScriptedSession(), first);
}

// Runs every TEST_P above once on each generation. With the prefix left empty, the test names
// start directly with the suite's name.
INSTANTIATE_TEST_SUITE_P(, CameraSettingsOnBack,
                         ::testing::Values(eSimGeneration::kFirstGeneration, eSimGeneration::kX1006), GenerationName);
