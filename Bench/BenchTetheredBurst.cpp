// A tethered burst: ten lossless captures of 12000 x 8400 (100.8 megapixels, CCD type 7) exposed
// on the simulated first-generation back 100 ms apart, reaching the host over a wire of 80 MB/s
// in real time. The capture fetcher downloads them, the capture manager's slots convert them while
// they arrive with the calibration read from the back, and the controller's loop (as the event
// poll runs it, every millisecond here) finishes each into a VXF, its raw data written in the
// background while others wait.
//  - Per capture: the time from its last byte in the fetcher to its confirmed file (the file
//    written whole, or the writer's confirmation handed to the listener), against the card
//    import of the same capture from its KVW file (CCardImporter, the capture with the back's
//    calibration block, as the card holds it) timed in the same run. Goal: at most 0.3.
//  - The whole burst, from the first exposure to the last confirmed file, with three slots
//    against one slot. Goal: at least two times faster on four processors.
// The two slot counts run in alternating rounds (the first alternates too); the card import is
// timed before and after each burst. Medians are printed. The size is a parameter: a small burst
// tries it out (--benchmark_filter=TetheredBurst/2400/).
#include "ConvertedCapture.h"
#include "ImportAnchors.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "MemoryFileStream.h"
#include "RealTimeSim.h"
#include "UCamera.h"
#include "UCaptureData.h"
#include "UMutex.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureManager.h"
#include "UMorvaneCFCalibration.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimSlots.h"
#include "UTaskManagerMac.h"
#include "../Device/DriverTestSupport.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kWireRate = 80000000;   // bytes per second
constexpr uint32_t kHeaderLength = 65536;
constexpr uint64_t kAddedBits = 0x1800;
constexpr uint32_t kIntervalMs = 100;
constexpr uint32_t kFirstId = 501;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

uint32_t ClockNow()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

class CTetherDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    void Prepare() { Attach(1, 170), fStorage.fHeaderSize = kHeaderLength; }
};

class CTetherCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return ClockNow(); }
    std::string GetHostVersion() override { return "3.0.0 Bench"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

// When each file was confirmed to the controller.
class CListener : public CWrittenFileListener {
public:
    void FileWritten(const CFileSpec& file) override { fConfirmed[file.GetPath()] = Now(); }
    std::map<std::string, double> fConfirmed;
};

// The burst as the back holds it, made once: what the back sends for each capture, and the first
// capture's whole file as a card holds it (its calibration block is the back's).
struct sBurst {
    std::vector<sSimRemoteCapture> fRemote;
    sCaptureResult fFirstFile;
    std::string fError;
};

const sBurst& Burst(int32_t width, int32_t height, int32_t count)
{
    static std::map<std::vector<int32_t>, sBurst> bursts;
    sBurst& burst = bursts[{width, height, count}];
    if (!burst.fRemote.empty() || !burst.fError.empty())
        return burst;
    for (int32_t k = 0; k < count; ++k) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = kFirstId + uint32_t(k);
        spec.fSensorType = 7;
        spec.fWidth = width;
        spec.fHeight = height;
        spec.fHeaderLength = kHeaderLength;
        sSimRemoteCapture remote;
        if (!MakeSimRemoteCapture(spec, remote)) {
            burst.fError = "the generator refuses the capture";
            return burst;
        }
        remote.fSamples.clear();
        remote.fSamples.shrink_to_fit();
        burst.fRemote.push_back(std::move(remote));
        if (k == 0) {
            std::string why;
            if (MakeCapture(SimRemoteCaptureParameters(spec), burst.fFirstFile, &why) != 0) {
                burst.fError = "the capture's file cannot be made: " + why;
                return burst;
            }
            burst.fFirstFile.fSamples.clear();
            burst.fFirstFile.fSamples.shrink_to_fit();
        }
    }
    return burst;
}

// One burst through `slots` slots on a back of its own; the capture's file with the back's
// calibration block for the anchor.
class CTetherSession {
public:
    CTetherSession(const sBurst& burst, int32_t slots, const std::string& folder)
        : fSim(Config()), fBurst(burst), fSlots(slots), fFolder(folder)
    {
        fDriver = InstallDriver<CTetherDriver>(fCamera, fHw);
        fDriver->Prepare();
        fSim.Back().Slots().SetSlotCount(8);
    }
    ~CTetherSession()
    {
        fManager.reset();
        fFetcher.reset();
    }
    static sSimBackConfig Config()
    {
        sSimBackConfig config;
        config.fGeneration = eSimGeneration::kFirstGeneration;
        config.fFirmwareRevision = 170;
        config.fSystemStatusPage = false;
        config.fTransferBytesPerSecond = kWireRate;
        return config;
    }

    // Reads the back's calibration block through the driver and makes the calibration of it, with
    // the correction the capture's file asks for (as the card import makes it from the file).
    bool ReadCalibration()
    {
        const sCaptureResult& file = fBurst.fFirstFile;
        fSim.Back().Reads().SetCalibration(file.fCalibrationBlock);
        fBlock.assign(file.fCalibrationBlock.size() + 4096, 0);
        int32_t length = int32_t(fBlock.size());
        if (fDriver->ReadCalibrationHeader(fBlock.data(), &length, 1, nullptr) != 0 || length <= 0)
            return false;
        fBlock.resize(size_t(length));
        std::vector<uint8_t> bytes = file.fBytes;
        CMemoryFileStream stream(bytes[0] == 'M', bytes);
        CRawTiffHeader source;
        if (!source.Read(stream, false) || !source.LoadAllTagData(stream))
            return false;
        int32_t black = 0;
        CRawImageFileData::GetBlackLevel(&source, black);
        CStreamDirectMemory memory(fBlock.data(), uint32_t(fBlock.size()));
        memory.SetByteOrder(false);
        fCalibration = std::make_unique<CMorvaneCFCalibration>(
            &memory, uint32_t(fBlock.size()), CRawImageFileData::GetRawCorrectionFlags(&source) | kAddedBits, black);
        if (!fCalibration->GetHeader())
            return false;
        int32_t width = 0, height = 0;
        if (CRawImageFileData::GetTopBlackSize(&source, width, height))
            fCalibration->SetTopDarkAreaSize(width, height);
        return true;
    }

    // The first capture's file as the card holds it: with the back's calibration block.
    std::vector<uint8_t> FirstFile()
    {
        std::vector<uint8_t> bytes = fBurst.fFirstFile.fBytes;
        CMemoryFileStream stream(bytes[0] == 'M', bytes);
        CRawTiffHeader header;
        uint32_t offset = 0, count = 0;
        const std::vector<uint8_t> block = fSim.Back().Reads().Calibration();
        if (!header.Read(stream, false) || !CRawImageFileData::GetCorrectionDataLocation(&header, offset, count) ||
            count != block.size() || size_t(offset) + count > bytes.size())
            return {};
        std::copy(block.begin(), block.end(), bytes.begin() + offset);
        return bytes;
    }

    std::string PathOf(int32_t id) const { return fFolder + "/T" + std::to_string(id) + ".vxf"; }

    // Scripts the burst 10 ms from now and runs the controller's loop until every capture is
    // confirmed: the burst's seconds, or -1 (why in `error`).
    double Run(std::string& error)
    {
        // The back's own copy of the pictures is made before the burst: it stands for the back's
        // memory, not for work of the host.
        std::vector<sSimRemoteCapture> pictures = fBurst.fRemote;
        const double start = Now() + 0.010;
        if (!ScriptSimRemoteBurst(fSim.Back(), uint64_t(CurrentClock().NowMilliseconds()) + 10, kIntervalMs, 0,
                                  std::move(pictures))) {
            error = "the burst cannot be scripted";
            return -1;
        }
        fFetcher = std::make_unique<CCaptureFetcher>(fDriver, &fTasks);
        fManager = std::make_unique<CCaptureManager>(fFetcher.get(), fSlots, &fTasks, ClockNow, nullptr, nullptr);
        fManager->SetCalibration(fCalibration.get());
        const size_t count = fBurst.fRemote.size();
        const double deadline = Now() + 60.0 + 20.0 * double(count);
        while ((fResults.size() < count || fListener.fConfirmed.size() + fWhole.size() < count) && Now() < deadline) {
            Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        uint32_t result = 0;
        fManager->WaitForWrite(&result, nullptr, &fListener, true);
        for (const auto& [id, value] : fResults)
            if (value != 0) {
                error = "capture " + std::to_string(id) + " failed";
                PrintLog();
                return -1;
            }
        if (fResults.size() < count || fListener.fConfirmed.size() + fWhole.size() < count) {
            error = "the burst did not finish";
            PrintLog();
            return -1;
        }
        double last = 0;
        for (size_t k = 0; k < count; ++k) {
            const int32_t id = int32_t(kFirstId + k);
            const double confirmed = Confirmed(id);
            if (confirmed <= 0 || fLastByte.count(id) == 0) {
                error = "capture " + std::to_string(id) + " has no last byte or no confirmation";
                return -1;
            }
            fLag.push_back(confirmed - fLastByte[id]);
            last = std::max(last, confirmed);
        }
        return last - start;
    }

    // A burst that failed prints the session's log, whose lines of the manager and the fetcher
    // say which step of which capture failed.
    void PrintLog()
    {
        std::error_code failure;
        for (const auto& entry : fs::recursive_directory_iterator(fDebug.fFolder.Path(), failure)) {
            std::FILE* file = entry.is_regular_file() ? std::fopen(entry.path().c_str(), "r") : nullptr;
            if (!file)
                continue;
            std::fprintf(stderr, "---- %s\n", entry.path().c_str());
            char line[4096];
            while (std::fgets(line, sizeof line, file))
                std::fputs(line, stderr);
            std::fclose(file);
        }
    }

    double Confirmed(int32_t id)
    {
        if (const auto whole = fWhole.find(id); whole != fWhole.end())
            return whole->second;
        const auto confirmed = fListener.fConfirmed.find(PathOf(id));
        return confirmed == fListener.fConfirmed.end() ? -1 : confirmed->second;
    }

    // One pass of the controller's loop: the fetch started again when the back holds more, the
    // last bytes noted, new captures started on slots, the first finished one written (its raw
    // data handed to the writer while others wait) and the writer's confirmation collected.
    void Step()
    {
        if (!fFetcher->IsFetchBusy()) {
            int32_t count = 0;
            if (fDriver->PollForRemoteExposures(false, &count) && count > 0)
                fFetcher->StartFetch(nullptr);
        }
        for (size_t k = 0; k < fBurst.fRemote.size(); ++k) {
            const int32_t id = int32_t(kFirstId + k);
            if (fLastByte.count(id) || fResults.count(id))
                continue;
            CCaptureData* data = fFetcher->CaptureDataForID(id);
            if (data && data->IsAllDataReady())
                fLastByte[id] = Now();
        }
        // The poll shows each new capture's preview, as the controller does; a capture whose
        // preview was shown is let go by the fetcher once converted, its buffer kept for the next.
        if (fManager->InstantPreviewAvailable(-1, fShownPreview)) {
            const int32_t shown = fManager->GetInstantPreviewId();
            CMutexProtector lock(fFetcher->GetMutex());
            if (CCaptureData* data = fFetcher->CaptureDataForID(shown))
                data->SetPreviewConsumed(true);
            fShownPreview = shown;
        }
        fManager->CaptureAvailable(nullptr, false);
        const int32_t first = fManager->First();
        if (first >= 0) {
            const int32_t id = fManager->GetSlot(first)->GetImageId();
            const std::string path = PathOf(id);
            // A capture whose last byte came in this very pass.
            if (!fLastByte.count(id))
                fLastByte[id] = Now();
            int32_t result = -1;
            {
                CRawImageFile document(CFileSpec(path.c_str()), true, 0);
                result = fManager->Capture(&document, &fController, nullptr, nullptr, nullptr, false);
            }
            fResults[id] = result;
            // Written whole at once, or handed to the writer.
            if (result == 0 && fs::exists(path))
                fWhole[id] = Now();
            if (result == 0)
                fManager->WriteCapture(CFileSpec(), &fListener, nullptr);
        }
        uint32_t result = 0;
        fManager->WaitForWrite(&result, nullptr, &fListener, false);
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CRealTimeSim fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CTetherDriver* fDriver = nullptr;
    CTaskManagerMac fTasks;
    CTetherCamera fController;
    CListener fListener;
    const sBurst& fBurst;
    int32_t fSlots;
    std::string fFolder;
    std::vector<uint8_t> fBlock;
    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
    std::unique_ptr<CCaptureFetcher> fFetcher;
    std::unique_ptr<CCaptureManager> fManager;
    std::map<int32_t, int32_t> fResults;
    std::map<int32_t, double> fLastByte, fWhole;
    int32_t fShownPreview = -1;
    std::vector<double> fLag;   // last byte to confirmed file, per capture
};

// One burst with `slots` slots into a fresh folder under `root`; the burst's seconds, the lags
// added to `lags`, the first capture's file (with the back's block) in `kvw` once; -1 on failure.
double BurstRound(const sBurst& burst, int32_t slots, const std::string& root, int round, std::vector<double>& lags,
                  const std::string& kvw, benchmark::State& state)
{
    const std::string folder = root + "/burst-" + std::to_string(slots) + "-" + std::to_string(round);
    fs::create_directories(folder);
    double seconds = -1;
    {
        CTetherSession session(burst, slots, folder);
        std::string error;
        if (!session.ReadCalibration()) {
            state.SkipWithError("the back's calibration cannot be read");
            return -1;
        }
        if (!fs::exists(kvw)) {
            const std::vector<uint8_t> file = session.FirstFile();
            if (file.empty() || WriteFileAtomically(kvw, file, 1778000000) != 0) {
                state.SkipWithError("the capture's KVW file cannot be written");
                return -1;
            }
        }
        seconds = session.Run(error);
        if (seconds < 0) {
            state.SkipWithError(error.c_str());
            return -1;
        }
        lags.insert(lags.end(), session.fLag.begin(), session.fLag.end());
        // The first file is whole and holds the capture's samples.
        if (round == 0 && RawSamplesOf(session.PathOf(int32_t(kFirstId))).size() !=
                              size_t(burst.fFirstFile.fRawWidth) * size_t(burst.fFirstFile.fRawHeight)) {
            state.SkipWithError("the first file does not hold the capture's samples");
            return -1;
        }
    }
    std::error_code error;
    fs::remove_all(folder, error);
    return seconds;
}

void BM_TetheredBurst(benchmark::State& state)
{
    const int32_t width = int32_t(state.range(0)), height = int32_t(state.range(1));
    const int32_t count = int32_t(state.range(2)), roundsPerSide = int32_t(state.range(3));
    CInstalledStreamFactory factory;
    ImportAnchors::CImportRig rig("tether");
    if (rig.Folder().empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const double makeStart = Now();
    const sBurst& burst = Burst(width, height, count);
    if (!burst.fError.empty()) {
        state.SkipWithError(burst.fError.c_str());
        return;
    }
    const double makeSeconds = Now() - makeStart;
    const std::string kvw = rig.Folder() + "/K0000501.KVW";
    std::vector<double> three, one, lags3, lags1, imports;
    int anchorRound = 0;
    auto anchor = [&]() {
        const double seconds =
            ImportAnchors::TimedImport(rig.Proxy(), kvw, rig.Folder() + "/import-" + std::to_string(anchorRound++));
        if (seconds >= 0)
            imports.push_back(seconds);
        return seconds >= 0;
    };
    for (auto _ : state) {
        for (int round = 0; round < 2 * roundsPerSide; ++round) {
            const bool threeFirst = round % 2 == 0;
            for (const int32_t slots : {threeFirst ? 3 : 1, threeFirst ? 1 : 3}) {
                const double seconds = BurstRound(burst, slots, rig.Folder(), round, slots == 3 ? lags3 : lags1, kvw,
                                                  state);
                if (seconds < 0)
                    return;
                (slots == 3 ? three : one).push_back(seconds);
                if (!anchor()) {
                    state.SkipWithError("the card import of the capture failed");
                    return;
                }
            }
        }
    }
    const double t3 = Median(three), t1 = Median(one), import = Median(imports);
    const double lag = Median(lags3), worst = *std::max_element(lags3.begin(), lags3.end());
    const double bytes = double(burst.fRemote[0].fData.size());
    state.counters["lag_ratio"] = lag / import;
    state.counters["speedup"] = t1 / t3;
    std::printf("Tethered burst of %d lossless captures of %d x %d (%.1f MB each on the wire, %.2f s each at 80 MB/s, "
                "made in %.0f s), %d bursts a side:\n"
                "  last byte to confirmed file with three slots: median %.0f ms, worst %.0f ms; the card import of "
                "the same capture from its KVW file (median of %d) %.0f ms: %.2f per capture (goal at most 0.3), "
                "worst %.2f; with one slot median %.0f ms\n"
                "  the burst, first exposure to last confirmed file: three slots %.2f s, one slot %.2f s: %.2f times "
                "faster (goal at least 2 on four processors; the wire alone takes %.2f s)\n",
                int(count), int(width), int(height), bytes / 1e6, bytes / kWireRate, makeSeconds, int(three.size()),
                lag * 1000, worst * 1000, int(imports.size()), import * 1000, lag / import, worst / import,
                Median(lags1) * 1000, t3, t1, t1 / t3, bytes * count / kWireRate);
}
// The full burst once a side, a quarter of its size, and a small one to try it out.
BENCHMARK(BM_TetheredBurst)
    ->Args({12000, 8400, 10, 1})
    ->Args({6000, 4200, 10, 1})
    ->Args({2400, 1680, 10, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}   // namespace
