// The controller's capture against the simulated first-generation back on the virtual clock:
// the capture types, the gate's refusals, the outcome of a multi-shot capture, cancels, the
// messages on the progress object, the developer test modes, and the transfer-speed and timing
// lines.
#include "../Device/DriverTestSupport.h"
#include "BackCalibrationTestSupport.h"
#include "ConvertedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "SimCaptureSceneSupport.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureManager.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimSlots.h"
#include "UTaskManagerMac.h"
#include "UVideoCameraCMos.h"
#include "UTiffTags.h"
#include "TemporarySupportFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class CCaptureRunDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBackInfo;
    using CQuellmarinHW::fPartialRead;
    using CQuellmarinHW::fStorage;

    void DiscardPendingImages() override
    {
        ++fDiscards;
        CQuellmarinHW::DiscardPendingImages();
    }
    int32_t fDiscards = 0;

    void Prepare()
    {
        Attach(1, 200);
        ReadBackInfo();
        fBackInfo.fShift.fPresent = 1;
        for (int32_t i = 0; i < sShiftTable::kEntries; ++i) {
            fBackInfo.fShift.fEntries[i].fX = int16_t((i % 4) * 256);
            fBackInfo.fShift.fEntries[i].fY = int16_t((i / 4) * 256);
        }
        fPartialRead = 0;
    }
};

class CCaptureRunCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fBusy;
    using CCamera::fCameraState;
    using CCamera::fInitDebug;
    using CCamera::fSensorType;
    // The back initialised and capture ready in the camera state.
    void Ready(int32_t state)
    {
        fBodyType = 143;
        fCameraState = state;
        fBackInitialised = true;
        fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady | kBackInitialised);
    }
    void SetBackInitialised(bool initialised) { fBackInitialised = initialised; }
    void DropRawBuffer() { fRawBuffer.reset(); }
    void SetMicroShotReady(bool ready) { fMicroShotReady = ready; }
    // The back's calibration block as capture initialisation would have loaded it.
    bool PutCalibration(std::vector<uint8_t> block)
    {
        fStreamedCorrection = StreamedCorrectionOfBlock(std::move(block));
        return fStreamedCorrection != nullptr;
    }
    void PutPipeline(CCaptureFetcher* fetcher, CCaptureManager* manager)
    {
        fCaptureFetcher.reset(fetcher);
        fCaptureManager.reset(manager);
    }
    // A live-video processor that runs while the camera is not busy.
    void RunLiveVideo()
    {
        class CRunning : public CVideoCameraCMos {
        public:
            using CVideoCameraCMos::CVideoCameraCMos;
            bool IsRunning() override { return true; }
        };
        fLiveVideo = std::make_unique<CRunning>(this);
    }
    CCameraMemory* Pool() { return fCameraMemory.get(); }
    void DropPool() { fCameraMemory.reset(); }
    bool HasCaptureManager() const { return fCaptureManager != nullptr; }
};

class CCaptureRunProgress : public CProgress {
public:
    void SetText(const char* text) override { fTexts.emplace_back(text ? text : ""); }
    bool IsCancelled() override { return fCancelWhen && fCancelWhen(); }
    std::vector<std::string> fTexts;
    std::function<bool()> fCancelWhen;
};

// The texts of the result keys, each telling its key.
const struct {
    const char* fKey;
    int32_t fResult;
} kCaptureResultKeys[] = {{"CameraProgress#20", 0},  {"CaptureError#0", -1},     {"CameraProgress#21", -2},
                   {"CameraProgress#32", -3}, {"CameraProgress#22", -4},  {"CameraProgress#33", -5},
                   {"CameraProgress#34", -6}, {"CameraProgress#35", -7},  {"CameraProgress#36", -8},
                   {"CaptureError#13", -23},  {"CaptureError#14", -24}};

struct sCaptureRunScene {
    sCaptureRunScene() : fSim(Config())
    {
        fDriver = InstallDriver<CCaptureRunDriver>(fCamera, fHw);
        fDriver->Prepare();
        fPictures = ReadySimBackForCaptures(fSim);
        fDriver->fStorage.fHeaderSize = 4096;
        fSim.Clock().Advance(1000);
        fCamera.SetProgress(&fProgress);
        for (const auto& key : kCaptureResultKeys)
            fMessages.AddText(key.fKey, std::string("text of ") + key.fKey);
        fMessages.AddText("CameraProgress#14", "text of CameraProgress#14");
        char pattern[] = "/tmp/zr-capture-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "/tmp";
        // The application's event poll keeps the driver's image table while the script waits.
        fProgress.fCancelWhen = [this] {
            fDriver->PollForRemoteExposures(true, nullptr);
            return false;
        };
        TakeLogEntries();
    }
    ~sCaptureRunScene()
    {
        std::error_code error;
        std::filesystem::remove_all(fFolder, error);
        debugValue[38] = 0;
        debugValue[48] = 0;
    }
    static sSimBackConfig Config() { return SmallCaptureBackConfig(kSensorType); }
    // The raw buffer made for the scene's captures, the camera ready in `state`.
    void Prepare(int32_t state = 18)
    {
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(fPictures->Parameters(0, 1000, 1), capture), 0);
        fCamera.fSensorType = kSensorType;
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
        ASSERT_TRUE(fCamera.PutCalibration(capture.fCalibrationBlock));
        fCamera.SetMicroShotReady(true);
        fCamera.Ready(state);
    }
    std::string Path(const char* name) const { return fFolder + "/" + name; }
    int32_t Capture(int32_t type, const std::string& path, double value = 0)
    {
        fDontDraw = true;
        return fCamera.Capture(type, CFileSpec(path.c_str()), fDontDraw, &fProgress, value, 0);
    }
    // Halves the samples between the fractions `from` and `to` of the second shot of a four-shot
    // series (picture 3, after the preshot, the dark frame and the first exposure) before the
    // camera reads it.
    void DarkenSecondShot(double from, double to, bool& darkened)
    {
        fProgress.fCancelWhen = [this, from, to, &darkened] {
            fDriver->PollForRemoteExposures(true, nullptr);
            const std::vector<sSimPicture> taken = fPictures->Taken();
            if (!darkened && taken.size() > 3 && taken[3].fSlot >= 0) {
                std::vector<uint8_t> bytes = fPictures->SlotBytes(fPictures->Capture(3));
                const size_t begin = size_t(double(bytes.size() / 2) * from) * 2;
                const size_t end = size_t(double(bytes.size() / 2) * to) * 2;
                for (size_t i = begin; i + 1 < end; i += 2) {
                    const uint16_t sample = uint16_t(bytes[i] | bytes[i + 1] << 8);
                    bytes[i] = uint8_t((sample / 2) & 0xFF);
                    bytes[i + 1] = uint8_t((sample / 2) >> 8);
                }
                fSim.Back().Reads().SetPicture(uint32_t(taken[3].fSlot), bytes);
                darkened = true;
            }
            return false;
        };
    }
    bool ShotKindsTaken(uint32_t kind) const
    {
        const std::vector<sSimPicture> taken = fPictures->Taken();
        return std::any_of(taken.begin(), taken.end(), [kind](const sSimPicture& p) { return p.fShotKind == kind; });
    }

    static constexpr int32_t kSensorType = 10;
    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CTestMessageFactory fMessages;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CCaptureRunCamera fCamera;
    CCaptureRunDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    CCaptureRunProgress fProgress;
    std::string fFolder;
    bool fDontDraw = true;
};

void SetCaptureRunKey(const char* name, double value)
{
    std::string key(name);
    gDebugManager->SetKey(key, false, value);
}

bool CaptureFileExists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}   // namespace

// Gate refusals: each answers its result with its message, clears the single-shot flag, leaves
// no file and keeps the busy flag as it was.
TEST(CameraCapture, TheGateRefusesWithItsResult)
{
    struct sCase {
        const char* fWhat;
        std::function<void(sCaptureRunScene&)> fSetUp;
        int32_t fResult;
        bool fBusyAfter;
    };
    const sCase cases[] = {
        {"no raw buffer",
         [](sCaptureRunScene& s) {
             s.Prepare();
             s.fCamera.DropRawBuffer();
         },
         -10, false},
        {"busy",
         [](sCaptureRunScene& s) {
             s.Prepare();
             s.fCamera.fBusy = true;
         },
         -1, true},
        {"no device", [](sCaptureRunScene& s) { s.Prepare(CCamera::kStateNoCamera); }, -4, false},
        {"live video running",
         [](sCaptureRunScene& s) {
             s.Prepare();
             s.fCamera.RunLiveVideo();
         },
         -4, false},
        {"a state without captures",
         [](sCaptureRunScene& s) {
             s.Prepare();
             s.fCamera.Ready(2);
         },
         -4, false},
        {"back not initialised",
         [](sCaptureRunScene& s) {
             s.Prepare();
             s.fCamera.SetBackInitialised(false);
         },
         -14, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sCaptureRunScene scene;
        c.fSetUp(scene);
        const std::string path = scene.Path("refused.vxf");
        EXPECT_EQ(scene.Capture(0, path), c.fResult);
        EXPECT_EQ(scene.fCamera.IsBusy(), c.fBusyAfter);
        EXPECT_FALSE(CaptureFileExists(path));
        EXPECT_TRUE(scene.fPictures->Taken().empty());
        EXPECT_FALSE(scene.fDontDraw);
        const std::vector<std::string> log = TakeLogEntries();
        if (c.fResult != -10 && c.fResult != -14) {
            ASSERT_FALSE(scene.fProgress.fTexts.empty());
            EXPECT_EQ(scene.fProgress.fTexts.back(),
                      c.fResult == -1 ? "text of CaptureError#0" : "text of CameraProgress#22");
        }
        char refusal[32];
        std::snprintf(refusal, sizeof refusal, " A(%d)", c.fResult);
        EXPECT_TRUE(LogHas(log, refusal));
    }
}

// A capture refused as busy leaves the memory of the capture under way alone.
TEST(CameraCapture, ABusyRefusalKeepsTheRawPlane)
{
    sCaptureRunScene scene;
    scene.Prepare();
    const uint16_t* plane = scene.fCamera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane);
    scene.fCamera.fBusy = true;
    EXPECT_EQ(scene.Capture(1, scene.Path("busy.vxf")), -1);
    EXPECT_EQ(scene.fCamera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane), plane);
    EXPECT_TRUE(scene.fCamera.IsBusy());
}

// Each type of a host-triggered capture: the back takes the type's exposures, a capture of one
// or more shots is saved with the raw samples the back sent (the merged block for a series), and
// the progress shows success; a preview capture has no script on a card back and is refused.
TEST(CameraCapture, EachTypeIsTakenAndSaved)
{
    const struct {
        int32_t fType;
        int32_t fResult;
        size_t fPictures;   // exposures the back takes
    } cases[] = {{0, 0, 1}, {1, 0, 6}, {3, -4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fType);
        sCaptureRunScene scene;
        scene.Prepare();
        const std::string path = scene.Path("capture.vxf");
        EXPECT_EQ(scene.Capture(c.fType, path, 2.0), c.fResult);
        EXPECT_EQ(scene.fPictures->Taken().size(), c.fPictures);
        EXPECT_EQ(CaptureFileExists(path), c.fResult == 0);
        EXPECT_FALSE(scene.fCamera.IsBusy());
        ASSERT_FALSE(scene.fProgress.fTexts.empty());
        EXPECT_EQ(scene.fProgress.fTexts.back(),
                  c.fResult == 0 ? "text of CameraProgress#20" : "text of CameraProgress#22");
        if (c.fResult == 0) {
            EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusDone);
            EXPECT_EQ(scene.fCamera.GetCaptureInfo().GetDocument(), nullptr);
            // The exposure value went to the back in milliseconds.
            ASSERT_FALSE(scene.fPictures->Taken().empty());
            EXPECT_EQ(scene.fPictures->Taken().back().fExposureMs, 2000u);
        }
        if (c.fType == 0 && c.fResult == 0) {
            // The file holds the raw samples the file road's conversion makes of the capture the
            // back served.
            std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(scene.fPictures->Capture(0).fBytes);
            ASSERT_NE(expected, nullptr);
            const std::vector<uint16_t> want = DecodedMosaic(*expected);
            ASSERT_FALSE(want.empty());
            EXPECT_TRUE(RawSamplesOf(path) == want);
            EXPECT_EQ(scene.fCamera.GetCaptureCount(), 1);
        }
    }
}

// A shift table of whole-pixel steps (the low bytes of its first two positions equal) allows four
// shots but neither micro-steps nor six shots: the capture asks the same question as the type
// check and refuses them before the back is asked, host-triggered and in the remote state. The
// letter in the trace's parentheses is the quiet flag (false in the remote state, where the
// refusal is logged); the answer is the trace's last letter.
TEST(CameraCapture, AWholePixelShiftTableRefusesMicroStepsAndSixShots)
{
    for (const auto& [state, type] : {std::pair{18, 2}, std::pair{1, 7}}) {
        SCOPED_TRACE("state " + std::to_string(state) + ", type " + std::to_string(type));
        sCaptureRunScene scene;
        scene.Prepare(state);
        EXPECT_TRUE(scene.fCamera.CanDoThisCaptureType(1, true, false));
        EXPECT_FALSE(scene.fCamera.CanDoThisCaptureType(type, true, false));
        const std::string path = scene.Path("refused.vxf");
        EXPECT_EQ(scene.Capture(type, path), -4);
        EXPECT_TRUE(scene.fPictures->Taken().empty());
        EXPECT_FALSE(CaptureFileExists(path));
        ASSERT_FALSE(scene.fProgress.fTexts.empty());
        EXPECT_EQ(scene.fProgress.fTexts.back(), "text of CameraProgress#22");
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, " A(-4)"));
        const std::string trace = std::string("CCamera::CanDoThisCaptureType(") + (type == 2 ? "Micro" : "6shot") +
                                  ",F) Camera=143 Stat=1 ";
        const auto logged = std::find_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.find(trace) != std::string::npos;
        });
        ASSERT_EQ(logged != log.end(), state == 1);
        if (state == 1)
            EXPECT_EQ(logged->back(), 'F');
    }
}

// The developer test mode 102 makes a single capture a four-shot one, saved merged; a cancel ends
// the mode.
TEST(CameraCapture, TheDeveloperTestModesChangeTheType)
{
    const struct {
        size_t fCancelAfter;    // exposures taken when the capture is cancelled; 0: none
        int32_t fResult;
        uint16_t fModeAfter;
    } cases[] = {{0, 0, 102}, {3, -2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fCancelAfter);
        sCaptureRunScene scene;
        scene.Prepare();
        if (c.fCancelAfter)
            scene.fProgress.fCancelWhen = [&scene, &c] {
                scene.fDriver->PollForRemoteExposures(true, nullptr);
                return scene.fPictures->Taken().size() >= c.fCancelAfter;
            };
        debugValue[48] = 102;
        const std::string path = scene.Path("test.vxf");
        EXPECT_EQ(scene.Capture(0, path), c.fResult);
        EXPECT_EQ(debugValue[48], c.fModeAfter);
        EXPECT_EQ(CaptureFileExists(path), c.fResult == 0);
        if (c.fResult == 0) {
            EXPECT_EQ(scene.fPictures->Taken().size(), 6u);
            EXPECT_EQ(CRawImageFile(CFileSpec(path.c_str()), false, 0).GetShotCount(), 4);
        } else {
            EXPECT_EQ(scene.fDriver->fDiscards, 1);
        }
    }
}

// The pool prepared for a capture: a single shot needs the pool's first buffer, a series also the
// block of the multi-shot layout (none in the remote layout). A raw plane off the first buffer
// (lent to a slot of the capture manager) moves onto it for a series, and the idle manager goes.
TEST(CameraCapture, ThePoolIsPreparedForTheCapture)
{
    const struct {
        const char* fWhat;
        bool fPool;
        int32_t fMode;
        bool fPlaneLent;
        bool fMulti;
        bool fPrepared;
        bool fPlaneMoved;     // the plane is the pool's first buffer after
        bool fManagerKept;
    } cases[] = {
        {"no pool", false, CCameraMemory::kMultiShot, false, true, false, false, true},
        {"single", true, CCameraMemory::kSingle, false, false, true, false, true},
        {"single, plane lent", true, CCameraMemory::kSingle, true, false, true, false, true},
        {"series", true, CCameraMemory::kMultiShot, false, true, true, false, true},
        {"series, plane lent", true, CCameraMemory::kMultiShot, true, true, true, true, false},
        {"series in the remote layout", true, CCameraMemory::kRemote, false, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CTaskManagerMac tasks;   // outlives the camera's fetcher and manager
        sCaptureRunScene scene;
        scene.Prepare();
        auto* fetcher = new CCaptureFetcher(scene.fDriver, &tasks);
        scene.fCamera.PutPipeline(fetcher, new CCaptureManager(fetcher, 1, &tasks, &DriverTicks, nullptr, nullptr));
        CRawImageBuffer* raw = scene.fCamera.GetRawBuffer();
        std::vector<uint16_t> lent;
        if (c.fPlaneLent) {
            lent.assign(size_t(scene.fCamera.Pool()->GetBufferSize()), 0);
            raw->SetRawPlane(lent.data());
        }
        const uint16_t* before = raw->GetPlane(CRawImageBuffer::kRawPlane);
        if (c.fPool)
            scene.fCamera.Pool()->SetMode(c.fMode, 1);
        else
            scene.fCamera.DropPool();
        EXPECT_EQ(scene.fCamera.PrepareCaptureMemory(c.fMulti), c.fPrepared);
        const uint16_t* after = raw->GetPlane(CRawImageBuffer::kRawPlane);
        if (c.fPlaneMoved)
            EXPECT_EQ(after, scene.fCamera.Pool()->GetBuffer(0));
        else
            EXPECT_EQ(after, before);
        EXPECT_EQ(scene.fCamera.HasCaptureManager(), c.fManagerKept);
    }
}

// A four-shot capture whose second shot comes out darker fails the level check: the file is
// kept, the capture answers 0 and its status says 8; the message is the level message.
TEST(CameraCapture, AShotOutOfLevelIsReportedByTheStatus)
{
    sCaptureRunScene scene;
    scene.Prepare();
    bool darkened = false;
    scene.DarkenSecondShot(0.0, 1.0, darkened);
    const std::string path = scene.Path("levels.vxf");
    EXPECT_EQ(scene.Capture(1, path), 0);
    EXPECT_TRUE(darkened);
    EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusShotMissing);
    EXPECT_TRUE(CaptureFileExists(path));
    ASSERT_FALSE(scene.fProgress.fTexts.empty());
    EXPECT_EQ(scene.fProgress.fTexts.back(), "text of CameraProgress#33");
}

// A merge without a limit for its bad pixels (the factor set to 0) is rejected: status 9,
// answer 0, file kept.
TEST(CameraCapture, ARejectedMergeIsReportedByTheStatus)
{
    sCaptureRunScene scene;
    scene.Prepare();
    SetCaptureRunKey("MaxBadPixelThrFactor", 0);
    const std::string path = scene.Path("rejected.vxf");
    EXPECT_EQ(scene.Capture(1, path), 0);
    EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusNoValidData);
    EXPECT_TRUE(CaptureFileExists(path));
    ASSERT_FALSE(scene.fProgress.fTexts.empty());
    EXPECT_EQ(scene.fProgress.fTexts.back(), "text of CameraProgress#34");
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "no divisor (Rejected)"));
}

// A cancel at each stage of a capture answers -2, discards the back's pending images and leaves
// no file.
TEST(CameraCapture, ACancelAtEachStageDiscardsThePendingImages)
{
    // The stage: the exposures the back has taken when the cancel comes.
    for (const size_t stage : {size_t(0), size_t(1), size_t(3), size_t(6)}) {
        SCOPED_TRACE(stage);
        sCaptureRunScene scene;
        scene.Prepare();
        scene.fProgress.fCancelWhen = [&scene, stage] {
            scene.fDriver->PollForRemoteExposures(true, nullptr);
            return scene.fPictures->Taken().size() >= stage;
        };
        const std::string path = scene.Path("cancelled.vxf");
        EXPECT_EQ(scene.Capture(1, path), -2);
        EXPECT_FALSE(CaptureFileExists(path));
        ASSERT_FALSE(scene.fProgress.fTexts.empty());
        EXPECT_EQ(scene.fProgress.fTexts.back(), "text of CameraProgress#21");
        EXPECT_EQ(scene.fDriver->fDiscards, 1);
    }
}

// The transfer rate after a capture, as the driver measured the picture's read over the link: a
// change of the link's rate by more than 10 % either way from the last rate noted is appended to
// the connection trace and logged; a change of 5 % is not, and neither is a second capture over
// an unchanged link.
TEST(CameraCapture, ATransferRateChangeAboveTenPerCentIsNoted)
{
    sCaptureRunScene scene;
    scene.Prepare();
    const struct {
        double fMegabytes;   // the link's rate, MiB a second
        bool fNoted;
    } steps[] = {{2.0, true}, {2.1, false}, {1.9, false}, {2.6, true}, {2.6, false}, {2.0, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fMegabytes);
        scene.fSim.Back().SetTransferRate(uint32_t(step.fMegabytes * 1048576.0));
        const std::string trace = scene.fCamera.fInitDebug;
        EXPECT_EQ(scene.Capture(0, scene.Path("rate.vxf")), 0);
        const std::vector<std::string> log = TakeLogEntries();
        // The measured rate: the picture's bytes over its read time on the virtual clock, which
        // also holds each command's own time on the link.
        const double measured = scene.fDriver->GetTransferRate() / 1048576.0;
        EXPECT_LE(measured, step.fMegabytes);
        EXPECT_GT(measured, step.fMegabytes * 0.75);
        char line[64];
        std::snprintf(line, sizeof line, "Capture() %.1fMB/s", measured);
        EXPECT_EQ(LogHas(log, line), step.fNoted);
        const std::string added = scene.fCamera.fInitDebug.substr(std::min(trace.size(), scene.fCamera.fInitDebug.size()));
        EXPECT_EQ(added.find(" TransferSpeed(") != std::string::npos, step.fNoted) << added;
        if (step.fNoted) {
            std::snprintf(line, sizeof line, " %.1fMB/s)", measured);
            EXPECT_NE(added.find(line), std::string::npos) << added;
        }
    }
}

// With "capturetimer" a capture prints the timing table: the log's columns with the capture's
// own, and the line of its image id.
TEST(CameraCapture, TheCaptureTimerPrintsTheTableOfTheRun)
{
    sCaptureRunScene scene;
    scene.Prepare();
    CCaptureTimingLog* timing = scene.fDriver->GetTimingLog();
    ASSERT_NE(timing, nullptr);
    // The captures the back's poll saw, in its first slot.
    for (int32_t id = 1; id <= 8; ++id)
        timing->AddEntry(0, id);
    SetCaptureRunKey("capturetimer", 1);
    EXPECT_EQ(scene.Capture(0, scene.Path("timed.vxf")), 0);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "CaptureTimer:"));
    EXPECT_TRUE(LogHas(log, "\tCapt to MakeShot\tMakeShot\tMakeShot to CaptDone\tCaptDone to Capt"
                            "\tSingleShotRead\tSingleShotWait"));
    EXPECT_FALSE(LogHas(log, "\tCaptMgrStart"));
    ASSERT_EQ(scene.fPictures->Taken().size(), 1u);
    const int32_t id = int32_t(scene.fPictures->Taken()[0].fImageId);
    char line[400];
    ASSERT_TRUE(timing->FormatEntry(line, int32_t(sizeof line), id));
    EXPECT_TRUE(LogHas(log, line));
    // The capture's values: its four stages, two of the manager's record and the single shot.
    const int32_t index = timing->FindEntry(id);
    ASSERT_GE(index, 0);
    // The conversion's eight timings of the shot, then the capture's seven values.
    EXPECT_EQ(timing->GetEntry(index)->fExtraCount, 15);
    EXPECT_NE(timing->GetEntry(index)->fCaptureStart, 0);
}

// Results of the capture manager, the card-back shot and the file writing show their messages;
// the gate's own results are covered above.
TEST(CameraCapture, EachResultKeyHasItsMessage)
{
    sCaptureRunScene scene;
    for (const auto& key : kCaptureResultKeys) {
        SCOPED_TRACE(key.fKey);
        EXPECT_EQ(CCamera::CaptureResultMessage(key.fResult), std::string("text of ") + key.fKey);
    }
    EXPECT_EQ(CCamera::CaptureResultMessage(-10), "");
    EXPECT_EQ(CCamera::CaptureResultMessage(-14), "");
}

// A tethered capture in the camera's remote state goes through the camera's capture manager: the
// manager finishes the capture the back sent (its file is written later, through the manager's
// writer), success shows no message, and the timing table has the manager's columns.
TEST(CameraCapture, ARemoteCaptureGoesThroughTheCaptureManager)
{
    CInstalledStreamFactory factory;
    CTemporarySupportFolder support;
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    CTestMessageFactory messages;
    messages.AddText("CameraProgress#20", "text of CameraProgress#20");
    sSimBackConfig config;
    config.fGeneration = eSimGeneration::kFirstGeneration;
    config.fFirmwareRevision = 170;
    config.fSystemStatusPage = false;
    config.fTransferBytesPerSecond = 40000000;
    config.fTransferUnitCount = 16;
    CSimFixture sim(config);
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 500;
    spec.fSensorType = 7;
    sSimRemoteCapture remote;
    sCaptureResult file;
    ASSERT_TRUE(MakeSimRemoteCapture(spec, remote, &file));

    CTaskManagerMac tasks;
    std::vector<uint8_t> block;
    std::unique_ptr<CMorvaneCFCalibration> calibration;
    CHWInterfaceSCSITaskMac hw;
    CCaptureRunCamera camera;
    CCaptureRunDriver* driver = InstallDriver<CCaptureRunDriver>(camera, hw);
    driver->Attach(1, 170);
    driver->fStorage.fHeaderSize = 65536;
    sim.Back().Slots().SetSlotCount(8);

    // The back's calibration, as the capture asks for it.
    sim.Back().Reads().SetCalibration(file.fCalibrationBlock);
    block.assign(file.fCalibrationBlock.size() + 4096, 0);
    int32_t length = int32_t(block.size());
    ASSERT_EQ(driver->ReadCalibrationHeader(block.data(), &length, 1, nullptr), 0);
    block.resize(size_t(length));
    calibration = BackCalibrationOfCapture(block, file.fBytes);
    ASSERT_NE(calibration, nullptr);

    camera.fSensorType = spec.fSensorType;
    bool changed = false;
    ASSERT_TRUE(camera.AllocateRawBuffer(file.fRawWidth, file.fRawHeight, changed));
    auto* fetcher = new CCaptureFetcher(driver, &tasks);
    auto* manager = new CCaptureManager(fetcher, 1, &tasks, &DriverTicks, nullptr, nullptr);
    manager->SetCalibration(calibration.get());
    camera.PutPipeline(fetcher, manager);
    ASSERT_TRUE(ScriptSimRemoteBurst(sim.Back(), uint64_t(sim.Clock().Peek()) + 10, 0, 0, {remote}));
    // The event poll's part: the fetch started and the slot run until the capture is finished.
    ASSERT_TRUE(RunSlotsUntilACaptureIsFinished(*driver, *fetcher, *manager));
    // The camera counts what its fetcher holds.
    EXPECT_EQ(CCaptureRunCamera().CountFetcherCaptures(true), 0);
    EXPECT_EQ(camera.CountFetcherCaptures(true), 1);
    EXPECT_EQ(camera.CountFetcherCaptures(false), fetcher->CountCaptures(false));
    CCaptureTimingLog* timing = driver->GetTimingLog();
    ASSERT_NE(timing, nullptr);
    timing->AddEntry(0, 500);
    SetCaptureRunKey("capturetimer", 1);
    SetCaptureRunKey("capturetiming", 1);
    camera.Ready(1);
    CCaptureRunProgress progress;
    bool dontDraw = true;
    const std::string path = support.Path() + "/managed.vxf";
    EXPECT_EQ(camera.Capture(0, CFileSpec(path.c_str()), dontDraw, &progress, 0, 0), 0);
    EXPECT_EQ(camera.GetCaptureStatus(), CCaptureInfo::kStatusDone);
    EXPECT_FALSE(dontDraw);
    EXPECT_TRUE(progress.fTexts.empty());
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "\tCapt to MakeShot\tMakeShot\tMakeShot to CaptDone\tCaptDone to Capt\tCaptMgrStart"
                            "\tCaptMgrDone\tCaptMgrWWStart\tCaptMgrWStart\tCaptMgrWDone\tCaptMgrRWait\tWaitThread"));
    EXPECT_TRUE(LogHas(log, "WaitThread\t"));
    EXPECT_TRUE(LogHas(log, "Capture(Single Remote) Time="));
    EXPECT_TRUE(LogHas(log, "Capture(dontDrawPreview=F) 0 done status=2 "));
    const int32_t index = timing->FindEntry(500);
    ASSERT_GE(index, 0);
    EXPECT_EQ(timing->GetEntry(index)->fExtraCount, 11);
    char line[400];
    ASSERT_TRUE(timing->FormatEntry(line, int32_t(sizeof line), 500));
    EXPECT_TRUE(LogHas(log, line));
}
