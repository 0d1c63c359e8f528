// Multi-shot captures through the controller's capture against the simulated first-generation
// back on the virtual clock: the back moves its sensor through its shift table, the capture merges
// the series while it is taken, writes the merged picture as the capture's document, and the
// document read back develops. Its picture is measured against the scene the back saw, beside the
// first exposure of the same series developed alone.
#include "../Device/DriverTestSupport.h"
#include "ConvertedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MultiShotTestSupport.h"
#include "NeutralDevelopment.h"
#include "SeriesDevelopment.h"
#include "SimCaptureSceneSupport.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraImage.h"
#include "UCaptureGenerator.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UMorvaneCFCalibration.h"
#include "UMultiShotDocument.h"
#include "UProcessParams.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimSlots.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class CSeriesDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBackInfo;
    using CQuellmarinHW::fPartialRead;
    using CQuellmarinHW::fStorage;

    void Prepare(const std::vector<std::pair<int8_t, int8_t>>& table)
    {
        Attach(1, 200);
        ReadBackInfo();
        fBackInfo.fShift.fPresent = 1;
        for (int32_t i = 0; i < sShiftTable::kEntries; ++i) {
            fBackInfo.fShift.fEntries[i].fX = int16_t(table[size_t(i)].first);
            fBackInfo.fShift.fEntries[i].fY = int16_t(table[size_t(i)].second);
        }
        fBackInfo.fOrientation = 3;
        fPartialRead = 0;
    }
    // Notes the exposure the back is set to when the host takes its dark frame.
    int32_t TakePicture(int32_t type, int32_t hostValue, int32_t shotParameter, int32_t shotCount, int32_t interval,
                        bool skipWait) override
    {
        if (hostValue == 1024) {
            fDarkAsked = GetBackExposure();
            if (fDarkTakenAt != 0)
                SetBackExposure(fDarkTakenAt);
        }
        return CQuellmarinHW::TakePicture(type, hostValue, shotParameter, shotCount, interval, skipWait);
    }
    uint32_t fDarkAsked = 0;
    // A back that takes its dark frame at an exposure of its own (0: the one asked).
    uint32_t fDarkTakenAt = 0;
};

class CSeriesCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fDarkFrameList;
    using CCamera::fSensorType;
    using CCamera::fStreamedCorrection;
    void Ready()
    {
        fBodyType = 143;
        fCameraState = 18;
        fBackInitialised = true;
        fMicroShotReady = true;
        fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady | kBackInitialised);
    }
    // The back's calibration block as capture initialisation would have loaded it.
    bool PutCalibration(std::vector<uint8_t> block)
    {
        CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
        stream.SetLittleEndian();
        auto correction = std::make_unique<CStreamedShotCorrection>();
        correction->LoadCalibration(stream, false);
        if (!correction->GetCalibration() || !correction->GetCalibration()->GetHeader())
            return false;
        fStreamedCorrection = std::move(correction);
        return true;
    }
    CCameraMemory& Memory() { return *fCameraMemory; }
};

// Keeps the values and texts the capture shows; the application's event poll keeps the driver's
// image table while the capture waits.
class CSeriesProgress : public CProgress {
public:
    void SetValue(int32_t value) override { fValues.push_back(value); }
    void SetText(const char* text) override { fTexts.emplace_back(text ? text : ""); }
    bool IsCancelled() override
    {
        if (fPoll)
            fPoll();
        return fGiveUp && fGiveUp();
    }
    std::vector<int32_t> fValues;
    std::vector<std::string> fTexts;
    std::function<void()> fPoll;
    std::function<bool()> fGiveUp;
};

struct sSeriesScene {
    // `rawCorrectionFlags`: the captures' flags; -1, what the generator gives.
    sSeriesScene(bool sixteen, uint32_t preshotSettle, int64_t rawCorrectionFlags = -1)
        : fTable(SimSeriesShiftTable(sixteen)), fSim(Config(fTable, preshotSettle, rawCorrectionFlags))
    {
        fDriver = InstallDriver<CSeriesDriver>(fCamera, fHw);
        fDriver->Prepare(fTable);
        fPictures = ReadySimBackForCaptures(fSim);
        fDriver->fStorage.fHeaderSize = 4096;
        fSim.Clock().Advance(1000);
        fCamera.SetProgress(&fProgress);
        fMessages.AddText("CameraProgress#20", "captured");
        fProgress.fPoll = [this] { fDriver->PollForRemoteExposures(true, nullptr); };
        // A series that stops coming ends as a cancel instead of waiting for ever.
        fProgress.fGiveUp = [this] { return fSim.Clock().Peek() > 3600 * 1000; };
        char pattern[] = "/tmp/zr-series-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "/tmp";
        TakeLogEntries();
    }
    ~sSeriesScene()
    {
        std::error_code error;
        std::filesystem::remove_all(fFolder, error);
    }
    static sSimBackConfig Config(const std::vector<std::pair<int8_t, int8_t>>& table, uint32_t preshotSettle,
                                 int64_t rawCorrectionFlags = -1)
    {
        sSimBackConfig config = SmallCaptureBackConfig(kSensorType);
        config.fShiftTable = table;
        config.fPreshotSettle = preshotSettle;
        config.fScene.Parameters().fRawCorrectionFlags = rawCorrectionFlags;
        return config;
    }
    // The raw buffer made for the scene's captures and the camera ready for captures of every
    // type; with `calibrated` the back's calibration loaded (the reads go through it), else plain
    // reads that leave the samples the back sent.
    void Prepare(bool calibrated)
    {
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(fPictures->Parameters(0, 1000, 1), capture), 0);
        fCamera.fSensorType = kSensorType;
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed));
        if (calibrated)
            ASSERT_TRUE(fCamera.PutCalibration(capture.fCalibrationBlock));
        // The scene's colour field changes from pixel to pixel, so the mean of a colour's sites
        // differs from one stop of the sensor to the next by up to a sixth.
        fPreferences.fPreferences.fMultiShotThresholdLow = 0.25;
        fCamera.GetRawBuffer()->SetLevelTolerance(25);
        fCamera.Ready();
    }
    std::string Path(const std::string& name) const { return fFolder + "/" + name; }
    int32_t Capture(int32_t type, const std::string& path, double value)
    {
        bool dontDraw = true;
        return fCamera.Capture(type, CFileSpec(path.c_str()), dontDraw, &fProgress, value, 0);
    }
    // The exposures the back took, in order (SeriesLetters).
    std::string Letters(std::vector<size_t>& shots) const { return SeriesLetters(*fPictures, 0, SIZE_MAX, shots); }

    static constexpr int32_t kSensorType = 10;
    std::vector<std::pair<int8_t, int8_t>> fTable;
    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CTestMessageFactory fMessages;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CSeriesCamera fCamera;
    CSeriesDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    CSeriesProgress fProgress;
    std::string fFolder;
};

// Where the reads of a script's letters start on the capture's progress: each letter has an
// equal step of the range, a fifth of it for the picture wait before the read. When the preshots
// match after `skipAfter` of them, the rest are skipped and the letters left share what is left
// of the range.
std::vector<int32_t> ReadStarts(const std::string& script, int32_t end, int32_t skipAfter)
{
    int32_t start = 0, step = end / int32_t(script.size()), preshots = 0;
    std::vector<int32_t> starts;
    for (size_t i = 0; i < script.size() && script[i] != 'E'; ++i) {
        if (script[i] == 'P' && skipAfter && preshots >= skipAfter)
            continue;
        starts.push_back(start + step / 5);
        if (script[i] == 'P' && ++preshots == skipAfter) {
            int32_t left = 0;
            for (size_t j = i; j < script.size(); ++j)
                left += script[j] != 'P' || j == i;
            step = (end - start) / left;
        }
        start += step;
    }
    return starts;
}

bool IsSubsequence(const std::vector<int32_t>& wanted, const std::vector<int32_t>& values)
{
    size_t at = 0;
    for (int32_t value : values)
        if (at < wanted.size() && value == wanted[at])
            ++at;
    return at == wanted.size();
}

}   // namespace

// Four shots taken by the capture: the back's exposures, the capture's outcome, the steps of the
// progress, and the document written
// (three samples a position, the shot count and the positions in tag 33). Without preshots the
// dark frame is taken at the exposure the back had before it, which the back has again after.
TEST(CameraCaptureSeries, SeriesCapturesAreWrittenMerged)
{
    const struct {
        int32_t fType;
        const char* fKey;     // a key of the run, or none
        uint32_t fSettle;     // preshots the back drifts before it settles
        const char* fLetters; // the exposures the back took: P, B, or S (a series' shot)
        int32_t fSkipAfter;   // the preshot that matched the one before it (0: none compared)
    } cases[] = {
        {1, nullptr, 0, "PBSSSS", 0},
        {1, "NoPreshot", 0, "BSSSS", 0},
        {2, nullptr, 0, "PBSSSSSSSSSSSSSSSS", 0},
        // Stepped sixteen shots: the third preshot still drifts, the fourth matches it and the
        // fifth is skipped.
        {2, "NoFastMicro", 3, "PPPPBSSSSSSSSSSSSSSSS", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.fType << " " << (c.fKey ? c.fKey : "") << " settle "
                                        << c.fSettle);
        sSeriesScene scene(c.fType == 2, c.fSettle);
        scene.Prepare(true);
        SoilShotBlock(scene.fCamera.Memory(), c.fType == 2, 30000);
        std::unique_ptr<CScopedKey> key;
        if (c.fKey)
            key = std::make_unique<CScopedKey>(c.fKey);
        const std::string path = scene.Path("series.vxf");
        ASSERT_EQ(scene.Capture(c.fType, path, 2.0), 0);
        key.reset();
        EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusDone);
        ASSERT_FALSE(scene.fProgress.fTexts.empty());
        EXPECT_EQ(scene.fProgress.fTexts.back(), "captured");
        std::vector<size_t> shots;
        const std::string letters = scene.Letters(shots);
        EXPECT_EQ(letters, c.fLetters);
        const int32_t count = int32_t(shots.size());
        ASSERT_EQ(count, c.fType == 1 ? 4 : 16);

        // The dark frame at the exposure set for the capture, which the back keeps.
        const size_t dark = letters.find('B');
        ASSERT_NE(dark, std::string::npos);
        EXPECT_EQ(scene.fDriver->fDarkAsked, 2000u);
        EXPECT_EQ(scene.fPictures->Taken()[dark].fExposureMs, 2000u);
        EXPECT_EQ(scene.fDriver->GetBackExposure(), 2000u);

        // Each letter's read started where its step says.
        const std::string script =
            CCamera::GetCFShotScript(c.fType, true, c.fKey && !std::strcmp(c.fKey, "NoFastMicro"),
                                     c.fKey && !std::strcmp(c.fKey, "NoPreshot"));
        const std::vector<int32_t> starts = ReadStarts(script, c.fType == 1 ? 4000 : 16000, c.fSkipAfter);
        EXPECT_TRUE(IsSubsequence(starts, scene.fProgress.fValues))
            << testing::PrintToString(starts) << " in " << testing::PrintToString(scene.fProgress.fValues);

        // The document: the merged picture, three samples a position, the shot count and positions.
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        EXPECT_EQ(document.GetShotCount(), count);
        EXPECT_EQ(document.GetComponentCount(), 3);
        int32_t values[33] = {};
        uint32_t found = 33;
        ASSERT_NE(document.GetRawHeader(), nullptr);
        ASSERT_TRUE(document.GetRawHeader()->GetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, values, found));
        ASSERT_EQ(found, uint32_t(2 * count + 1));
        EXPECT_EQ(values[0], count);
        // The merged strip is the document's only raw image: the last exposure's plane is not
        // stored beside it.
        EXPECT_EQ(document.GetRawHeader()->FindTag(kRawIfd, kRawData), nullptr);
    }
    TakeLogEntries();
}

// Without preshots the dark frame is judged at the exposure its own header gives: the exposure
// the back had before it is the one asked for it, and the header's back exposure then replaces
// it for the black list the dark frame makes. Here the back takes the dark frame at 3000 ms of
// its own; above 4000 ms the list's threshold follows the exposure, so a ladder of hot pixels in
// the dark frame tells the two apart.
TEST(CameraCaptureSeries, WithoutPreshotsTheDarkFrameIsJudgedAtItsHeadersExposure)
{
    // A back that leaves all of its calibration to the host (defective pixels excepted), its
    // listed defective columns too: the dark frame keeps their offsets, which the list takes at
    // one exposure and not at the other.
    sSeriesScene scene(false, 0, 0x400);
    std::vector<CSimPictures::sHotPixel> hot;
    for (int32_t i = 0; i < 96; ++i)
        hot.push_back({10 + 20 * (i % 12), 10 + 20 * (i / 12), 4 + i});
    scene.fPictures->SetHotPixels(hot);
    scene.Prepare(true);
    const std::string dumps = scene.Path("dumps");
    ASSERT_TRUE(std::filesystem::create_directories(dumps));
    ASSERT_EQ(setenv("ZR_DUMP_DIR", dumps.c_str(), 1), 0);
    struct sRestore {
        ~sRestore() { unsetenv("ZR_DUMP_DIR"); }
    } restore;
    // The list's threshold set above the noise the calibrated frame keeps, where it decides.
    CScopedKey divider("MultiNoiseLeveldivider", 1);
    constexpr uint32_t kBefore = 20000, kTaken = 3000;   // ms
    scene.fDriver->fDarkTakenAt = kTaken;
    {
        CScopedKey noPreshot("NoPreshot"), dump("DumpMultiBlack");
        ASSERT_EQ(scene.Capture(1, scene.Path("series.vxf"), kBefore / 1000.0), 0);
    }
    std::vector<size_t> shots;
    const std::string letters = scene.Letters(shots);
    ASSERT_EQ(letters, "BSSSS");
    EXPECT_EQ(scene.fDriver->fDarkAsked, kBefore);
    EXPECT_EQ(scene.fPictures->Taken()[0].fExposureMs, kTaken);

    // The back exposure the dark frame's header gives.
    std::vector<uint8_t> bytes = scene.fPictures->Capture(0).fBytes;
    ASSERT_FALSE(bytes.empty());
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    CRawTiffHeader served;
    ASSERT_TRUE(served.Read(stream, false) && served.LoadAllTagData(stream));
    int32_t timing[7] = {};
    const uint32_t fromHeader =
        CRawImageFileData::GetExposureTimingVariables(&served, timing) ? uint32_t(std::max(timing[0], 0)) : 0;
    ASSERT_EQ(fromHeader, kTaken);

    // The dark frame as the capture judged it, and the lists it makes at either exposure.
    std::string frameName;
    int32_t width = 0, height = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dumps))
        if (std::sscanf(entry.path().filename().c_str(), "MultiBlackW%dH%d.raw", &width, &height) == 2)
            frameName = entry.path();
    ASSERT_FALSE(frameName.empty());
    const std::vector<uint8_t> frameBytes = WholeFileBytes(frameName);
    ASSERT_EQ(frameBytes.size(), size_t(width) * size_t(height) * 2);
    std::vector<uint16_t> frame(frameBytes.size() / 2);
    std::memcpy(frame.data(), frameBytes.data(), frameBytes.size());
    CMorvaneCFCalibration* calibration = scene.fCamera.fStreamedCorrection->GetCalibration();
    ASSERT_NE(calibration, nullptr);
    const std::vector<uint16_t> made = scene.fCamera.fDarkFrameList;
    auto listAt = [&](uint32_t exposure) {
        calibration->CheckMultiBlackFrame(frame.data(), exposure);
        const std::vector<int16_t>& list = calibration->GetBlackImage();
        return std::vector<uint16_t>(list.begin(), list.end());
    };
    const std::vector<uint16_t> atHeader = listAt(fromHeader), atBefore = listAt(kBefore);
    ASSERT_NE(atHeader, atBefore);
    EXPECT_EQ(made, atHeader);
    TakeLogEntries();
}

// The merged document of a capture, developed, against the scene the back saw, beside the
// series' first exposure developed alone (enlarged twice where the merge doubles the grid). The
// back's frame holds 16 columns beyond the image, inside the raw buffer's active area here: the
// document holds the image's window of the merged area, not rows at the area's stride. No row
// or column along the edges is dark.
TEST(CameraCaptureSeries, MergedCapturesDevelop)
{
    const struct {
        int32_t fType;
        double fMargin;       // dB above the first exposure alone (measured: 13.1, 2.6 and 15.8)
    } cases[] = {{1, 6}, {7, 2}, {2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fType);
        sSeriesScene scene(c.fType == 2, 0);
        scene.Prepare(true);
        const std::string path = scene.Path("series.vxf");
        ASSERT_EQ(scene.Capture(c.fType, path, 2.0), 0);
        std::vector<size_t> shots;
        scene.Letters(shots);
        ASSERT_FALSE(shots.empty());
        const std::string name = "captured-" + std::to_string(shots.size()) + "-shots";
        const sSeriesFigures figures = MeasureSeriesCapture(
            path, *scene.fPictures, shots[0], sSeriesScene::Config(scene.fTable, 0).fScene.Parameters().fSeed,
            scene.Path("first.vxf"), name);
        ASSERT_TRUE(figures.fDeveloped);
        std::printf("[ CPSNR    ] %zu shots captured: %.2f dB developed; the first exposure alone%s %.2f dB\n",
                    shots.size(), figures.fMerged, figures.fStep == 1 ? "" : " enlarged twice", figures.fFirstAlone);
        EXPECT_GE(figures.fMerged, figures.fFirstAlone + c.fMargin);
        EXPECT_EQ(figures.fDarkEdgeLines, 0);
    }
    TakeLogEntries();
}

// A merged area that does not hold the image (the raw buffer's borders leave fewer rows than the
// document names) is not laid into the document at a guessed stride: no file, a log line.
TEST(CameraCaptureSeries, MergeNotHoldingTheImageIsRefused)
{
    sSeriesScene scene(false, 0);
    scene.Prepare(true);
    scene.fCamera.GetRawBuffer()->SetSensorBorders(sSeriesScene::kSensorType, 1, true);   // 8 on every side
    const std::string path = scene.Path("series.vxf");
    EXPECT_NE(scene.Capture(1, path, 2.0), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "does not hold the image (0, 0, 240 x 160"));
}

// The developer test mode 103 turns a single capture into a sixteen-shot one: the back takes the
// whole series and the capture merges it, but writes no file, and answers 0; the mode stays on. A
// cancel ends the mode: the capture answers -2 as any cancelled one does, and writes nothing.
TEST(CameraCaptureSeries, TheSixteenShotTestModeTakesTheSeriesAndWritesNothing)
{
    struct sRestore {
        ~sRestore() { debugValue[48] = 0; }
    } restore;
    const struct {
        size_t fCancelAfter;    // exposures taken when the capture is cancelled; 0: none
        int32_t fResult;
        uint16_t fModeAfter;
    } cases[] = {{0, 0, 103}, {8, -2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fCancelAfter);
        sSeriesScene scene(true, 0);
        scene.Prepare(true);
        if (c.fCancelAfter)
            scene.fProgress.fGiveUp = [&scene, &c] { return scene.fPictures->Taken().size() >= c.fCancelAfter; };
        debugValue[48] = 103;
        const std::string path = scene.Path("test-mode.vxf");
        EXPECT_EQ(scene.Capture(0, path, 2.0), c.fResult);
        if (!c.fCancelAfter) {
            std::vector<size_t> shots;
            EXPECT_EQ(scene.Letters(shots), "PBSSSSSSSSSSSSSSSS");
            EXPECT_EQ(scene.fCamera.GetCaptureStatus(), CCaptureInfo::kStatusDone);
        }
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::is_empty(scene.fFolder));
        EXPECT_EQ(debugValue[48], c.fModeAfter);
        TakeLogEntries();
    }
}
