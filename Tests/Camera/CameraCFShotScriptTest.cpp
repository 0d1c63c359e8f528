// The card back's capture script against the simulated first-generation back on the virtual
// clock: the scripts the capture types run, the refusals, the messages of a camera-triggered run,
// the capture flags, the waits and their cancels, and whole captures read into the raw buffer.
#include "../Device/DriverTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MultiShotTestSupport.h"
#include "SimCaptureSceneSupport.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraMemory.h"
#include "UCaptureGenerator.h"
#include "UDevelopmentDriver.h"
#include "UModePage.h"
#include "UMultiShot.h"
#include "UMultiShotDocument.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "USimPagesCapture.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

class CScriptDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBackInfo;
    using CQuellmarinHW::fPartialRead;
    using CQuellmarinHW::fStorage;

    // Attached, with the shift table of the back's EEPROM or without one; `table` (16 pairs, its
    // axes those of the image) in place of a plain grid when given.
    void Prepare(bool shiftTable, const std::vector<std::pair<int8_t, int8_t>>& table = {})
    {
        Attach(1, 200);
        fBackInfo.fShift.fPresent = shiftTable ? 1 : 0;
        for (int32_t i = 0; i < sShiftTable::kEntries; ++i) {
            fBackInfo.fShift.fEntries[i].fX = int16_t(table.empty() ? (i % 4) * 256 : table[size_t(i)].first);
            fBackInfo.fShift.fEntries[i].fY = int16_t(table.empty() ? (i / 4) * 256 : table[size_t(i)].second);
        }
        if (!table.empty())
            fBackInfo.fOrientation = 3;
        fPartialRead = 0;
    }
};

class CScriptCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fCameraState;
    using CCamera::fSensorType;
    void SetMicroShotReady(bool ready) { fMicroShotReady = ready; }
    void PutMultiShot(CMultiShot* merge) { fMultiShot = merge; }
    // The memory lends a multi-shot capture its shot block, as capture control sets it up.
    uint16_t* ShotBlock()
    {
        fCameraMemory->SetMode(CCameraMemory::kMultiShot, 0);
        return fCameraMemory->GetShotBlock(0);
    }
    CCameraMemory& Memory() { return *fCameraMemory; }
};

// A progress that keeps its texts and reports, and answers cancelled when the test's rule says so.
class CRecordingProgress : public CProgress {
public:
    void SetText(const char* text) override { fTexts.emplace_back(text ? text : ""); }
    bool IsCancelled() override { return fCancelWhen && fCancelWhen(); }
    void SetCaptureProgress(int32_t value, int32_t total, int32_t seconds) override
    {
        fReports.push_back({value, total, seconds});
    }
    std::vector<std::string> fTexts;
    std::vector<std::vector<int32_t>> fReports;
    std::function<bool()> fCancelWhen;
};

struct sScriptScene {
    // `table`: the back's sensor-shift table, known to the simulated back (whose series then
    // sample the scene at its positions) and to the driver.
    // `bigEndian`: the back sends its headers and samples in that byte order.
    // `rawCorrectionFlags`: those of the back's headers (-1: the generator's own, which ask for the
    // calibration a shot read without one cannot have: such a single shot is not stored).
    explicit sScriptScene(bool shiftTable = true, const std::vector<std::pair<int8_t, int8_t>>& table = {},
                          uint32_t preshotSettle = 0, bool bigEndian = false, int64_t rawCorrectionFlags = -1)
        : fSim(Config(table, preshotSettle, bigEndian, rawCorrectionFlags))
    {
        fDriver = InstallDriver<CScriptDriver>(fCamera, fHw);
        fDriver->Prepare(shiftTable, table);
        fPictures = ReadySimBackForCaptures(fSim);
        fDriver->fStorage.fHeaderSize = 4096;
        fSim.Clock().Advance(1000);
        fRelay.SetProgress(0, 1000);
        fCamera.SetProgress(&fProgress);
        TakeLogEntries();
    }
    static sSimBackConfig Config(const std::vector<std::pair<int8_t, int8_t>>& table = {}, uint32_t preshotSettle = 0,
                                 bool bigEndian = false, int64_t rawCorrectionFlags = -1)
    {
        sSimBackConfig config = SmallCaptureBackConfig(kSensorType);
        config.fScene.Parameters().fBigEndian = bigEndian;
        config.fScene.Parameters().fRawCorrectionFlags = rawCorrectionFlags;
        config.fShiftTable = table;
        config.fPreshotSettle = preshotSettle;
        return config;
    }
    // The raw buffer made for the scene's captures and a new document for the capture.
    void PrepareCapture()
    {
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(fPictures->Parameters(0, 1000, 1), capture), 0);
        fCamera.fSensorType = kSensorType;
        fCamera.fCameraState = 2;
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
        fDocument = std::make_unique<CRawImageFile>(nullptr, "/nonexistent/capture.kvw", 0);
        fCamera.GetCaptureInfo().Begin(fDocument.get());
        // The application's event poll keeps the driver's image table while the script waits.
        fProgress.fCancelWhen = [this] {
            fDriver->PollForRemoteExposures(true, nullptr);
            return false;
        };
    }
    static constexpr int32_t kSensorType = 10;
    int32_t Run(int32_t type, bool host) { return fCamera.MakeMorvaneCFShot(type, host, fRelay); }
    bool HasSettingWrite(uint32_t kind) const
    {
        const std::vector<uint32_t> writes = fPictures->SettingWrites();
        return std::find(writes.begin(), writes.end(), kind) != writes.end();
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CTestMessageFactory fMessages;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CScriptCamera fCamera;
    CScriptDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    std::unique_ptr<CRawImageFile> fDocument;
    CRecordingProgress fProgress;
    CProgressRelay fRelay{&fProgress};
};

} // namespace

TEST(CameraCFShotScript, ScriptsOfTheCaptureTypes)
{
    const std::string sixteen = "PBA" + std::string(15, 'R') + "E";
    const std::string sixteenStepped = "PPPPPB" + std::string(16, 'M') + "E";
    const struct {
        int32_t fType;
        bool fHost, fNoFastMicro, fNoPreshot;
        std::string fScript;
    } cases[] = {
        {0, true, false, false, "1"},          {0, true, true, true, "1"},
        {1, true, false, false, "PBARRRE"},    {1, true, false, true, "BARRRE"},
        {1, true, true, false, "PBMMMME"},     {1, true, true, true, "BMMMME"},
        {2, true, false, false, sixteen},      {2, true, true, false, sixteenStepped},
        {7, true, false, false, "PBARRRRRE"},  {7, true, true, false, "PBMMMMMME"},
        {1, false, false, false, "R"},         {7, false, true, true, "R"},
        {3, true, false, false, ""},           {6, true, false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CCamera::GetCFShotScript(c.fType, c.fHost, c.fNoFastMicro, c.fNoPreshot), c.fScript)
            << c.fType << " " << c.fHost << c.fNoFastMicro << c.fNoPreshot;
}

TEST(CameraCFShotScript, TypesTheBackCannotTakeAreRefusedWithTheCompletionRun)
{
    const struct {
        int32_t fType;
        bool fShiftTable;
        bool fMicroShotReady;
    } cases[] = {
        {3, true, true}, {4, true, true}, {5, true, true}, {6, true, true},
        {1, false, true},                       // a series needs the shift table
        {2, true, false}, {7, true, false},     // micro steps need a back ready for them
        {2, false, true},
    };
    for (const auto& c : cases) {
        sScriptScene scene(c.fShiftTable);
        scene.fCamera.SetMicroShotReady(c.fMicroShotReady);
        scene.fCamera.PutMultiShot(new CMultiShot(1, false, false, 1, nullptr));
        EXPECT_EQ(scene.Run(c.fType, true), -4) << c.fType;
        EXPECT_TRUE(scene.fPictures->Taken().empty()) << c.fType;
        EXPECT_EQ(scene.fCamera.GetMultiShot(), nullptr) << c.fType;
        EXPECT_EQ(scene.fDriver->fPartialRead, 1) << c.fType;      // body control 1
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::MakeMorvaneCFShot() return -4")) << c.fType;
        // Refused runs report nothing to the capture progress and write no capture flags.
        EXPECT_TRUE(scene.fProgress.fReports.empty()) << c.fType;
        EXPECT_FALSE(scene.HasSettingWrite(0)) << c.fType;
    }
}

TEST(CameraCFShotScript, CameraTriggeredRunShowsTheWaitingImages)
{
    for (const int32_t waiting : {1, 3}) {
        sScriptScene scene;
        scene.fMessages.AddText("Script#31", "#1@ pictures waiting");
        for (int32_t i = 0; i < waiting; ++i)
            scene.fPictures->ReleaseOnCamera(scene.fSim.Clock().Peek() + 10 + 5 * uint64_t(i));
        scene.fSim.Clock().Advance(3000);
        scene.Run(0, false);
        ASSERT_FALSE(scene.fProgress.fTexts.empty()) << waiting;
        EXPECT_EQ(scene.fProgress.fTexts.front(), waiting == 1 ? std::string("CameraProgress#23")
                                                               : std::string("3 pictures waiting"));
        // Nothing is released from the host; the releases on the camera are in the model.
        const std::vector<sSimPicture> taken = scene.fPictures->Taken();
        EXPECT_EQ(taken.size(), size_t(waiting));
        EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](const sSimPicture& p) { return p.fOnCamera; }));
        EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 0u);
        // No picture command, so no capture flags.
        EXPECT_FALSE(scene.HasSettingWrite(0)) << waiting;
        EXPECT_EQ(scene.fDriver->fPartialRead, 1);
    }
}

TEST(CameraCFShotScript, CaptureFlagsAreWrittenOnlyAfterAPictureCommandSucceeded)
{
    // The picture is never ready and the user cancels the wait: the exposure was commanded, so
    // the completion writes the capture flags.
    {
        sScriptScene scene;
        scene.fPictures->SetNeverReady(true);
        int32_t questions = 0;
        scene.fProgress.fCancelWhen = [&] { return !scene.fPictures->Taken().empty() && ++questions > 20; };
        EXPECT_EQ(scene.Run(0, true), -2);
        ASSERT_EQ(scene.fPictures->Taken().size(), 1u);
        const sSimPicture picture = scene.fPictures->Taken()[0];
        EXPECT_EQ(picture.fShotKind, 1u);           // one exposure, no series
        EXPECT_EQ(picture.fShotParameter, 0u);
        EXPECT_TRUE(scene.HasSettingWrite(0));
        EXPECT_EQ(scene.fDriver->fPartialRead, 1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::MakeMorvaneCFShot() return -2"));
    }
    // The back refuses the capture page: no picture command succeeded, no capture flags.
    {
        sScriptScene scene;
        sSimFault fault;
        fault.fOpcode = -1;             // any command on the page
        fault.fPage = kModePageCapture;
        fault.fKind = eSimFaultKind::kCheckCondition;
        fault.fSenseKey = kSimSenseIllegalRequest;
        fault.fAsc = kSimAscInvalidField;
        fault.fCount = -1;
        scene.fSim.Back().Faults().Add(fault);
        EXPECT_EQ(scene.Run(0, true), -1);
        EXPECT_TRUE(scene.fPictures->Taken().empty());
        EXPECT_FALSE(scene.HasSettingWrite(0));
        EXPECT_EQ(scene.fDriver->fPartialRead, 1);
        // The host-triggered run reported its start and its end to the capture progress.
        ASSERT_GE(scene.fProgress.fReports.size(), 2u);
        EXPECT_EQ(scene.fProgress.fReports.front(), (std::vector<int32_t>{1, 0, 0}));
        EXPECT_EQ(scene.fProgress.fReports.back(), (std::vector<int32_t>{0, 0, 0}));
    }
}

// A back taken away while the script waits for it (its interface disconnected, as the device
// manager does on the removal notice) ends the capture with a failure instead of a wait that only
// a cancel ends; a test that regresses cancels after many questions instead of hanging.
TEST(CameraCFShotScript, ABackThatGoesAwayEndsTheWaitsWithAFailure)
{
    struct sCase {
        const char* fWait;
        bool fLastCaptureIncomplete;
        const char* fLine;
    };
    const sCase cases[] = {
        {"for its last capture", true, "the back went away while its last capture was awaited"},
        {"for its picture", false, "the back went away while its picture was awaited"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWait);
        sScriptScene scene;
        if (c.fLastCaptureIncomplete) {
            sSimStatusValues status = scene.fSim.Back().StatusPages().Values();
            status.fStatusWord = 0;
            scene.fSim.Back().StatusPages().SetValues(status);
        } else {
            scene.fPictures->SetNeverReady(true);
        }
        int32_t questions = 0;
        scene.fProgress.fCancelWhen = [&] {
            const bool waiting = c.fLastCaptureIncomplete || !scene.fPictures->Taken().empty();
            if (waiting && ++questions == 3) {
                scene.fSim.Back().Disappear();
                scene.fHw.SetConnected(false);
            }
            return questions > 1000;
        };
        EXPECT_EQ(scene.Run(0, true), -1);
        EXPECT_LT(questions, 1000);
        EXPECT_EQ(scene.fPictures->Taken().size(), c.fLastCaptureIncomplete ? 0u : 1u);
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLine));
    }
}

// A back that stays attached but never reports its last capture complete (its status word
// carries more than the ready bit, here the busy bit) ends the run with a failure once the
// pauses between its questions add up to the wait's bound past the minimum interval between
// captures, before any exposure.
TEST(CameraCFShotScript, ABackThatNeverReportsItsLastCaptureCompleteEndsTheWait)
{
    sScriptScene scene;
    scene.PrepareCapture();
    sSimStatusValues status = scene.fSim.Back().StatusPages().Values();
    status.fStatusWord = 0x4001;
    scene.fSim.Back().StatusPages().SetValues(status);
    const uint32_t most = 30000 + scene.fDriver->GetCaptureRecord()->fMinimumInterval;
    const int64_t start = scene.fSim.Clock().Peek();
    EXPECT_EQ(scene.Run(0, true), -1);
    const int64_t waited = scene.fSim.Clock().Peek() - start;
    EXPECT_GE(waited, int64_t(most));
    EXPECT_LT(waited, 4 * int64_t(most));
    EXPECT_TRUE(scene.fPictures->Taken().empty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "the back did not report its last capture complete within " +
                                             std::to_string(most) + " ms (status word 0x4001)"));
}

// The back says it corrected its samples itself (raw-correction bit 0x2000), as a back must whose
// captures are read without a calibration.
constexpr int64_t kCorrectedByBack = 0x2000;

TEST(CameraCFShotScript, ASingleCaptureFillsTheRawPlaneWithTheBacksSamples)
{
    sScriptScene scene(true, {}, 0, false, kCorrectedByBack);
    scene.PrepareCapture();
    ASSERT_EQ(scene.Run(0, true), 0);
    const std::vector<sSimPicture> taken = scene.fPictures->Taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].fShotKind, 1u);
    // The raw plane holds the picture's samples the back sent, as many as the header's raw area
    // names, from its first row (the dark rows sent ahead of it stay with the document).
    const sCaptureResult capture = scene.fPictures->Capture(0);
    const size_t samples = size_t(capture.fRawWidth) * size_t(capture.fRawHeight);
    const std::vector<uint16_t>& expected = capture.fSamples;
    ASSERT_EQ(expected.size(), samples);
    const uint16_t* plane = scene.fCamera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane);
    ASSERT_NE(plane, nullptr);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), plane));
    EXPECT_TRUE(scene.HasSettingWrite(0));
    EXPECT_EQ(scene.fDriver->fPartialRead, 1);
}

// Raw correction in the application: every host single capture leaves the header block the back
// sent in "BayerDump.dng" of the temporary folder, the next capture's in place of the last one's.
TEST(CameraCFShotScript, EachCaptureCorrectedInTheApplicationDumpsItsHeader)
{
    CInstalledStreamFactory factory;
    sScriptScene scene(true, {}, 0, false, kCorrectedByBack);
    std::string key = "RawCorrectInZevrin";
    gDebugManager->SetKey(key, false, 1);
    scene.PrepareCapture();
    const std::string path = gStreamFactory->GetTemporaryFolder().GetPath() + "/BayerDump.dng";
    std::remove(path.c_str());
    for (size_t n = 0; n < 2; ++n) {
        ASSERT_EQ(scene.Run(0, true), 0) << n;
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The back's header block is the head of its capture's file.
        const std::vector<uint8_t> header = scene.fPictures->Capture(n).fBytes;
        ASSERT_FALSE(dumped.empty()) << n;
        ASSERT_LE(dumped.size(), header.size()) << n;
        // The driver reads the plain header block of the back's header: those bytes lead the dump.
        constexpr size_t kRead = 4096;
        ASSERT_GE(dumped.size(), kRead) << n;
        EXPECT_TRUE(std::equal(dumped.begin(), dumped.begin() + kRead, header.begin())) << n;
    }
    gDebugManager->RemoveKey(key, false);
    std::remove(path.c_str());
}

TEST(CameraCFShotScript, AFourShotCaptureRunsItsLettersOnTheBack)
{
    sScriptScene scene;
    scene.PrepareCapture();
    ASSERT_EQ(scene.Run(1, true), 0);
    // "PBARRRE": a preshot of a four-shot series, the dark frame, the first exposure of the series
    // the back continues, and the three exposures it took by itself.
    const std::vector<sSimPicture> taken = scene.fPictures->Taken();
    ASSERT_EQ(taken.size(), 6u);
    const struct {
        uint32_t fKind, fHostValue;
        bool fContinued;
    } expected[] = {{3, 0, false}, {2, 1024, false}, {6, 0, false}, {6, 0, true}, {6, 0, true}, {6, 0, true}};
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i].fShotKind, expected[i].fKind) << i;
        EXPECT_EQ(taken[i].fHostValue, expected[i].fHostValue) << i;
        EXPECT_EQ(taken[i].fShotParameter, 0u) << i;
        EXPECT_EQ(taken[i].fContinued, expected[i].fContinued) << i;
    }
    EXPECT_GT(taken[2].fShotInterval, 0u);
    EXPECT_EQ(scene.fSim.Back().Slots().HostExposures(), 3u);
    EXPECT_TRUE(scene.HasSettingWrite(0));
    EXPECT_EQ(scene.fCamera.GetMultiShot(), nullptr);
    EXPECT_EQ(scene.fDriver->fPartialRead, 1);
}

TEST(CameraCFShotScript, ACancelInTheRemoteWaitAfterTheFirstExposureResetsTheCaptureMode)
{
    sScriptScene scene;
    scene.PrepareCapture();
    scene.fProgress.fCancelWhen = [&scene] {
        scene.fDriver->PollForRemoteExposures(true, nullptr);
        const std::vector<sSimPicture> taken = scene.fPictures->Taken();
        return std::any_of(taken.begin(), taken.end(), [](const sSimPicture& p) { return p.fShotKind == 6; });
    };
    EXPECT_EQ(scene.Run(1, true), -2);
    EXPECT_TRUE(scene.HasSettingWrite(16));     // the reset of the capture mode
    EXPECT_EQ(scene.fCamera.GetMultiShot(), nullptr);
    EXPECT_EQ(scene.fDriver->fPartialRead, 1);
}

// ---- Multi-shot series of a scene ----

namespace {

bool IsNearEdge(size_t x, size_t y, int32_t width, int32_t height)
{
    return x < 8 || y < 8 || x + 8 >= size_t(width) || y + 8 >= size_t(height);
}

// The raw plane as a plain read of picture n left it: the first samples the back sent.
void FillPlane(sScriptScene& scene, size_t n, uint16_t* plane, size_t samples)
{
    const std::vector<uint8_t> bytes = scene.fPictures->SlotBytes(scene.fPictures->Capture(n));
    ASSERT_GE(bytes.size(), samples * 2);
    std::memcpy(plane, bytes.data(), samples * 2);
}

// The colour PSNR of value(X, Y, c) against the scene's truth at output pixel (X + fX, Y + fY),
// without a border of 16 pixels; the values hold the black level.
struct sSceneTruth {
    int32_t fStride = 0, fX = 0, fY = 0;
    std::vector<uint16_t> fSamples;
    template <typename tValue>
    double Cpsnr(int32_t width, int32_t height, tValue value) const
    {
        double sum = 0;
        int64_t count = 0;
        for (int32_t Y = 16; Y < height - 16; ++Y)
            for (int32_t X = 16; X < width - 16; ++X)
                for (int32_t c = 0; c < 3; ++c) {
                    const double truth =
                        fSamples[(size_t(Y + fY + kTruthMargin) * size_t(fStride) + size_t(X + fX + kTruthMargin)) * 3 +
                                 size_t(c)];
                    const double d = value(X, Y, c) - kSimBlackLevel - truth;
                    sum += d * d;
                    ++count;
                }
        return count && sum > 0 ? 10 * std::log10(65535.0 * 65535.0 / (sum / double(count))) : 200;
    }
};

} // namespace

// The series of the four-, six- and sixteen-shot scripts on a back that moves its sensor through
// its shift table: each exposure samples the scene where the back moved it, the merge made by the
// script fills the shot block exactly as a merge of the raw planes the reads left (made apart,
// without a camera), and the block shows the scene far better than the first exposure alone.
TEST(CameraCFShotScript, SeriesMergeTheSceneAsTheBackShiftedIt)
{
    const struct {
        int32_t fType;
        const char* fKey;            // a key of the run, or none
        uint32_t fSettle;            // preshots the back drifts before it settles
        const char* fLetters;        // the exposures the back took: P, B, or S (a series' shot)
        double fMargin;              // dB above the first exposure alone
    } cases[] = {
        {1, nullptr, 0, "PBSSSS", 6},
        {1, "NoPreshot", 0, "BSSSS", 6},
        {7, nullptr, 0, "PBSSSSSS", 2},     // six shots fall short of their quality (see docs/limitations.md)
        {2, nullptr, 0, "PBSSSSSSSSSSSSSSSS", 3},
        // Stepped sixteen shots: the third preshot still drifts, the fourth matches it and the
        // fifth is skipped.
        {2, "NoFastMicro", 3, "PPPPBSSSSSSSSSSSSSSSS", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.fType << " " << (c.fKey ? c.fKey : "") << " settle "
                                        << c.fSettle);
        sScriptScene scene(true, SimSeriesShiftTable(c.fType == 2), c.fSettle);
        std::string key = c.fKey ? c.fKey : "";
        if (c.fKey)
            gDebugManager->SetKey(key, false, 1);
        scene.fCamera.SetMicroShotReady(true);
        const std::vector<CSimPictures::sHotPixel> hot = {{20, 30, 5000}, {101, 77, 800}};
        scene.fPictures->SetHotPixels(hot);
        scene.PrepareCapture();
        SoilShotBlock(scene.fCamera.Memory(), c.fType == 2, 0x5C3A);
        ASSERT_EQ(scene.Run(c.fType, true), 0);
        if (c.fKey)
            gDebugManager->RemoveKey(key, false);

        // The exposures the back took, in order.
        const std::vector<sSimPicture> taken = scene.fPictures->Taken();
        std::string letters;
        std::vector<size_t> shots;
        for (size_t n = 0; n < taken.size(); ++n) {
            int32_t entry = -1, step = 1;
            double dx = 0, dy = 0;
            const bool shot = scene.fPictures->ShotPosition(n, entry, step, dx, dy);
            const bool preshot = shot && !taken[n].fContinued && taken[n].fShotParameter == 0 &&
                                 !SimSeriesContinues(taken[n].fShotKind) && letters.find('B') == std::string::npos;
            letters += taken[n].fHostValue == 1024 ? 'B' : preshot ? 'P' : shot ? 'S' : '?';
            if (letters.back() == 'S')
                shots.push_back(n);
        }
        EXPECT_EQ(letters, c.fLetters);

        // The dark frame: the black level with its noise, and the listed hot pixels.
        const size_t darkIndex = letters.find('B');
        ASSERT_NE(darkIndex, std::string::npos);
        const sCaptureResult dark = scene.fPictures->Capture(darkIndex);
        const int32_t darkTop = dark.fRawHeight - dark.fImageHeight;
        auto darkAt = [&](int32_t px, int32_t py) {
            return int32_t(dark.fSamples[size_t(py + darkTop) * size_t(dark.fRawWidth) + size_t(px)]);
        };
        // Each listed hot pixel stands above the same colour's samples around it by its level.
        for (const CSimPictures::sHotPixel& h : hot) {
            std::vector<int32_t> around;
            for (int32_t j = -2; j <= 2; j += 2)
                for (int32_t i = -2; i <= 2; i += 2)
                    if (i || j)
                        around.push_back(darkAt(h.fX + i, h.fY + j));
            std::nth_element(around.begin(), around.begin() + 4, around.end());
            EXPECT_NEAR(darkAt(h.fX, h.fY) - around[4], h.fLevel, 12) << h.fX << ", " << h.fY;
        }
        std::vector<uint16_t> darkSamples;
        for (int32_t py = 0; py < dark.fImageHeight; ++py)
            for (int32_t px = 0; px < dark.fImageWidth; ++px)
                darkSamples.push_back(uint16_t(darkAt(px, py)));
        std::nth_element(darkSamples.begin(), darkSamples.begin() + darkSamples.size() / 2, darkSamples.end());
        EXPECT_NEAR(darkSamples[darkSamples.size() / 2], kSimBlackLevel, 24);

        // The merge of the raw planes as the reads left them.
        CRawImageBuffer* raw = scene.fCamera.GetRawBuffer();
        ASSERT_NE(raw, nullptr);
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        raw->GetActiveArea(top, left, bottom, right);
        CMultiShot reference(c.fType, false, false, 0, nullptr);
        uint8_t first[16] = {}, second[16] = {};
        ASSERT_TRUE(scene.fDriver->GetShiftPattern(first, second));
        int8_t x[16], y[16];
        std::memcpy(x, first, 16);
        std::memcpy(y, second, 16);
        reference.FixSixShotPositions(x, y);
        reference.SetShotPositions(x, y, 16);
        const int32_t t = reference.fStep, W = (right - left) * t, H = (bottom - top) * t;
        std::vector<uint16_t> expected(size_t(W) * size_t(H) * 3, 0);
        reference.SetBuffer(expected.data(), 3 * W, W, H, false);
        int32_t pitch = 0;
        uint16_t* plane = raw->GetPlane(CRawImageBuffer::kRawPlane, &pitch);
        ASSERT_EQ(pitch, raw->GetWidth());
        const size_t planeSamples = size_t(raw->GetWidth()) * size_t(raw->GetHeight());
        ASSERT_EQ(shots.size(), size_t(reference.fShotCount));
        for (size_t n : shots) {
            FillPlane(scene, n, plane, planeSamples);
            ASSERT_TRUE(reference.AddShot(raw, nullptr, nullptr, 1, nullptr));
        }
        const uint16_t* block = scene.fCamera.ShotBlock();
        ASSERT_NE(block, nullptr);
        const std::vector<uint16_t> merged(block, block + expected.size());
        // Pixels no exposure reaches keep what the block held before the first one (the
        // preshots' copies), and the six-shot interpolation carries them a few pixels inward:
        // compared inside a border of eight output pixels.
        size_t differing = 0, firstDiff = merged.size();
        for (size_t i = 0; i < merged.size(); ++i)
            if (merged[i] != expected[i] && !IsNearEdge(i / 3 % size_t(W), i / 3 / size_t(W), W, H)) {
                firstDiff = std::min(firstDiff, i);
                ++differing;
            }
        EXPECT_EQ(differing, 0u) << "of " << merged.size() << ", first at " << firstDiff / 3 % size_t(W) << ", "
                                 << firstDiff / 3 / size_t(W) << ": " << (firstDiff < merged.size() ? merged[firstDiff] : 0)
                                 << " for " << (firstDiff < merged.size() ? expected[firstDiff] : 0);

        // Against the scene: the block, and the first exposure alone (each colour at a sensor
        // position the mean of its samples around it, enlarged bicubically between positions).
        const sCaptureResult capture = scene.fPictures->Capture(shots[0]);
        int32_t entry = -1, step = 1;
        double dx = 0, dy = 0;
        ASSERT_TRUE(scene.fPictures->ShotPosition(shots[0], entry, step, dx, dy));
        ASSERT_EQ(step, t);
        const int32_t topDark = capture.fTopDarkRows;
        sSceneTruth truth;
        truth.fStride = t * capture.fImageWidth + 2 * kTruthMargin;
        truth.fX = t * left;
        truth.fY = t * (top - topDark);
        truth.fSamples = MultiShotTruth(scene.Config().fScene.Parameters().fSeed, t * capture.fImageWidth,
                                        t * capture.fImageHeight);
        const double fromBlock = truth.Cpsnr(W, H, [&](int32_t X, int32_t Y, int32_t ch) {
            return double(merged[(size_t(Y) * size_t(W) + size_t(X)) * 3 + size_t(ch)]);
        });
        FillPlane(scene, shots[0], plane, planeSamples);
        const int32_t rawWidth = raw->GetWidth();
        auto site = [](int32_t px, int32_t py) { return !(px & 1) && !(py & 1) ? 0 : (px & 1) && (py & 1) ? 2 : 1; };
        auto alone = [&](int32_t px, int32_t py, int32_t ch) {   // image position (px, py)
            double sum = 0;
            int32_t count = 0;
            for (int32_t j = -1; j <= 1; ++j)
                for (int32_t i = -1; i <= 1; ++i) {
                    const int32_t sx = std::clamp(px + i, 0, capture.fImageWidth - 1);
                    const int32_t sy = std::clamp(py + j, 0, capture.fImageHeight - 1);
                    if (site(sx, sy) == ch) {
                        sum += plane[size_t(sy + topDark) * size_t(rawWidth) + size_t(sx)];
                        ++count;
                    }
                }
            return count ? sum / count : 0.0;
        };
        // The enlargement asks for each position's mean sixteen times (once per output value
        // around it): the means of the image and a margin of 4 positions around it, worked out
        // once; a position farther out is worked out when asked for.
        constexpr int32_t kMargin = 4;
        const int32_t meansWidth = capture.fImageWidth + 2 * kMargin, meansHeight = capture.fImageHeight + 2 * kMargin;
        std::vector<double> means(size_t(meansWidth) * size_t(meansHeight) * 3);
        for (int32_t py = -kMargin; py < capture.fImageHeight + kMargin; ++py)
            for (int32_t px = -kMargin; px < capture.fImageWidth + kMargin; ++px)
                for (int32_t ch = 0; ch < 3; ++ch)
                    means[(size_t(py + kMargin) * size_t(meansWidth) + size_t(px + kMargin)) * 3 + size_t(ch)] =
                        alone(px, py, ch);
        auto mean = [&](int32_t px, int32_t py, int32_t ch) {
            if (px < -kMargin || py < -kMargin || px >= meansWidth - kMargin || py >= meansHeight - kMargin)
                return alone(px, py, ch);
            return means[(size_t(py + kMargin) * size_t(meansWidth) + size_t(px + kMargin)) * 3 + size_t(ch)];
        };
        // Cubic convolution (a = -0.5) between sensor positions.
        auto cubic = [](double d) {
            d = std::fabs(d);
            return d <= 1 ? (1.5 * d - 2.5) * d * d + 1 : d < 2 ? ((-0.5 * d + 2.5) * d - 4) * d + 2 : 0.0;
        };
        const double fromFirst = truth.Cpsnr(W, H, [&](int32_t X, int32_t Y, int32_t ch) {
            const double u = (X + truth.fX - dx) / t, v = (Y + truth.fY - dy) / t;
            const int32_t u0 = int32_t(std::floor(u)), v0 = int32_t(std::floor(v));
            const double fu = u - u0, fv = v - v0;
            double wu[4], wv[4];
            for (int32_t k = 0; k < 4; ++k) {
                wu[k] = cubic(k - 1 - fu);
                wv[k] = cubic(k - 1 - fv);
            }
            double sum = 0;
            for (int32_t j = -1; j <= 2; ++j)
                for (int32_t i = -1; i <= 2; ++i)
                    sum += wu[i + 1] * wv[j + 1] * mean(u0 + i, v0 + j, ch);
            return sum;
        });
        std::printf("[ CPSNR    ] %d shots from the back: %.2f dB merged; the first exposure alone%s %.2f dB\n",
                    reference.fShotCount, fromBlock, t == 1 ? "" : " enlarged twice", fromFirst);
        EXPECT_GE(fromBlock, fromFirst + c.fMargin);
    }
}

// A back that sends its samples in the other byte order: read plainly for a merge, each shot
// reaches the merge (and the preshots' comparison) as the same series sent in this machine's
// order does, so the merged block is the same, sample for sample.
TEST(CameraCFShotScript, ASeriesSentInEitherByteOrderMergesTheSame)
{
    const struct {
        int32_t fType;
        const char* fKey;
    } cases[] = {{1, nullptr}, {1, "NoPreshot"}, {7, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.fType << " " << (c.fKey ? c.fKey : ""));
        std::vector<uint16_t> blocks[2];
        for (const bool big : {false, true}) {
            sScriptScene scene(true, SimSeriesShiftTable(false), 0, big);
            std::string key = c.fKey ? c.fKey : "";
            if (c.fKey)
                gDebugManager->SetKey(key, false, 1);
            scene.fCamera.SetMicroShotReady(true);
            scene.PrepareCapture();
            // Each run's block holds other old samples before the series.
            SoilShotBlock(scene.fCamera.Memory(), false, big ? 0x3A5C : 0x5C3A);
            const int32_t run = scene.Run(c.fType, true);
            if (c.fKey)
                gDebugManager->RemoveKey(key, false);
            ASSERT_EQ(run, 0);
            const uint16_t* block = scene.fCamera.ShotBlock();
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(scene.fPictures->Capture(0).fBytes.at(0), big ? 'M' : 'I');
            const size_t pixels = size_t(scene.fCamera.GetRawBuffer()->GetPixelCount());
            blocks[big].assign(block, block + 3 * pixels);
        }
        // The scene stands in the block: its middle lies well above the black level.
        std::vector<uint16_t> middle(blocks[0].begin() + blocks[0].size() / 3, blocks[0].end() - blocks[0].size() / 3);
        std::nth_element(middle.begin(), middle.begin() + middle.size() / 2, middle.end());
        EXPECT_GT(middle[middle.size() / 2], kSimBlackLevel + 256);
        size_t differing = 0, first = blocks[0].size();
        for (size_t i = 0; i < blocks[0].size(); ++i)
            if (blocks[0][i] != blocks[1][i]) {
                first = std::min(first, i);
                ++differing;
            }
        EXPECT_EQ(differing, 0u) << "of " << blocks[0].size() << ", first at " << first << ": "
                                 << (first < blocks[0].size() ? blocks[1][first] : 0) << " for "
                                 << (first < blocks[0].size() ? blocks[0][first] : 0);
    }
}

// The four-shot run's exchange with the back, command by command, against the checked-in log
// Tests/Camera/CFShotFourShotExchange.log (the simulated back's command log: clock, command,
// direction, length, status, sense and the CRC of the bytes that moved). After a deliberate
// change of the road, write it anew with
//   ZR_UPDATE_GOLDEN=1 build/test/Tests/Camera/CameraTests --gtest_filter=CameraCFShotScript.AFourShotRunExchangesTheLoggedCommands
// and review the difference before committing it.
TEST(CameraCFShotScript, AFourShotRunExchangesTheLoggedCommands)
{
    auto run = [] {
        sScriptScene scene(true, SimSeriesShiftTable(false));
        scene.PrepareCapture();
        scene.fSim.Log().Clear();
        EXPECT_EQ(scene.Run(1, true), 0);
        return scene.fSim.Log().Lines();
    };
    const std::vector<std::string> lines = run();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(run(), lines);     // the same run exchanges the same commands
    const std::string path = std::string(ZR_RESOURCES_DIR) + "/../Tests/Camera/CFShotFourShotExchange.log";
    if (const char* update = getenv("ZR_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream out(path, std::ios::binary);
        for (const std::string& line : lines)
            out << line << '\n';
        GTEST_SKIP() << "golden log written to " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::vector<std::string> golden;
    for (std::string line; std::getline(in, line);)
        golden.push_back(line);
    int32_t differences = 0;
    for (size_t i = 0; i < std::min(lines.size(), golden.size()) && differences < 5; ++i)
        if (lines[i] != golden[i]) {
            ADD_FAILURE() << "line " << i + 1 << ": " << lines[i] << "\n  logged: " << golden[i];
            ++differences;
        }
    EXPECT_EQ(lines.size(), golden.size());
}
