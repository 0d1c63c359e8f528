// The first-generation driver's picture taking against a simulated back on the virtual clock: the
// capture page TakePicture writes for each capture type, the release, PictureReady's percent and
// answer as the back exposes, reads out and stores the picture, IsCaptureComplete, and the setters
// of single capture-page fields.
#include "DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UCameraMac.h"
#include "UCameraPreferences.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesCapture.h"
#include "UMutex.h"
#include "UQuellmarinHW.h"
#include "USensorTables.h"
#include "USimPagesAux.h"
#include "USimPagesCapture.h"
#include "USimPictures.h"
#include "USimSlots.h"
#include "USimStatusModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {


class CCaptureDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBody;
    using CQuellmarinHW::fBodyPresent;
    using CQuellmarinHW::fBodyStatus;
    using CQuellmarinHW::fCaptureRecord;
    using CQuellmarinHW::fPartialRead;
    using CQuellmarinHW::fPollRecord;
    using CQuellmarinHW::fSingleFrameLiveVideo;
    using CQuellmarinHW::fSlots;

    // The transfer geometry belongs to the data reading; fixed here for the buffer selection.
    int32_t GetTransferUnit() override { return 2048; }
    int32_t GetTransferUnitCount() override { return 4; }
};

sSimBackConfig Config(uint32_t revision)
{
    sSimBackConfig config;
    config.fSystemStatusPage = false;
    config.fFirmwareRevision = uint16_t(revision);
    return config;
}

struct sCaptureScene {
    explicit sCaptureScene(uint32_t revision = 200, int32_t deviceType = 1) : fSim(Config(revision))
    {
        SetDebugKey(fDebug.fManager, "capturetiming");
        SetDebugKey(fDebug.fManager, "SynchCamera");
        fDriver = InstallDriver<CCaptureDriver>(fCamera, fHw);
        fDriver->Attach(deviceType, revision);
        fSim.Clock().Advance(1000);
        TakeLogEntries();
    }
    CSimBack& Back() { return fSim.Back(); }
    sSimCaptureSettings Settings() { return SimCaptureSettings(Back()); }
    uint32_t Now() { return uint32_t(fSim.Clock().Peek()); }
    void Fault(uint8_t opcode, int32_t page, int32_t count = -1)
    {
        sSimFault fault;
        fault.fOpcode = opcode;
        fault.fPage = page;
        fault.fKind = eSimFaultKind::kCheckCondition;
        fault.fSenseKey = kSimSenseIllegalRequest;
        fault.fAsc = kSimAscInvalidField;
        fault.fCount = count;
        Back().Faults().Add(fault);
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CCaptureDriver* fDriver = nullptr;
};

constexpr uint8_t kModeSense = 0x5A;
constexpr uint8_t kModeSelect = 0x55;
constexpr uint8_t kRelease = 0xE1;

}  // namespace

TEST(QuellmarinHWCapture, TakePictureWritesTheCapturePageByTypeShotsAndInterval)
{
    const struct {
        int32_t fType, fShots, fInterval;
        uint32_t fSlots;
        uint32_t fKind, fParameter, fShotInterval, fMode, fHostValue;
        uint8_t fPartial;
        bool fIso;
    } cases[] = {
        {0, 16, -1, 4, 4, 3, 0, 0, 7, 1, false},        // host type: mode left as it was
        {1, 16, 500, 4, 7, 3, 3000, 1, 0, 0, true},     // (16 + 1 - 4) * 500 / 16 = 406, raised
        {1, 16, 5000, 4, 7, 3, 4062, 1, 0, 0, true},
        {1, 16, 500, 20, 7, 3, 3000, 1, 0, 0, true},    // slots enough: 0, raised
        {2, 1, 0, 4, 1, 0, 0, 0, 0, 1, false},
        {3, 1, 0, 4, 1, 0, 0, 0, 0, 1, false},
        {7, 1, 0, 4, 1, 0, 0, 0, 0, 1, false},
        {8, 1, 0, 4, 1, 0, 0, 0, 0, 1, false},
        {4, 4, 0, 4, 6, 3, 3000, 0x8001, 0, 0, false},
        {6, 6, -1, 4, 8, 3, 0, 2, 0, 1, true},
        {0, 1, 0, 4, 2, 0, 0, 0, 7, 1, false},
        {9, 4, -1, 4, 3, 3, 0, 1, 0, 1, true},
    };
    for (const auto& c : cases) {
        sCaptureScene scene;
        scene.Back().Slots().SetSlotCount(c.fSlots);
        scene.fDriver->SetBackExposure(100);
        const uint32_t start = scene.Now();
        EXPECT_EQ(scene.fDriver->TakePicture(c.fType, 7, 3, c.fShots, c.fInterval, true), 0) << c.fType;
        const sSimCaptureSettings page = scene.Settings();
        const std::string label = std::to_string(c.fType) + " " + std::to_string(c.fShots) + " " +
                                  std::to_string(c.fInterval);
        EXPECT_EQ(page.fShotKind, c.fKind) << label;
        EXPECT_EQ(page.fShotParameter, c.fParameter) << label;
        EXPECT_EQ(page.fShotInterval, c.fShotInterval) << label;
        EXPECT_EQ(page.fCaptureMode, c.fMode) << label;
        EXPECT_EQ(page.fHostValue, c.fHostValue) << label;
        EXPECT_EQ(page.fExposureTime, 125u) << label;
        EXPECT_EQ(page.fCaptureFlags & 0x800u, 0u) << label;
        EXPECT_EQ(scene.fDriver->fPartialRead, c.fPartial) << label;
        if (c.fIso)
            EXPECT_EQ(page.fIso, uint32_t(std::lround(scene.fCamera.GetISO()))) << label;
        else
            EXPECT_EQ(page.fIso, sSimCaptureSettings().fIso) << label;
        EXPECT_EQ(scene.Back().Slots().HostExposures(), 1u) << label;
        // Firmware 110 and above: the picture is expected a second after the start.
        const uint32_t started = scene.fDriver->fCaptureRecord.fLastCaptureStart;
        EXPECT_GE(started, start) << label;
        EXPECT_LE(started, scene.Now()) << label;
        EXPECT_EQ(scene.fDriver->fCaptureRecord.fReadyTime, started + 1000) << label;
        EXPECT_EQ(scene.fDriver->GetDataSource(), 1) << label;
    }
}

TEST(QuellmarinHWCapture, ExposureTimeAndExpectedTimeFollowBodyAndFirmware)
{
    // The black-box body gets the exposure as it is, every other body at least 125 ms.
    for (const int32_t body : {99, 250}) {
        sCaptureScene scene;
        scene.fDriver->fBodyStatus.fBodyType = body;
        scene.fDriver->SetBackExposure(100);
        ASSERT_EQ(scene.fDriver->TakePicture(1, 0, 0, 1, 0, true), 0);
        EXPECT_EQ(scene.Settings().fExposureTime, body == 250 ? 100u : 125u) << body;
    }
    // Before firmware 110 the picture is expected after delay plus exposure; device type 4 and
    // firmware 110 after a second.
    const struct {
        uint32_t fRevision;
        int32_t fDeviceType;
        uint32_t fExpected;
    } cases[] = {{100, 1, 2300}, {109, 1, 2300}, {110, 1, 1000}, {100, 4, 1000}};
    for (const auto& c : cases) {
        sCaptureScene scene(c.fRevision, c.fDeviceType);
        scene.fDriver->fCaptureRecord.fReleaseDelay = 300;
        scene.fDriver->SetBackExposure(2000);
        ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, true), 0) << c.fRevision;
        const uint32_t start = scene.fDriver->fCaptureRecord.fLastCaptureStart;
        EXPECT_EQ(scene.fDriver->fCaptureRecord.fReadyTime - start, c.fExpected) << c.fRevision << " " << c.fDeviceType;
    }
    // Logged under the debug keys.
    sCaptureScene scene;
    ASSERT_EQ(scene.fDriver->TakePicture(1, 0, 0, 1, 0, true), 0);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "TakePicture() host Time="));
    EXPECT_TRUE(LogHas(log, "TakePicture"));
}

TEST(QuellmarinHWCapture, ReleaseWaitsForTheBackUnlessSkippedOrType3)
{
    // The back is busy for the exposure (1500 ms) and the readout (500 ms) after the release.
    const struct {
        int32_t fType;
        bool fSkipWait, fWaits;
    } cases[] = {{1, false, true}, {1, true, false}, {3, false, false}, {2, false, true}};
    for (const auto& c : cases) {
        sCaptureScene scene;
        CSimPictures pictures(scene.Back());
        pictures.SetReadoutTime(500);
        scene.fDriver->SetBackExposure(1500);
        ASSERT_EQ(scene.fDriver->TakePicture(c.fType, 0, 0, 1, 0, c.fSkipWait), 0) << c.fType;
        ASSERT_EQ(pictures.Taken().size(), 1u);
        const uint64_t stored = pictures.Taken()[0].fStoredAt;
        EXPECT_EQ(pictures.Taken()[0].fExposureMs, 1500u);
        if (c.fWaits)
            EXPECT_GE(scene.Now(), stored) << c.fType << " " << c.fSkipWait;
        else
            EXPECT_LT(scene.Now(), stored) << c.fType << " " << c.fSkipWait;
    }
}

TEST(QuellmarinHWCapture, TakePictureFailuresLeaveTheCaptureTimes)
{
    // An empty slot table: -2, nothing sent.
    {
        sCaptureScene scene;
        scene.fDriver->fSingleFrameLiveVideo = 1;
        const size_t commands = scene.fSim.Log().Count();
        EXPECT_EQ(scene.fDriver->TakePicture(5, 0, 0, 1, 0, false), -2);
        EXPECT_EQ(scene.fSim.Log().Count(), commands);
        EXPECT_EQ(scene.fDriver->fSingleFrameLiveVideo, 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "TakePicture() remote Time="));
    }
    // An unreadable capture page: -1 without a release; a failed release: -2.
    const struct {
        uint8_t fOpcode;
        int32_t fPage;
        int32_t fResult;
        uint32_t fReleases;
    } cases[] = {{kModeSense, 0x23, -1, 0}, {kRelease, -1, -2, 1}};
    for (const auto& c : cases) {
        sCaptureScene scene;
        scene.fDriver->fCaptureRecord.fLastCaptureStart = 77;
        scene.fDriver->fCaptureRecord.fReadyTime = 88;
        scene.Fault(c.fOpcode, c.fPage, -1);
        EXPECT_EQ(scene.fDriver->TakePicture(1, 0, 0, 1, 0, true), c.fResult);
        EXPECT_EQ(scene.fDriver->fCaptureRecord.fLastCaptureStart, 77u);
        EXPECT_EQ(scene.fDriver->fCaptureRecord.fReadyTime, 88u);
        if (c.fOpcode == kRelease)
            EXPECT_EQ(scene.Settings().fWrites, 1u);
        else
            EXPECT_EQ(scene.Settings().fWrites, 0u);
    }
}

TEST(QuellmarinHWCapture, RemotePictureTakesOverEntryZero)
{
    // Total size, or with feature 0x400000 and the partial-read flag the current size of a
    // finished picture and 0 of an unfinished one.
    const struct {
        uint32_t fRevision;
        bool fPartial, fFinished;
        uint32_t fSize;
    } cases[] = {{200, false, true, 9000}, {200, true, true, 6000}, {200, true, false, 0}, {160, true, false, 9000}};
    for (const auto& c : cases) {
        sCaptureScene scene(c.fRevision);
        scene.Back().Slots().SetSlots({sSimSlot{2, 9000, 6000, 5, 0, 1}, sSimSlot{2, 9000, 6000, 6, 0, 1}});
        sImageSlotEntry& entry = scene.fDriver->fSlots.fEntries[0];
        entry.fTotalSize = 9000;
        entry.fCurrentSize = 6000;
        entry.fImageId = 6;
        entry.fSlot = 1;
        entry.fDone = 1;
        entry.fFinished = c.fFinished;
        scene.fDriver->fSlots.fCount = 1;
        scene.fDriver->fPartialRead = c.fPartial;
        EXPECT_EQ(scene.fDriver->TakePicture(5, 0, 0, 1, 0, false), 0);
        EXPECT_EQ(scene.fDriver->fCaptureRecord.fDataLength, c.fSize) << c.fRevision << c.fPartial << c.fFinished;
        EXPECT_EQ(scene.Back().Slots().CurrentImage(), 1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "TakePicture() remote Time="));
    }
}

TEST(QuellmarinHWCapture, PictureReadyFollowsTheExposureOnTheClock)
{
    // Firmware 100: the picture is expected after the exposure (2000 ms); the back is busy for the
    // exposure and an 800 ms readout.
    sCaptureScene scene(100);
    CSimPictures pictures(scene.Back());
    pictures.SetPicture(4000, 3000, 24000000);
    pictures.SetReadoutTime(800);
    scene.Back().Slots().SetSlotCount(4);
    scene.fDriver->fCaptureRecord.fReleaseDelay = 0;
    scene.fDriver->SetBackExposure(2000);
    ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, true), 0);
    ASSERT_EQ(pictures.Taken().size(), 1u);

    int32_t status = 0, percent = -1;
    int32_t last = -1;
    for (int32_t step = 0; step < 4; ++step) {
        scene.fSim.Clock().Advance(450);
        EXPECT_FALSE(scene.fDriver->PictureReady(status, percent));
        EXPECT_GT(percent, last);
        EXPECT_LE(percent, 99);
        last = percent;
    }
    // Past the expected time the back is still reading out: 99.
    scene.fSim.Clock().Advance(300);
    EXPECT_FALSE(scene.fDriver->PictureReady(status, percent));
    EXPECT_EQ(percent, 99);
    scene.fSim.Clock().Advance(1000);
    EXPECT_TRUE(scene.fDriver->PictureReady(status, percent));
    EXPECT_EQ(percent, 100);
    int32_t width = 0, height = 0, size = 0, zero = 1;
    scene.fDriver->GetLastPictureGeometry(&width, &height, &size, &zero);
    EXPECT_EQ(width, 4000);
    EXPECT_EQ(height, 3000);
    EXPECT_EQ(size, 24000000);
    EXPECT_EQ(zero, 0);
    // The picture was stored in a slot during the readout.
    const std::vector<sSimSlot> slots = scene.Back().Slots().Snapshot();
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(slots[0].fState, 2u);
    EXPECT_EQ(slots[0].fTotalSize, 24000000u);
}

TEST(QuellmarinHWCapture, PictureReadyEdgeCases)
{
    // The back no longer busy before the expected time: 99 and the expected time becomes now.
    {
        sCaptureScene scene(100);
        scene.fDriver->fCaptureRecord.fReleaseDelay = 0;
        scene.fDriver->SetBackExposure(5000);
        ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, true), 0);
        scene.fSim.Clock().Advance(100);
        int32_t status = 0, percent = 0;
        EXPECT_FALSE(scene.fDriver->PictureReady(status, percent));
        EXPECT_EQ(percent, 99);
        EXPECT_LE(scene.fDriver->fCaptureRecord.fReadyTime, scene.Now());
        EXPECT_GE(scene.fDriver->fCaptureRecord.fReadyTime + 10, scene.Now());
    }
    // A picture of zero size: false with its log line.
    {
        sCaptureScene scene;
        CSimPictures pictures(scene.Back());
        pictures.SetPicture(4000, 3000, 0);
        pictures.SetReadoutTime(100);
        ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, true), 0);
        scene.fSim.Clock().Advance(1500);
        int32_t status = 0, percent = 0;
        EXPECT_FALSE(scene.fDriver->PictureReady(status, percent));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CQuellmarinHW::PictureReady() 4000 3000 0"));
    }
    // A remote picture never reports progress and sends nothing before its time.
    {
        sCaptureScene scene;
        ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, true), 0);
        scene.fDriver->fPollRecord.fRemoteCapture = 1;
        scene.fSim.Clock().Advance(500);
        const size_t commands = scene.fSim.Log().Count();
        int32_t status = 0, percent = 50;
        EXPECT_FALSE(scene.fDriver->PictureReady(status, percent));
        EXPECT_EQ(percent, 0);
        EXPECT_EQ(scene.fSim.Log().Count(), commands);
    }
    // An unreadable capture page counts as ready; a status other than 0 and 1 as not.
    {
        sCaptureScene scene;
        ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, true), 0);
        scene.fSim.Clock().Advance(1500);
        scene.Fault(kModeSense, 0x23, -1);
        int32_t status = 0, percent = 0;
        EXPECT_TRUE(scene.fDriver->PictureReady(status, percent));
        EXPECT_EQ(percent, 100);
        status = 2;
        EXPECT_FALSE(scene.fDriver->PictureReady(status, percent));
        EXPECT_EQ(percent, 0);
    }
}

TEST(QuellmarinHWCapture, IsCaptureCompleteHonoursTheMinimumInterval)
{
    sCaptureScene scene;
    scene.Back().Status().FollowModel(true);
    // A busy back's value word is not 1.
    scene.Back().Status().Script(scene.Now(), CSimStatus::kBusy);
    EXPECT_FALSE(scene.fDriver->IsCaptureComplete(true));
    // No capture yet: the status decides at once.
    scene.fSim.Clock().Advance(10);
    scene.Back().Status().Script(scene.Now(), 1);
    EXPECT_TRUE(scene.fDriver->IsCaptureComplete(true));
    ASSERT_EQ(scene.fDriver->TakePicture(2, 0, 0, 1, 0, true), 0);
    scene.fSim.Clock().Advance(2900);
    const size_t commands = scene.fSim.Log().Count();
    EXPECT_FALSE(scene.fDriver->IsCaptureComplete(true));
    EXPECT_EQ(scene.fSim.Log().Count(), commands);
    EXPECT_TRUE(scene.fDriver->IsCaptureComplete(false));
    scene.fSim.Clock().Advance(100);
    EXPECT_TRUE(scene.fDriver->IsCaptureComplete(true));
    // A card in the back sets its bit beside the ready bit: ready still counts as complete, busy
    // or a picture under way with a card still does not.
    const struct {
        uint16_t fWord;
        bool fComplete;
    } withCard[] = {{CSimStatus::kCard | 1, true},
                    {CSimStatus::kCard | CSimStatus::kBusy, false},
                    {CSimStatus::kCard | 1 | 4, false}};
    for (const auto& c : withCard) {
        scene.fSim.Clock().Advance(10);
        scene.Back().Status().Script(scene.Now(), c.fWord);
        EXPECT_EQ(scene.fDriver->IsCaptureComplete(true), c.fComplete) << std::hex << c.fWord;
    }
}

TEST(QuellmarinHWCapture, SingleFieldSettersWriteOrRestore)
{
    // Storage target: 1 and above 4 refused with the page untouched; a failed write restores.
    {
        sCaptureScene scene;
        EXPECT_EQ(scene.fDriver->SetStorageTarget(1), -3);
        EXPECT_EQ(scene.fDriver->SetStorageTarget(5), -3);
        EXPECT_EQ(scene.Settings().fWrites, 0u);
        EXPECT_EQ(scene.fDriver->SetStorageTarget(3), 0);
        EXPECT_EQ(scene.Settings().fStorageTarget, 0x2000u);
        scene.Fault(kModeSelect, 0x23);
        EXPECT_NE(scene.fDriver->SetStorageTarget(4), 0);
        EXPECT_EQ(scene.fDriver->GetStorageTarget(), 3);
        scene.Back().Faults().Clear();
        scene.Fault(kModeSense, 0x23);
        EXPECT_EQ(scene.fDriver->SetStorageTarget(2), -3);
        EXPECT_EQ(scene.fDriver->GetStorageTarget(), 3);
    }
    // File type: the values clamped to 0..32767; a failed write restores the type.
    {
        sCaptureScene scene;
        EXPECT_EQ(scene.fDriver->SetCaptureFileType(1, -5, 40000), 0);
        EXPECT_EQ(scene.Settings().fFileType, 1u);
        EXPECT_EQ(scene.Settings().fFileValue1, 0u);
        EXPECT_EQ(scene.Settings().fFileValue2, 32767u);
        scene.Fault(kModeSelect, 0x23);
        EXPECT_NE(scene.fDriver->SetCaptureFileType(2, 1, 1), 0);
        EXPECT_EQ(scene.fDriver->GetCaptureFileType(), 1);
    }
    // Orientation option: the quadrant code of 0 degrees with the flag, of -1 degrees without.
    {
        sCaptureScene scene;
        EXPECT_EQ(scene.fDriver->SetCaptureOption(true), 0);
        EXPECT_EQ(scene.Settings().fOrientationOption, 1u);
        EXPECT_EQ(scene.fDriver->SetCaptureOption(false), 0);
        EXPECT_EQ(scene.Settings().fOrientationOption, 0u);
        const struct {
            int32_t fDegrees;
            uint16_t fCode;
        } codes[] = {{-1, 0}, {0, 1}, {44, 1}, {45, 2}, {134, 2}, {135, 3}, {224, 3}, {225, 4}, {314, 4}, {315, 0}};
        for (const auto& c : codes)
            EXPECT_EQ(CModePageCapture2::OrientationCode(c.fDegrees), c.fCode) << c.fDegrees;
    }
    // Capture buffer: through the debug features page, within unit x unit count, on a page
    // longer than 77 bytes.
    {
        sCaptureScene scene;
        EXPECT_EQ(scene.fDriver->SelectCaptureBuffer(8192), -4);
        EXPECT_EQ(scene.fDriver->SelectCaptureBuffer(8191), 0);
        EXPECT_EQ(SimAux(scene.Back()).fDebugFeatures[0], 1u);
        EXPECT_EQ(SimAux(scene.Back()).fDebugFeatures[1], 8191u);
        scene.Back().SetPageLength(0x23, 77);
        EXPECT_EQ(scene.fDriver->SelectCaptureBuffer(1), -3);
    }
    // Without their features (device type 4 below 162: no storage target; type 1 below 162: no
    // orientation option and no file type) each refuses and sends nothing.
    {
        sCaptureScene type4(150, 4);
        EXPECT_EQ(type4.fDriver->SetStorageTarget(2), -3);
        sCaptureScene type1(150, 1);
        const size_t commands = type1.fSim.Log().Count();
        EXPECT_EQ(type1.fDriver->SetCaptureOption(true), -3);
        EXPECT_EQ(type1.fDriver->SetCaptureFileType(1, 0, 0), -3);
        EXPECT_EQ(type1.fSim.Log().Count(), commands);
    }
}

TEST(QuellmarinHWCapture, ExposureTimingIsoAndFlags)
{
    sCaptureScene scene;
    // Without a camera body neither the exposure nor the timing words reach the page.
    scene.fDriver->SetBackExposure(400);
    scene.fDriver->SetCaptureTiming(11, 12);
    EXPECT_EQ(scene.Settings().fWrites, 0u);
    EXPECT_EQ(scene.fDriver->fCaptureRecord.fBackExposure, 400u);
    scene.fDriver->fBodyPresent = 1;
    scene.fDriver->fBodyStatus.fBodyType = 143;
    scene.fDriver->SetBackExposure(500);
    EXPECT_EQ(scene.Settings().fWrites, 0u);   // cCap bit 4 clear
    scene.fDriver->fBody.fCCap = 0x10;
    scene.fDriver->SetBackExposure(600);
    EXPECT_EQ(scene.Settings().fExposureTime, 600u);
    scene.fDriver->SetCaptureTiming(11, 12);
    EXPECT_EQ(scene.Settings().fTimingWord1, 11u);
    EXPECT_EQ(scene.Settings().fTimingWord2, 12u);

    // Base ISO: the page's, else the sensor type's; the debug key first. Max: times the factor.
    EXPECT_EQ(scene.fDriver->GetBaseIso(), 50.0);           // copied from the page just read
    EXPECT_EQ(scene.fDriver->GetMaxIso(), 50.0 * 16);
    scene.fDriver->fCaptureRecord.fBaseIso = 0;
    scene.fDriver->fCaptureRecord.fIsoFactor = 0;
    EXPECT_EQ(scene.fDriver->GetBaseIso(), double(BaseIsoForType(8, 0)));
    EXPECT_EQ(scene.fDriver->GetMaxIso(), 8.0 * BaseIsoForType(8, 0));
    SetDebugKey(scene.fDebug.fManager, "maxiso", 160);
    EXPECT_EQ(scene.fDriver->GetBaseIso(), 160.0);

    // Capture settings: the camera's ISO, at least the base ISO, rounded.
    EXPECT_EQ(scene.fDriver->WriteCaptureSettings(), 0);
    EXPECT_EQ(scene.Settings().fIso, uint32_t(std::lround(std::max(scene.fCamera.GetISO(), 160.0))));
    scene.fDriver->fBodyStatus.fBodyType = 250;
    EXPECT_EQ(scene.fDriver->WriteCaptureSettings(), -8);

    EXPECT_EQ(scene.fDriver->WriteCaptureFlags(9), 0);
    EXPECT_EQ(scene.Settings().fShotKind, 9u);
    scene.Fault(kModeSense, 0x23);
    EXPECT_EQ(scene.fDriver->WriteCaptureFlags(3), -1);

    scene.fDriver->SetBodyControl(1);
    EXPECT_TRUE(scene.fDriver->IsPartialRead());
    scene.fDriver->SetBodyControl(0);
    EXPECT_FALSE(scene.fDriver->IsPartialRead());
}
