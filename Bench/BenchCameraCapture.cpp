// The controller's capture of a single 100-megapixel shot (12000 x 8400, sensor type 10) from the
// simulated first-generation back with zero transfer time on the virtual clock, the back's
// calibration loaded as capture initialisation loads it: CCamera::Capture from the release to the
// saved VXF. Against it, in the same run with the same task manager's processors: the card import
// of the same capture's KVW file (the file road's conversion into a VXF). Alternating rounds (the
// first side alternates too), medians printed with the ratio. Goal: at most 1.1 times the import.
// The simulated back hands out its picture made once beforehand (the generator's time is not the
// controller's); the copies it still makes of it inside the capture (two hand-outs and the slot's
// bytes) are timed and printed, and the ratio without them.
// Beside it: InsertFastPreview of a 1500-pixel fast preview of a stitched sensor, with its
// companion block, calibration values, half gains and gain map.
#include "../Device/DriverTestSupport.h"
#include "ConvertedCapture.h"
#include "ImportAnchors.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "SimFixture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UProgress.h"
#include "URawHardwarePreview.h"
#include "URawImageBuffer.h"
#include "USimPagesStatus.h"
#include "USimPictures.h"
#include "USimSlots.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManagerMac.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr int32_t kSensorType = 10;
constexpr int32_t kWidth = 12000;
constexpr int32_t kHeight = 8400;
constexpr int kRoundsPerSide = 2;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

class CBenchCaptureDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fStorage;
    void Prepare()
    {
        Attach(1, 200);
        ReadBackInfo();
        fPartialRead = 0;
    }
};

class CBenchCaptureCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fSensorType;
    // The back initialised, capture ready, its calibration loaded.
    bool Ready(std::vector<uint8_t> block)
    {
        CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
        stream.SetLittleEndian();
        auto correction = std::make_unique<CStreamedShotCorrection>();
        correction->LoadCalibration(stream, false);
        if (!correction->GetCalibration() || !correction->GetCalibration()->GetHeader())
            return false;
        fStreamedCorrection = std::move(correction);
        fMicroShotReady = true;
        fBodyType = 143;
        fCameraState = 18;
        fBackInitialised = true;
        fCaptureStatus = uint16_t(fCaptureStatus | kCaptureReady | kBackInitialised);
        return true;
    }
};

// The application's event poll keeps the driver's image table while the capture waits.
class CPollingProgress : public CProgress {
public:
    bool IsCancelled() override
    {
        if (fPoll)
            fPoll();
        return false;
    }
    std::function<void()> fPoll;
};

// The back's pictures, made once by the generator and handed out again; the seconds spent handing
// them out (copies of 200 MB) are counted.
class CPictureStore {
public:
    int32_t Make(const sCaptureParameters& parameters, sCaptureResult& capture)
    {
        auto made = fMade.find(parameters.fCaptureId);
        if (made == fMade.end()) {
            sCaptureResult fresh;
            if (const int32_t result = MakeCapture(parameters, fresh); result != 0)
                return result;
            // A single exposure is served from its bytes alone.
            fresh.fSamples.clear();
            fresh.fSamples.shrink_to_fit();
            made = fMade.emplace(parameters.fCaptureId, std::move(fresh)).first;
        }
        const double start = Now();
        capture = made->second;
        fCopySeconds += Now() - start;
        return 0;
    }
    double fCopySeconds = 0;

private:
    std::map<uint64_t, sCaptureResult> fMade;
};

sSimBackConfig CaptureConfig()
{
    sSimBackConfig config;
    config.fFirmwareRevision = 200;
    config.fSystemStatusPage = false;
    config.fSensorType = kSensorType;
    config.fTransferBytesPerSecond = 0;
    config.fCommandMilliseconds = 0;
    sCaptureParameters& p = config.fScene.Parameters();
    p.fWidth = kWidth;
    p.fHeight = kHeight;
    p.fPreviewWidth = 24;
    p.fPreviewHeight = 16;
    p.fReservedGap = 0;
    p.fEncoding = 1;
    return config;
}

// The back, its driver and the controller ready to capture, with a raw buffer of the capture's
// size, a task manager and the pictures from `store`.
struct sCaptureScene {
    sCaptureScene(CPictureStore& store, CTaskManager* tasks) : fSim(CaptureConfig())
    {
        fDriver = InstallDriver<CBenchCaptureDriver>(fCamera, fHw);
        fDriver->Prepare();
        fSim.Back().Slots().SetSlotCount(8);
        sSimStatusValues status = fSim.Back().StatusPages().Values();
        status.fStatusWord = 1;
        fSim.Back().StatusPages().SetValues(status);
        fPictures = std::make_unique<CSimPictures>(fSim.Back());
        fPictures->SetReadoutTime(200);
        fPictures->SetSamplesOnly(true);
        fPictures->SetCaptureMaker(
            [&store](const sCaptureParameters& p, sCaptureResult& capture) { return store.Make(p, capture); });
        fDriver->fStorage.fHeaderSize = 4096;
        fSim.Clock().Advance(1000);
        fCamera.SetProgress(&fProgress);
        fCamera.SetTaskManager(tasks);
        fProgress.fPoll = [this] { fDriver->PollForRemoteExposures(true, nullptr); };
        sCaptureResult capture;
        if (store.Make(fPictures->Parameters(0, 1000, 1), capture) != 0)
            return;
        fCamera.fSensorType = kSensorType;
        bool changed = false;
        fReady = fCamera.AllocateRawBuffer(capture.fRawWidth, capture.fRawHeight, changed) &&
                 fCamera.Ready(capture.fCalibrationBlock);
    }
    ~sCaptureScene() { fCamera.SetTaskManager(nullptr); }

    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CBenchCaptureCamera fCamera;
    CBenchCaptureDriver* fDriver = nullptr;
    std::unique_ptr<CSimPictures> fPictures;
    CPollingProgress fProgress;
    bool fReady = false;
};

// The VXF a card import wrote into `folder`; empty when there is none.
std::string ImportedFile(const std::string& folder)
{
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.path().extension() == ".vxf")
            return entry.path().string();
    return {};
}

void BM_CameraCaptureSingle(benchmark::State& state)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    CTestMessageFactory messages;
    ImportAnchors::CImportRig rig("capture");
    CTaskManagerMac tasks;
    if (rig.Folder().empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    CPictureStore store;
    const std::string kvw = rig.Folder() + "/K0000001.KVW";
    std::vector<double> captures, imports, copies;
    bool same = true;
    int round = 0;
    // One capture on a back of its own: the seconds of Capture, or -1.
    auto captureRound = [&]() -> double {
        const std::string path = rig.Folder() + "/capture-" + std::to_string(round) + ".vxf";
        double seconds = -1;
        {
            sCaptureScene scene(store, &tasks);
            if (!scene.fReady)
                return -1;
            bool dontDraw = true;
            const double copied = store.fCopySeconds;
            const double start = Now();
            const int32_t result = scene.fCamera.Capture(0, CFileSpec(path.c_str()), dontDraw, &scene.fProgress, 1.0, 0);
            seconds = Now() - start;
            if (result != 0) {
                std::fprintf(stderr, "Capture answered %d\n", int(result));
                return -1;
            }
            // The back's hand-outs, and its slot's bytes made once more as the stored picture made
            // them.
            double simulated = store.fCopySeconds - copied;
            const sCaptureResult served = scene.fPictures->Capture(0);
            const double slotStart = Now();
            benchmark::DoNotOptimize(scene.fPictures->SlotBytes(served).data());
            simulated += Now() - slotStart;
            copies.push_back(simulated);
        }
        if (round == 0) {
            const std::string imported = ImportedFile(rig.Folder() + "/import-0");
            const std::vector<uint16_t> saved = RawSamplesOf(path);
            same = !saved.empty() && !imported.empty() && saved == RawSamplesOf(imported);
        }
        std::error_code error;
        fs::remove(path, error);
        return seconds;
    };
    auto importRound = [&]() -> double {
        const std::string folder = rig.Folder() + "/import-" + std::to_string(round);
        fs::create_directories(folder);
        const double seconds = ImportAnchors::TimedImport(rig.Proxy(), kvw, folder);
        if (round > 0)
            fs::remove_all(folder);
        return seconds;
    };
    for (auto _ : state) {
        // The pictures made and the card written before anything is timed.
        {
            sCaptureScene scene(store, &tasks);
            bool dontDraw = true;
            const std::string path = rig.Folder() + "/warm.vxf";
            if (!scene.fReady || scene.fCamera.Capture(0, CFileSpec(path.c_str()), dontDraw, &scene.fProgress, 1.0,
                                                       0) != 0) {
                state.SkipWithError("the warm-up capture failed");
                return;
            }
            if (WriteFileAtomically(kvw, scene.fPictures->Capture(0).fBytes, 1778000000) != 0) {
                state.SkipWithError("the capture's KVW file cannot be written");
                return;
            }
            fs::remove(path);
        }
        for (round = 0; round < 2 * kRoundsPerSide; ++round) {
            double c = 0, i = 0;
            if (round % 2 == 0) {
                i = importRound();
                c = captureRound();
            } else {
                c = captureRound();
                i = importRound();
            }
            if (c < 0 || i < 0) {
                state.SkipWithError(c < 0 ? "the capture failed" : "the card import failed");
                return;
            }
            captures.push_back(c);
            imports.push_back(i);
        }
    }
    if (!same) {
        state.SkipWithError("the captured file's raw samples differ from the card import's");
        return;
    }
    const double c = Median(captures), i = Median(imports), copy = Median(copies);
    state.counters["ratio"] = c / i;
    std::printf("Capture of a single %d x %d shot (sensor type %d, zero transfer time, calibration on), %d rounds, "
                "%d processors: Capture %.0f ms, the card import of its KVW %.0f ms: %.2f x the import (goal at most "
                "1.1); the simulated back's copies of its picture inside the capture %.0f ms (without them %.2f x)\n",
                int(kWidth), int(kHeight), int(kSensorType), int(captures.size()), int(tasks.GetProcessorCount()),
                c * 1000, i * 1000, c / i, copy * 1000, (c - copy) / i);
}
BENCHMARK(BM_CameraCaptureSingle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fast preview 1500 pixels wide (and its dark row) of a stitched sensor with every step of the
// insertion: companion block, calibration values, half gains, gain map, smoothing clean-up.
void BM_InsertFastPreview1500(benchmark::State& state)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t width = 1500, height = 1001, companionWidth = 8, companionHeight = 1001;
    std::mt19937 random(7);
    std::vector<uint16_t> pixels(size_t(width) * height * 3), companion(size_t(companionWidth) * companionHeight * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = i < size_t(width) * 3 ? uint16_t(300 + random() % 400) : uint16_t(300 + random() % 30000);
    for (uint16_t& v : companion)
        v = uint16_t(200 + random() % 600);
    std::vector<int16_t> gainMap(size_t(width) * (height - 1) * 3);
    for (int16_t& v : gainMap)
        v = int16_t(10000 + random() % 22000);
    const int16_t calibration[6] = {0, 0, 0, 0, 310, -190};
    CCaptureSettings header;
    header.fPreviewType = 3;
    header.fPreviewWidth = uint16_t(width);
    header.fPreviewHeight = uint16_t(height);
    header.fOrientation = 0;
    header.fImageIdLow = 77;
    header.fCCDType = 12;
    header.fWhiteLevelGain = 7.0;
    header.fExtraDarkWidth = uint16_t(companionWidth);
    header.fExtraDarkHeight = uint16_t(companionHeight);
    const double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::copy_n(matrix, 9, header.fColorMatrix);
    sHardwarePreview record;
    record.fHeader = &header;
    record.fPixels = reinterpret_cast<const uint8_t*>(pixels.data());
    record.fPixelBytes = pixels.size() * 2;
    record.fCompanion = companion.data();
    record.fCompanionBytes = companion.size() * 2;
    record.fCalibrationValues = calibration;
    record.fHalfGains[0] = 0x7E00;
    record.fHalfGains[1] = 0x8200;
    record.fGainMap = gainMap.data();
    record.fValue = 1;
    record.fGains[0] = 1.3;
    record.fGains[2] = 1.1;
    CRawImageBuffer buffer(3000, 2000);
    sRawPreviewRequest request;
    // The shown preview goes nowhere: the insertion converts only for a receiver.
    request.fCallback = [](int32_t, int32_t, int32_t, int32_t, const uint16_t* pixels, void*, double,
                           const sCaptureSettingsBlock*, int32_t) { benchmark::DoNotOptimize(pixels); };
    request.fBottom = 2000;
    request.fRight = 3000;
    buffer.SetupPreview(request);
    std::vector<double> times;
    for (auto _ : state) {
        const double start = Now();
        buffer.InsertHardwarePreview(record, false);
        times.push_back(Now() - start);
    }
    std::printf("InsertFastPreview of a %d x %d fast preview (stitched, companion, calibration, half gains, gain "
                "map, smoothing): median %.1f ms of %d\n",
                int(width), int(height - 1), Median(times) * 1000, int(times.size()));
}
BENCHMARK(BM_InsertFastPreview1500)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}   // namespace
