// The first-generation driver and the camera body behind its back: synchronisation item by item,
// the body's events, the display set-up and the body settings, against the simulated body.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraBodyStatus.h"
#include "UHWInterface.h"
#include "UModePagesBody.h"
#include "UQuellmarinHW.h"
#include "USimBody.h"
#include "USimBodyTable.h"
#include "USimPagesAux.h"
#include "USimPagesCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace {

class CSettingsCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

class CBodyDriver : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    void SetBodySettingsChanged(bool changed) { fBodySettingsChanged = changed ? 1 : 0; }
    void SetPending(int32_t index) { fPendingBody[index] = 1; }
    bool AnyPending() const
    {
        for (uint8_t flag : fPendingBody)
            if (flag)
                return true;
        return false;
    }
    bool BodySettingsChanged() const { return fBodySettingsChanged != 0; }
    void SetBackNotInitialised(bool flag) { fBackNotInitialised = flag ? 1 : 0; }
    bool Pending(int32_t index) const { return fPendingBody[index] != 0; }
    sBackBodySettings& Body() { return fBody; }
    CCameraBodyStatus& Record() { return fBodyStatus; }
    sPollRecord& Poll() { return fPollRecord; }

    // An identified first-generation back of firmware revision `revision` on connection mode 1.
    void Attach(uint32_t revision)
    {
        fConnectionMode = 1;
        fDeviceType = 1;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = 8;
        fBackNotInitialised = 0;
        fRemotePolling = 1;
    }
    // The body as a read of its settings left it: type 143 with a version and house code that
    // take settings through the back, and the ranges of the simulated body.
    void KnowBody(const sSimCameraBody& body, uint32_t version = 0x30000, uint32_t houseCode = 120)
    {
        fBodyStatus.SetType(CCameraBodyStatus::kWritableBody);
        fBody.fBv = version;
        fBody.fHouseCode = houseCode;
        fBody.fCCap = body.fCameraCapabilities;
        fBody.fLvCap = body.fLiveVideoCapabilities;
        fBody.fApertureRange[0] = body.fSmallestAperture;
        fBody.fApertureRange[1] = body.fLargestAperture;
        fBody.fShutterRange[0] = body.fShortestShutter;
        fBody.fShutterRange[1] = body.fLongestShutter;
        fBodyPresent = 1;
    }
};

constexpr uint32_t Rational(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

// A driver on a simulated back of a revision that has every body feature, with its body.
struct sBodyScene {
    explicit sBodyScene(uint32_t revision = 260)
    {
        std::string key = "SynchCamera";
        fDebug.fManager.SetKey(key, false, 1);
        fDriver = InstallDriver<CBodyDriver>(fCamera, fHw);
        fDriver->Attach(revision);
        Back().SetFirmwareRevision(uint16_t(revision));
        fSim.Clock().Advance(1000);
    }
    CSimBack& Back() { return fSim.Back(); }
    CSimBody& Body() { return fSim.Back().Body(); }
    bool Sync(int32_t item, int32_t* status = nullptr)
    {
        int32_t scratch = 0;
        return fDriver->SynchronizeWithCamera(status ? status : &scratch, item);
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CBodyDriver* fDriver = nullptr;
};

sSimBodyRecord TableRecord(const char* make, const char* model, uint32_t flags = 0)
{
    sSimBodyRecord record;
    record.fMake = make;
    record.fModel = model;
    record.fFlags = flags;
    return record;
}

// A fresh back with its camera-body table and a body of the maker's system on it, as a reset
// leaves the driver.
struct sFreshScene : sBodyScene {
    explicit sFreshScene(uint32_t cCap = 0x80006602) : fTable(Back())
    {
        fTable.AddFamily(TableRecord("Mamiya", "RZ67"));
        fTable.AddFamily(TableRecord("Quellmarin", "Ostra2"));
        fTable.AddBody(TableRecord("Mamiya", "RZ67"));
        fTable.AddBody(TableRecord("Quellmarin", "Ostra2"));
        fTable.AddBody(TableRecord("Quellmarin", "Ostra Series"));
        fTable.Register();
        sSimCameraBody body = Body().Settings();
        body.fIdentification1 = uint32_t(fTable.FamilyCount());
        body.fIdentification2 = uint32_t(fTable.BodyCount());
        body.fFamilyIndex = 1;
        body.fBodyIndex = 2;
        body.fCameraCapabilities = cCap;
        body.fExposureMode = 2;
        body.fCameraStep = 3;
        Body().SetSettings(body);
        Body().SetVersion(0x30000, 120);
        EXPECT_EQ(fDriver->ResetCameraState(), 0);
        fDriver->SetBackNotInitialised(true);
        fDriver->Poll().fSettingsChanged = 0;
    }
    CSimBodyTable fTable;
};

// The body as it was, apart from what a write does to the record of writes.
sSimCameraBody WithoutWriteRecord(sSimCameraBody body)
{
    body.fWrites = 0;
    body.fLastMask = 0;
    return body;
}

}  // namespace

// Without a device no body supports the synchronisation: every item but "NoCamera" clears
// body-settings-changed and answers false; "NoCamera" forgets the body.
TEST(QuellmarinHWBody, WithoutADeviceOnlyNoCameraIsDone)
{
    CInstalledDebugManager<> debug;
    std::string key = "SynchCamera";
    debug.fManager.SetKey(key, false, 1);
    CSettingsCamera camera;
    CCameraHW base(&camera);
    CBodyDriver driver(base);
    driver.GetCameraBodyStatus(true)->SetType(120);
    driver.GetCameraBodyStatus(true)->SetFocusMode(2);

    for (int32_t item : {0, 1, 3, 8, 12}) {
        driver.SetBodySettingsChanged(true);
        int32_t status = 7;
        TakeLogEntries();
        EXPECT_FALSE(driver.SynchronizeWithCamera(&status, item)) << item;
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(driver.BodySettingsChanged());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "SynchronizeWithCamera() Done=F ")) << item;
    }
    EXPECT_EQ(driver.GetCameraBodyType(), 120) << "the body is kept";

    // NoCamera: done when no body settings were waiting; shutter and aperture 0 handed to the
    // camera, the record reset, every pending flag cleared.
    driver.SetPending(CQuellmarinHW::kPendShutter);
    driver.SetPending(CQuellmarinHW::kPendStep);
    int32_t status = 7;
    TakeLogEntries();
    EXPECT_TRUE(driver.SynchronizeWithCamera(&status, 9));
    auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "SynchronizeWithCamera() Done=T NoCamera T"));
    EXPECT_TRUE(LogHas(entries, "SetCameraShutterValue(0/0 SynchronizeWithCamera)"));
    EXPECT_TRUE(LogHas(entries, "SetCameraApertureValue(0/0 SynchronizeWithCamera)"));
    EXPECT_FALSE(driver.AnyPending());
    EXPECT_EQ(driver.GetCameraBodyStatus(true)->fFocusMode, CCameraBodyStatus::kUnknown);
    EXPECT_EQ(driver.GetCameraBodyType(), CCameraBodyStatus::kWritableBody);

    driver.SetBodySettingsChanged(true);
    TakeLogEntries();
    EXPECT_FALSE(driver.SynchronizeWithCamera(&status, 9));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "SynchronizeWithCamera() Done=F NoCamera F"));
    EXPECT_FALSE(driver.BodySettingsChanged());
}

// Losing an initialised back forgets its body through the same item.
TEST(QuellmarinHWBody, LosingAnInitialisedBackForgetsTheBody)
{
    CInstalledDebugManager<> debug;
    std::string key = "SynchCamera";
    debug.fManager.SetKey(key, false, 1);
    CHWInterfaceVirtual hw;
    for (bool initialised : {false, true}) {
        CCameraHW base;
        CBodyDriver driver(base);
        driver.SetInterface(&hw);
        driver.SetIdentified(true);
        driver.SetBackNotInitialised(!initialised);
        TakeLogEntries();
        driver.SetInterface(nullptr);
        EXPECT_FALSE(driver.IsOpen());
        EXPECT_EQ(LogHas(TakeLogEntries(), "NoCamera"), initialised);
    }
}

// A setting the host changed goes to the body in the field of its command mask, and nothing else
// of the body changes.
TEST(QuellmarinHWBody, HostWritesChangeOnlyTheirMaskedField)
{
    struct sCase {
        const char* fName;
        int32_t fItem;
        uint32_t fMask;
        int32_t fPending;
        std::function<void(CBodyDriver&)> fSetOnHost;
        std::function<void(sSimCameraBody&)> fExpected;
    } const cases[] = {
        {"aperture", 0, 0x8000, CQuellmarinHW::kPendAperture,
         [](CBodyDriver& d) { d.Body().fAperture = Rational(56, 10); },
         [](sSimCameraBody& b) { b.fAperture = Rational(56, 10); }},
        {"shutter", 1, 0x4000, CQuellmarinHW::kPendShutter,
         [](CBodyDriver& d) { d.Body().fShutter = Rational(1, 60); },
         [](sSimCameraBody& b) { b.fShutter = Rational(1, 60); }},
        {"exposure mode", 2, 0x2000, CQuellmarinHW::kPendExposureMode,
         [](CBodyDriver& d) { d.Record().SetExposureMode(3); }, [](sSimCameraBody& b) { b.fExposureMode = 3; }},
        {"light-meter mode", 5, 0x20000, CQuellmarinHW::kPendLightmeter,
         [](CBodyDriver& d) { d.Record().SetLightmeterMode(2); }, [](sSimCameraBody& b) { b.fLightMeterMode = 2; }},
        {"EV", 6, 0x40000, CQuellmarinHW::kPendEvAdjust, [](CBodyDriver& d) { d.Record().SetEvAdjust(-1.5); },
         [](sSimCameraBody& b) { b.fExposureCompensation = uint16_t(-18); }},
        {"focus", 7, 0x80000, CQuellmarinHW::kPendFocusMode, [](CBodyDriver& d) { d.Record().SetFocusMode(4); },
         [](sSimCameraBody& b) { b.fAutofocusMode = 4; }},
        {"step", 10, 0x200000, CQuellmarinHW::kPendStep, [](CBodyDriver& d) { d.Record().SetStep(5); },
         [](sSimCameraBody& b) { b.fCameraStep = 5; }},
        {"mirror", 11, 0x100000, CQuellmarinHW::kPendMirror, [](CBodyDriver& d) { d.Record().SetMirroPosition(2); },
         [](sSimCameraBody& b) { b.fMirrorPosition = 2; }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sBodyScene scene;
        const sSimCameraBody before = scene.Body().Settings();
        scene.fDriver->KnowBody(before);
        scene.fDriver->SetPending(c.fPending);
        c.fSetOnHost(*scene.fDriver);
        TakeLogEntries();
        int32_t status = -9;
        EXPECT_TRUE(scene.Sync(c.fItem, &status));
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(scene.fDriver->Pending(c.fPending));
        const sSimCameraBody after = scene.Body().Settings();
        EXPECT_EQ(after.fLastMask, c.fMask);
        EXPECT_EQ(after.fWrites, before.fWrites + 1);
        sSimCameraBody expected = before;
        c.fExpected(expected);
        EXPECT_TRUE(WithoutWriteRecord(after) == WithoutWriteRecord(expected));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "SynchronizeWithCamera() Done=T ")) << c.fName;
    }
}

// The ISO goes into the capture page, white balance writes nothing, and a write waits while the
// body has changes of its own to be read first.
TEST(QuellmarinHWBody, IsoWhiteBalanceAndWaitingChanges)
{
    sBodyScene scene;
    const sSimCameraBody before = scene.Body().Settings();
    scene.fDriver->KnowBody(before);
    const uint32_t captureWrites = SimCaptureSettings(scene.Back()).fWrites;
    EXPECT_TRUE(scene.Sync(3));
    EXPECT_EQ(SimCaptureSettings(scene.Back()).fWrites, captureWrites + 1);
    EXPECT_EQ(double(SimCaptureSettings(scene.Back()).fIso), std::round(scene.fCamera.GetISO()));

    EXPECT_TRUE(scene.Sync(4));
    EXPECT_EQ(scene.Body().Settings().fWrites, before.fWrites);

    scene.fDriver->SetBodySettingsChanged(true);
    scene.fDriver->Body().fAperture = Rational(11, 1);
    EXPECT_FALSE(scene.Sync(0)) << "the body's own change is read before the host writes";
}

// After a reset "All" asks the body for everything and pulls every setting into the body status
// record and the controller.
TEST(QuellmarinHWBody, AllPullsEverySetting)
{
    sBodyScene scene;
    sSimCameraBody body = scene.Body().Settings();
    body.fAperture = Rational(11, 1);
    body.fShutter = Rational(1, 250);
    body.fExposureMode = 2;
    body.fLightMeterMode = 3;
    body.fExposureCompensation = 6;   // +0.5 EV
    body.fAutofocusMode = 2;
    body.fBodyValue = 0x05;
    body.fMirrorPosition = 1;
    body.fCameraStep = 4;
    scene.Body().SetSettings(body);
    scene.fDriver->KnowBody(body);
    scene.fDriver->Record().Reset();
    TakeLogEntries();

    int32_t status = -9;
    EXPECT_TRUE(scene.Sync(12, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(scene.Body().Settings().fLastMask, 0x1000u);
    const CCameraBodyStatus& record = *scene.fDriver->GetCameraBodyStatus(true);
    EXPECT_EQ(record.fExposureMode, 2);
    EXPECT_EQ(record.fLightmeterMode, 3);
    EXPECT_DOUBLE_EQ(record.fEvAdjust, 0.5);
    EXPECT_EQ(record.fFocusMode, 2);
    EXPECT_EQ(record.fLightmeterModeRange, 0x85);
    EXPECT_EQ(record.fMirrorPosition, 1);
    EXPECT_EQ(record.fStep, 4);
    EXPECT_EQ(scene.fDriver->Body().fAperture, Rational(11, 1));
    EXPECT_EQ(scene.fDriver->Body().fShutter, Rational(1, 250));
    EXPECT_EQ(scene.fDriver->Body().fFocusModeMask, 0x7u | 1u << 2);
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), Rational(11, 1));
    EXPECT_EQ(scene.fCamera.GetCameraExposure(), Rational(1, 250));
    for (int32_t flag = 0; flag < CQuellmarinHW::kPendCount; ++flag)
        EXPECT_FALSE(scene.fDriver->Pending(flag)) << flag;
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "SynchronizeWithCamera() Done=T All T"));
    EXPECT_TRUE(LogHas(entries, "SetCameraApertureValue(11/1 SynchronizeWithCamera)"));
    EXPECT_TRUE(LogHas(entries, "SetCameraShutterValue(1/250 SynchronizeWithCamera)"));
    EXPECT_TRUE(LogHas(entries, "SetISOValue(100 SynchronizeWithCamera)"));
}

// Without the later body features "All" reads only the settings every body has.
TEST(QuellmarinHWBody, AllOnAnEarlierFirmwareReadsTheBasicSettings)
{
    sBodyScene scene(236);   // body settings, not the light meter, EV and focus, nor the step
    sSimCameraBody body = scene.Body().Settings();
    body.fExposureMode = 2;
    body.fLightMeterMode = 3;
    body.fCameraStep = 4;
    scene.Body().SetSettings(body);
    scene.fDriver->KnowBody(body);
    scene.fDriver->Record().Reset();
    EXPECT_TRUE(scene.Sync(12));
    const CCameraBodyStatus& record = *scene.fDriver->GetCameraBodyStatus(true);
    EXPECT_EQ(record.fExposureMode, 2);
    EXPECT_EQ(record.fLightmeterMode, CCameraBodyStatus::kUnknown);
    EXPECT_EQ(record.fStep, 0);
}

// A change on the body raises its event bits; the event word marks the pending settings, and
// "Camera" reads only those.
TEST(QuellmarinHWBody, BodyEventsMarkWhatCameraReads)
{
    sBodyScene scene;
    sSimCameraBody body = scene.Body().Settings();
    scene.fDriver->KnowBody(body);
    ASSERT_TRUE(scene.fDriver->EnableBodyEvents());
    EXPECT_TRUE(scene.Body().Settings().fEventsEnabled);

    // The shutter changes on the body without an event: it is not read.
    body = scene.Body().Settings();
    body.fShutter = Rational(1, 30);
    scene.Body().SetSettings(body);
    scene.Body().ChangeOnBody(eSimBodySetting::kAperture, Rational(16, 1));
    scene.Body().ChangeOnBody(eSimBodySetting::kMirrorPosition, 1);
    EXPECT_EQ(scene.Body().Settings().fEvents, 0x204u);

    scene.fDriver->SetBodySettingsChanged(true);   // as the status bit of a body event does
    TakeLogEntries();
    EXPECT_TRUE(scene.Sync(8));
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "UpdateOstraCameraEvents() 0x00000204"));
    EXPECT_TRUE(LogHas(entries, "SynchronizeWithCamera() Done=T Camera T"));
    EXPECT_EQ(scene.fDriver->Body().fAperture, Rational(16, 1));
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), Rational(16, 1));
    EXPECT_EQ(scene.fDriver->GetCameraBodyStatus(true)->fMirrorPosition, 1);
    EXPECT_NE(scene.fDriver->Body().fShutter, Rational(1, 30));
    EXPECT_FALSE(LogHas(entries, "SetCameraShutterValue("));
    EXPECT_FALSE(scene.fDriver->BodySettingsChanged());

    // The next write acknowledges the events read.
    EXPECT_TRUE(scene.Sync(11));
    EXPECT_EQ(scene.Body().Settings().fEvents, 0u);
}

// Which event bits mark the body settings as changed: all but white balance and the light-meter
// range.
TEST(QuellmarinHWBody, EventsThatMarkTheSettingsChanged)
{
    struct sCase {
        eSimBodySetting fSetting;
        bool fChanged;
    } const cases[] = {
        {eSimBodySetting::kExposureMode, true}, {eSimBodySetting::kIso, true},
        {eSimBodySetting::kWhiteBalance, false}, {eSimBodySetting::kAutofocusMode, true},
        {eSimBodySetting::kLightMeterRange, false}, {eSimBodySetting::kCameraStep, true},
    };
    for (const sCase& c : cases) {
        sBodyScene scene;
        scene.fDriver->KnowBody(scene.Body().Settings());
        ASSERT_TRUE(scene.fDriver->EnableBodyEvents());
        scene.Body().ChangeOnBody(c.fSetting, 2);
        CModePageCameraBody2 page(false);
        ASSERT_EQ(page.ReadPage(&scene.fHw, 0), 0);
        scene.fDriver->UpdateOstraCameraEvents(page);
        EXPECT_EQ(scene.fDriver->BodySettingsChanged(), c.fChanged) << int(c.fSetting);
        EXPECT_TRUE(scene.fDriver->Pending(int32_t(c.fSetting))) << int(c.fSetting);
    }
}

// A body that does not take settings through the back is left alone by every item.
TEST(QuellmarinHWBody, ABodyThatDoesNotQualifyIsLeftAlone)
{
    struct sCase {
        uint32_t fRevision;
        uint32_t fVersion;
        uint32_t fHouseCode;
    } const cases[] = {
        {211, 0x30000, 120},   // the back cannot relay body settings
        {260, 0x70000, 120},   // a body version outside the ones that can
        {260, 0xFFFF, 144},
    };
    for (const sCase& c : cases) {
        sBodyScene scene(c.fRevision);
        const sSimCameraBody before = scene.Body().Settings();
        scene.fDriver->KnowBody(before, c.fVersion, c.fHouseCode);
        scene.fDriver->SetBodySettingsChanged(true);
        EXPECT_FALSE(scene.Sync(12));
        EXPECT_FALSE(scene.fDriver->BodySettingsChanged());
        EXPECT_EQ(scene.Body().Settings().fWrites, before.fWrites) << c.fRevision;
    }
}

// A body that stops answering leaves the records as they were and the items not done.
TEST(QuellmarinHWBody, ABodyThatStopsAnsweringChangesNothing)
{
    sBodyScene scene;
    scene.fDriver->KnowBody(scene.Body().Settings());
    ASSERT_TRUE(scene.Sync(12));
    const sBackBodySettings body = scene.fDriver->Body();
    const CCameraBodyStatus record = *scene.fDriver->GetCameraBodyStatus(true);
    const uint32_t aperture = scene.fCamera.GetCameraAperture();

    scene.Body().StopAnswering();
    scene.Body().ChangeOnBody(eSimBodySetting::kAperture, Rational(22, 1));
    for (int32_t item : {0, 8, 12}) {
        scene.fDriver->SetBodySettingsChanged(item == 8);
        int32_t status = 0;
        TakeLogEntries();
        EXPECT_FALSE(scene.Sync(item, &status)) << item;
        EXPECT_NE(status, 0) << item;
        EXPECT_TRUE(LogHas(TakeLogEntries(), "-2 F")) << item;
    }
    EXPECT_EQ(std::memcmp(&scene.fDriver->Body(), &body, sizeof(body)), 0);
    EXPECT_EQ(scene.fDriver->GetCameraBodyStatus(true)->fExposureMode, record.fExposureMode);
    EXPECT_EQ(scene.fDriver->GetCameraBodyStatus(true)->fFocusMode, record.fFocusMode);
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), aperture);
}

// The body's time-out and events, and what the capabilities say of the body.
TEST(QuellmarinHWBody, TimeoutEventsAndCapabilities)
{
    sBodyScene scene;
    sSimCameraBody body = scene.Body().Settings();
    body.fLiveVideoCapabilities = 0x9;
    body.fCameraCapabilities = 0x80006606;
    scene.Body().SetSettings(body);
    scene.fDriver->KnowBody(body);
    EXPECT_TRUE(scene.fDriver->HasBodyCapability());
    EXPECT_TRUE(scene.fDriver->IsBodyOptionA());
    EXPECT_TRUE(scene.fDriver->IsBodyOptionB());
    EXPECT_FALSE(scene.fDriver->WriteBodyTimeout(0));
    EXPECT_TRUE(scene.fDriver->WriteBodyTimeout(4));
    EXPECT_EQ(scene.Body().Settings().fTimeout, 100u);
    EXPECT_EQ(scene.Body().Settings().fLastMask, 0x80u);
    EXPECT_TRUE(scene.fDriver->EnableBodyEvents());
    EXPECT_EQ(scene.Body().Settings().fLastMask, 0x10000u);

    // The black-box body has none of it; a back before body events cannot switch them on.
    scene.fDriver->Record().SetType(CCameraBodyStatus::kBlackBoxBody);
    EXPECT_FALSE(scene.fDriver->HasBodyCapability());
    EXPECT_FALSE(scene.fDriver->IsBodyOptionA());
    EXPECT_FALSE(scene.fDriver->WriteBodyTimeout(4));
    sBodyScene early(233);
    early.fDriver->KnowBody(body);
    EXPECT_FALSE(early.fDriver->EnableBodyEvents());
}

// The body settings block is copied for a usable body only.
TEST(QuellmarinHWBody, CopyCameraBodyStatus)
{
    sBodyScene scene;
    scene.fDriver->KnowBody(scene.Body().Settings());
    sBackBodySettings copy;
    EXPECT_TRUE(scene.fDriver->CopyCameraBodyStatus(&copy));
    EXPECT_EQ(std::memcmp(&copy, &scene.fDriver->Body(), sizeof(copy)), 0);
    scene.fDriver->Record().SetType(CCameraBodyStatus::kBlackBoxBody);
    EXPECT_FALSE(scene.fDriver->CopyCameraBodyStatus(&copy));
    scene.fDriver->Record().SetType(CCameraBodyStatus::kWritableBody);
    scene.fDriver->SetIdentified(false);
    EXPECT_FALSE(scene.fDriver->CopyCameraBodyStatus(&copy));
}

// On a fresh back the display set-up finds the body, hands the controller aperture and shutter as
// the body's capabilities and the host's option say, and ends by pulling every setting from the
// body.
TEST(QuellmarinHWBody, DisplaySetupOnAFreshBack)
{
    struct sCase {
        const char* fName;
        uint32_t fCCap;
        bool fHostOption;
        const char* fPushedAperture;   // what the set-up handed the controller; none: nothing
        const char* fPushedShutter;
    } const cases[] = {
        // The body reports both: the body's go to the controller.
        {"body reports", 0x80006602, false, "SetCameraApertureValue(8/1 ReadDisplaySetup)",
         "SetCameraShutterValue(1/125 ReadDisplaySetup)"},
        {"body reports, host option", 0x80006602, true, "SetCameraApertureValue(8/1 ReadDisplaySetup)",
         "SetCameraShutterValue(1/125 ReadDisplaySetup)"},
        // The shutter follows the back's exposure time (1 s), the aperture is the host's.
        {"shutter follows the back", 0x80001202, false, "SetCameraApertureValue(56/10 ReadDisplaySetup)",
         "SetCameraShutterValue(1/1 ReadDisplaySetup)"},
        // Neither is reported: the host's stay, nothing is handed over.
        {"host sets both", 0x80000602, true, nullptr, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sFreshScene scene(c.fCCap);
        scene.fDriver->SetHostExposureOption(c.fHostOption);
        scene.fCamera.SetCameraApertureValue(Rational(56, 10), "test");
        scene.fCamera.SetCameraShutterValue(Rational(1, 60), "test");
        TakeLogEntries();

        EXPECT_EQ(scene.fDriver->ReadDisplaySetup(), 0);
        const auto entries = TakeLogEntries();
        EXPECT_EQ(scene.fDriver->GetCameraBodyType(), CCameraBodyStatus::kWritableBody);
        EXPECT_EQ(scene.fCamera.GetBodyType(), CCameraBodyStatus::kWritableBody);
        EXPECT_TRUE(scene.fDriver->IsBodyPresent());
        if (c.fPushedAperture) {
            EXPECT_TRUE(LogHas(entries, c.fPushedAperture));
            EXPECT_TRUE(LogHas(entries, c.fPushedShutter));
        } else {
            for (const std::string& entry : entries)
                EXPECT_FALSE(entry.find("Camera") != std::string::npos &&
                             entry.find("Value(") != std::string::npos &&
                             entry.find("ReadDisplaySetup)") != std::string::npos &&
                             entry.find("TypeValue") == std::string::npos)
                    << entry;
        }
        EXPECT_TRUE(LogHas(entries, "ReadCameraSettings() Body=143 "));
        EXPECT_TRUE(LogHas(entries, "Bv=0x30000 House=120"));
        EXPECT_TRUE(LogHas(entries, "ReadDisplaySetup() back initialized Iso="));
        EXPECT_TRUE(LogHas(entries, "Capabilities cCap=0x"));
        EXPECT_TRUE(LogHas(entries, "SynchronizeWithCamera() Done=T All T"));
        // "All" pulled the body's own settings last.
        EXPECT_EQ(scene.fCamera.GetCameraAperture(), Rational(8, 1));
        EXPECT_EQ(scene.fCamera.GetCameraExposure(), Rational(1, 125));
        EXPECT_EQ(scene.fDriver->GetCameraBodyStatus(true)->fExposureMode, 2);
        EXPECT_EQ(scene.fDriver->GetCameraBodyStatus(true)->fStep, 3);
        EXPECT_EQ(scene.fDriver->Poll().fSettingsChanged, 1);

        // Initialised now: the next set-up logs no initialisation and pulls nothing again.
        EXPECT_EQ(scene.fDriver->ReadDisplaySetup(), 0);
        const auto again = TakeLogEntries();
        EXPECT_FALSE(LogHas(again, "back initialized"));
        EXPECT_FALSE(LogHas(again, "All T"));
    }
}

// Reading the body settings selects the driver's body on the back, asks for its ranges and
// clamps aperture and shutter into them; the host's values go to a body that takes them.
TEST(QuellmarinHWBody, BodySettingsSelectAndClamp)
{
    sFreshScene scene(0x80000602);   // host aperture and shutter, nothing reported
    scene.fDriver->SetBackNotInitialised(false);
    ASSERT_EQ(scene.fDriver->ReadCameraSettings(), 0);
    ASSERT_EQ(scene.fDriver->GetCameraBodyType(), CCameraBodyStatus::kWritableBody);

    // Another body of the table: selected by its record, mask 1, then its ranges.
    scene.fDriver->SetBodyTypeCode(128);
    scene.fDriver->SetHostExposureOption(true);
    scene.fDriver->Body().fAperture = Rational(45, 1);
    scene.fDriver->Body().fShutter = Rational(1, 8000);
    EXPECT_EQ(scene.fDriver->ReadBodySettings(true, false), 0);
    const sSimCameraBody body = scene.Body().Settings();
    EXPECT_EQ(body.fBodyIndex, 1u);
    EXPECT_TRUE(scene.fDriver->IsBodyPresent());
    EXPECT_EQ(scene.fDriver->Body().fAperture, body.fLargestAperture);
    EXPECT_EQ(scene.fDriver->Body().fShutter, body.fShortestShutter);
    // Sent as requested aperture and shutter.
    EXPECT_EQ(body.fLastMask, 0x6u);
    EXPECT_EQ(body.fAperture, body.fLargestAperture);
    EXPECT_EQ(body.fShutter, body.fShortestShutter);

    // The body's special shutter values are kept, not clamped to the shortest time.
    for (uint32_t special : {Rational(1, 0), Rational(3, 0)}) {
        scene.fDriver->Body().fShutter = special;
        EXPECT_EQ(scene.fDriver->ReadBodySettings(true, false), 0);
        EXPECT_EQ(scene.fDriver->Body().fShutter, special);
    }

    // Without the host's option the body is told 0.
    scene.fDriver->SetHostExposureOption(false);
    EXPECT_EQ(scene.fDriver->ReadBodySettings(true, false), 0);
    EXPECT_EQ(scene.Body().Settings().fAperture, 0u);

    // A back not yet initialised is read only when forced.
    const uint32_t writes = scene.Body().Settings().fWrites;
    scene.fDriver->SetBackNotInitialised(true);
    EXPECT_EQ(scene.fDriver->ReadBodySettings(false, false), 0);
    EXPECT_EQ(scene.Body().Settings().fWrites, writes);
}

// A body that stops answering: the body settings and the display set-up report the page failure
// and leave the records as they were.
TEST(QuellmarinHWBody, BodySettingsOfABodyThatStopsAnswering)
{
    sFreshScene scene;
    ASSERT_EQ(scene.fDriver->ReadDisplaySetup(), 0);
    const sBackBodySettings body = scene.fDriver->Body();
    const uint32_t aperture = scene.fCamera.GetCameraAperture();
    scene.Body().StopAnswering();
    EXPECT_EQ(scene.fDriver->ReadBodySettings(true, false), -2);
    EXPECT_TRUE(scene.fDriver->IsBodyPresent());
    EXPECT_EQ(scene.fDriver->ReadDisplaySetup(), -2);
    EXPECT_EQ(std::memcmp(&scene.fDriver->Body(), &body, sizeof(body)), 0);
    EXPECT_EQ(scene.fCamera.GetCameraAperture(), aperture);
    EXPECT_EQ(scene.fDriver->GetCameraBodyType(), CCameraBodyStatus::kWritableBody);
}

// After a reboot the body is reconnected: the tether again without confirmation, and the same
// body type through the table.
TEST(QuellmarinHWBody, ReconnectCameraBody)
{
    sFreshScene scene;
    ASSERT_EQ(scene.fDriver->ReadDisplaySetup(), 0);
    scene.fDriver->Poll().fTetherMode = 2;
    scene.fDriver->ReconnectCameraBody();
    EXPECT_TRUE(scene.Back().Tether().fReceived);
    EXPECT_EQ(scene.Back().Tether().fCode, 2);
    EXPECT_EQ(scene.Back().Tether().fFlag, 0);
    EXPECT_EQ(scene.fDriver->GetCameraBodyType(), CCameraBodyStatus::kWritableBody);
}
