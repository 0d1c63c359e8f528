// Imports from the back's own card: CX12Transfer::ImportFromStorage of ten lossless captures
// (12000 x 8400, 100.8 megapixels, CCD type 6) held on the simulated back's storage, read over a
// wire of 80 MB/s in real time through the first-generation driver, into VXF files. One side
// names the next image each time, so that the camera's fetcher reads it while this one converts;
// the other names none. Both sides run through one transfer, until its last raw data are written,
// in alternating rounds (the first side alternates too) on the same back and the same files.
// Goal: with read-ahead at most 0.7 of the time without; images per minute printed.
//
// The ten images hold the bytes of one generated capture under ten unique ids (making ten
// 100-megapixel captures would take the run's memory and minutes for nothing the import sees).
#include "../Device/DriverTestSupport.h"
#include "ConvertedCapture.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LargeCapture.h"
#include "RealTimeSim.h"
#include "UCamera.h"
#include "UDebugPrint.h"
#include "UCaptureFetcher.h"
#include "URawImageFile.h"
#include "USimStorage.h"
#include "UTaskManagerMac.h"
#include "UX12Transfer.h"
#include "UXdgFolders.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr double kWireRate = 80e6;     // bytes per second
constexpr int kRoundsPerSide = 1;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The platform camera with a capture fetcher.
class CStorageCamera : public CDriverCamera {
public:
    void SetFetcher(std::unique_ptr<CCaptureFetcher> fetcher) { fCaptureFetcher = std::move(fetcher); }
};

sSimBackConfig StorageConfig(int32_t width, int32_t height)
{
    sSimBackConfig config;
    config.fSensorType = 6;
    config.fTransferBytesPerSecond = uint32_t(kWireRate);
    sCaptureParameters& p = config.fScene.Parameters();
    p = LargeCaptureParameters(3, 1);
    p.fWidth = width;
    p.fHeight = height;
    // The head of the file, up to the end of its preview, within the driver's raw header read.
    p.fPreviewWidth = 96;
    p.fPreviewHeight = 72;
    return config;
}

void PrintToStderr(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
}

// A back whose card holds `images` copies of one scene capture, attached to a camera with a
// capture fetcher and a task manager; the installed resources, a scratch folder.
struct sStorageRig {
    sStorageRig(int32_t width, int32_t height, int32_t images)
        : fSavedResources(gResourcesFolderSpec), fSim(StorageConfig(width, height))
    {
        gResourcesFolderSpec = CFileSpec(XdgFolders::Resources().c_str());
        // With ZR_BENCH_LOG set, the log goes to stderr.
        if (getenv("ZR_BENCH_LOG"))
            SetDebugPrintHook(&PrintToStderr);
        char pattern[] = "/tmp/zr-bench-storage-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        fDriver = InstallDriver<CAttachableQuellmarinHW>(fCamera, fInterface);
        fDriver->Attach(1, 170);
        fSim.Back().SetFirmwareRevision(170);
        CSimStorage& storage = fSim.Back().Storage();
        storage.SetFiles({});
        const sCaptureResult capture = fSim.Back().ExpectedCapture(0);
        fFileBytes = capture.fBytes.size();
        for (int32_t k = 0; k < images; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "CF%06d.KVW", k + 1);
            storage.AddImage(name, capture.fBytes, capture.fCaptureId + uint64_t(k));
        }
        fCamera.SetFetcher(std::make_unique<CCaptureFetcher>(fDriver, &fTasks));
        fCamera.SetTaskManager(&fTasks);
    }
    ~sStorageRig()
    {
        fCamera.SetTaskManager(nullptr);
        fCamera.SetFetcher(nullptr);
        std::error_code error;
        if (!fFolder.empty())
            fs::remove_all(fFolder, error);
        gResourcesFolderSpec = fSavedResources;
    }
    sStorageRig(const sStorageRig&) = delete;
    sStorageRig& operator=(const sStorageRig&) = delete;

    std::string Path(const char* side, int32_t k) const { return fFolder + "/" + side + std::to_string(k) + ".vxf"; }

    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CFileSpec fSavedResources;
    std::string fFolder;
    CRealTimeSim fSim;
    CTaskManagerMac fTasks;
    CHWInterfaceSCSITaskMac fInterface;
    CStorageCamera fCamera;
    CAttachableQuellmarinHW* fDriver = nullptr;
    size_t fFileBytes = 0;
};

// The images imported one after the other through one transfer until its last raw data are
// written; with `readAhead` each import names the next image. The seconds, or -1 when an import
// failed (printed).
double ImportRound(sStorageRig& rig, int32_t images, bool readAhead)
{
    const char* side = readAhead ? "ahead" : "plain";
    const double start = Now();
    {
        CX12Transfer transfer(&rig.fCamera);
        for (int32_t k = 0; k < images; ++k) {
            const std::string path = rig.Path(side, k);
            const int32_t next = readAhead && k + 1 < images ? k + 1 : -1;
            const int32_t result = transfer.ImportFromStorage(CFileSpec(path.c_str()), k, nullptr, next);
            if (result != 0) {
                std::fprintf(stderr, "import of image %d (%s): %d\n", int(k), side, int(result));
                return -1;
            }
        }
        if (const int32_t result = transfer.FinishRawDataWrite(); result != 0) {
            std::fprintf(stderr, "the last write (%s): %d\n", side, int(result));
            return -1;
        }
    }
    return Now() - start;
}

void BM_StorageImportReadAhead(benchmark::State& state)
{
    const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
    const int32_t images = int32_t(state.range(2));
    sStorageRig rig(width, height, images);
    if (rig.fFolder.empty() || rig.fFileBytes == 0) {
        state.SkipWithError("no scratch folder or no capture");
        return;
    }
    std::vector<double> ahead, plain;
    for (auto _ : state) {
        for (int round = 0; round < 2 * kRoundsPerSide; ++round) {
            const bool aheadFirst = round % 2 == 0;
            for (const bool readAhead : {aheadFirst, !aheadFirst}) {
                const double seconds = ImportRound(rig, images, readAhead);
                if (seconds < 0) {
                    state.SkipWithError("an import failed");
                    return;
                }
                (readAhead ? ahead : plain).push_back(seconds);
            }
            // Both sides made the same files; the first pair is held against each other whole.
            if (round == 0) {
                const std::vector<uint16_t> a = RawSamplesOf(rig.Path("ahead", 0));
                if (a.size() != size_t(width) * size_t(height) || a != RawSamplesOf(rig.Path("plain", 0))) {
                    state.SkipWithError("the imports with and without read-ahead differ");
                    return;
                }
            }
            std::error_code error;
            for (int32_t k = 0; k < images; ++k) {
                fs::remove(rig.Path("ahead", k), error);
                fs::remove(rig.Path("plain", k), error);
            }
        }
    }
    const double a = Median(ahead), p = Median(plain);
    const double wire = double(rig.fFileBytes) * images / kWireRate;
    state.counters["ratio"] = a / p;
    state.counters["images/min"] = 60.0 * images / a;
    std::printf("Import from the back's storage, %d captures of %d x %d lossless (%.1f MB each, %.1f s on the "
                "80 MB/s wire for all), %d rounds a side: with read-ahead %.2f s (%.1f images a minute), without "
                "%.2f s (%.1f images a minute): %.2f of the time (goal at most 0.7)\n",
                int(images), int(width), int(height), double(rig.fFileBytes) / 1e6, wire, int(ahead.size()), a,
                60.0 * images / a, p, 60.0 * images / p, a / p);
}
// The full run, and a small one to try it out (--benchmark_filter=StorageImport.*/2400/).
BENCHMARK(BM_StorageImportReadAhead)
    ->Args({12000, 8400, 10})
    ->Args({2400, 1680, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}   // namespace
