// 64 tiles of 512 x 512 of a generated 4160 x 4160 capture developed through the crop servers, one
// processing set per usable processor as the flow starts them, beside the same tiles developed
// one after another on one thread (bound to one processor, so that no stage spreads). Each side
// opens the document anew for every tile, as a crop job does. Rounds alternate the order; printed:
// both times and the speed-up (goal at least 0.7 times the processors).
#include "FlowTestCamera.h"
#include "InstalledStreamFactory.h"
#include "UCameraImage.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UCaptureGenerator.h"
#include "UImageCorrection.h"
#include "UProcessParams.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServer.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compares two ways of developing the same 64 tiles: as crop jobs handed to the flow's task
// manager, and in a plain loop on one bound thread. Both use the same parameter records, the same
// capture file and the same camera proxy, and both return their wall time, or -1 if a tile failed.
// The benchmark sums the times over the rounds and reports the means and the ratio of the sums.
// The thread's processor mask must be put back after each serial run, before the crop jobs start
// again.
constexpr int32_t kSide = 4160;
constexpr int32_t kTile = 512;
// 8 tiles of 512 cover 4096 pixels, which leaves a margin of 32 on each side of the 4160.
constexpr int32_t kGrid = 8;

class CBenchFlow : public CCaptureFlowMacNG {
public:
    CBenchFlow(CTaskManager* manager, CCameraProxy* proxy)
        : CCaptureFlowMacNG(manager, nullptr, nullptr, proxy, nullptr)
    {
    }
};

// The capture, written once into a scratch folder removed at the end.
struct sTileCapture {
    // A failure is left as text in fError instead of being thrown, so the user of the object has
    // to check it before using fPath.
    sTileCapture()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zr-bench-tiles-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = kSide;
        p.fHeight = kSide;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        sCaptureResult capture;
        // Without a folder no capture is generated. The prefix added below makes fError non-empty
        // even when no reason was given.
        if (fFolder.empty() || MakeCapture(p, capture, &fError) != 0) {
            fError = "no capture: " + fError;
            return;
        }
        fPath = fFolder + "/CF0001.KVW";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the file.
        std::ofstream(fPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.fBytes.data()), std::streamsize(capture.fBytes.size()));
    }
    ~sTileCapture()
    {
        // The overload with an error code reports a failed removal without throwing, as a
        // destructor must not throw.
        std::error_code error;
        std::filesystem::remove_all(fFolder, error);
    }
    std::string fFolder, fPath, fError;
};

// The record of a tile: the capture's own white balance and gains, as a preview tile has them.
void TileParams(sProcessParams& params, const std::string& path, int32_t column, int32_t row)
{
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    // Neutral gains of 1 stand unless the document supplies its own.
    double gains[3] = {1, 1, 1};
    document.GetAsShotNeutral(gains);
    params.fFileSpec = CFileSpec(path.c_str());
    params.fWhiteGains = Matrix3x1(gains[0], gains[1], gains[2]);
    params.fExposure = 1;
    params.fIsoGain = document.GetIsoGain();
    params.fAnalogGain = document.GetAnalogGain();
    params.fIntegrationMs = document.GetIntegrationSeconds() * 1000.0;
    // Right and bottom are the left and top of the next tile. Column 7 runs from 32 + 3584 = 3616
    // to 4128, which is 4160 less the margin.
    params.fRect = CXRect(32 + column * kTile, 32 + row * kTile, 32 + (column + 1) * kTile, 32 + (row + 1) * kTile);
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int32_t UsableProcessors()
{
    // Counts the processors this thread may run on, which can be fewer than the machine has. The
    // result is at least 1, also when the call fails, so the goal computed from it is never zero.
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

}   // namespace

static void BM_CropServersBesideOneThread(benchmark::State& state)
{
    CInstalledStreamFactory factory;
    // Static, so another call of this function reuses the capture, and the folder lasts until the
    // program ends.
    static sTileCapture capture;
    if (!capture.fError.empty()) {
        state.SkipWithError(capture.fError.c_str());
        return;
    }
    const int32_t processors = UsableProcessors();
    // The flow keeps working through this proxy, so the proxy is declared first and destroyed
    // after the flow.
    CCameraProxyDirect proxy(new CFlowTestCamera, nullptr, nullptr, 0);
    CBenchFlow flow(new CTaskManagerMac, &proxy);
    CTaskManager* manager = flow.GetTaskManager();
    std::vector<sProcessParams> tiles(kGrid * kGrid);
    // Tiles run row by row: i = 10 gives column 2, row 1. The documents opened for these records
    // are outside both timings.
    for (int32_t i = 0; i < kGrid * kGrid; ++i)
        TileParams(tiles[size_t(i)], capture.fPath, i % kGrid, i / kGrid);

    // Queues all the tiles at once, then polls until no job is open. The time includes adding the
    // jobs.
    const auto servers = [&] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<int32_t> ids;
        for (const sProcessParams& params : tiles)
            ids.push_back(
                manager->AddJob(new CTaskContextProcessCrop(params.fFileSpec, params, nullptr), "tile", false));
        bool failed = false;
        // Starts at the number of jobs only to enter the loop; each round counts the open jobs
        // afresh.
        for (size_t open = ids.size(); open > 0;) {
            manager->Poll();
            open = 0;
            for (int32_t id : ids) {
                const CTask* job = manager->FindTask(id);
                // A job that can't be found is not counted as open, so it can't keep the loop
                // running, but the next line records it as a failure. A failure once seen stays
                // set.
                open += job && job->GetState() < kTaskDone;
                failed |= !job || job->GetState() == kTaskFailed;
            }
            // No sleep follows the last round. The pause still means that the end of the last job
            // may be noticed some 200 microseconds late.
            if (open > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Taken before the jobs are removed, so that clearing up is not timed.
        const double seconds = Seconds(start);
        for (int32_t id : ids)
            manager->RemoveJob(id);
        return failed ? -1.0 : seconds;
    };
    double serialCpu = 0;   // the one thread's own processor time: what the load left it shows
    const auto oneThread = [&] {
        cpu_set_t saved, one;
        // The old mask is kept because threads started later from this one would inherit the
        // single processor, and the crop servers would then lose their spread.
        pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
        CPU_ZERO(&one);
        // Takes the first processor in the thread's own mask, since processor 0 may not be in it.
        for (int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &one);
                break;
            }
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        const auto start = std::chrono::steady_clock::now();
        timespec cpuStart{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        std::vector<uint16_t> pixels(size_t(kTile) * kTile * 3);
        bool failed = false;
        for (const sProcessParams& tile : tiles) {
            // Each tile is developed from a copy, so the shared records are the same in the next
            // round.
            sProcessParams params(tile);
            CRawImageFile document(params.fFileSpec, false, 0);
            failed |= !proxy.GetCameraImage()->GetFullCrop(&flow, pixels.data(), &document, params);
            benchmark::DoNotOptimize(pixels.data());
        }
        const double seconds = Seconds(start);
        timespec cpuEnd{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        // The nanosecond part may be negative and still adds up: from 5 s 900,000,000 ns to 7 s
        // 100,000,000 ns is 2 - 0.8 = 1.2 s.
        serialCpu += double(cpuEnd.tv_sec - cpuStart.tv_sec) + double(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
        pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
        return failed ? -1.0 : seconds;
    };

    double parallel = 0, serial = 0;
    int32_t round = 0;
    for (auto _ : state) {
        double s = 0, p = 0;
        // Of four rounds, the first and third start with the one thread and the others with the
        // servers, so neither side gains by always going second.
        if (round++ % 2 == 0) {
            s = oneThread();
            p = servers();
        } else {
            p = servers();
            s = oneThread();
        }
        // One failed tile ends the benchmark before the round is added, and no counters or summary
        // are given.
        if (s < 0 || p < 0) {
            state.SkipWithError("a tile failed to develop");
            return;
        }
        serial += s;
        parallel += p;
    }
    const double rounds = double(state.iterations());
    // Sums of equal numbers of rounds, so this is also the ratio of the means: 40 s against 8 s
    // gives 5.0, short of the goal of 5.6 on 8 processors.
    const double speedUp = serial / parallel;
    state.counters["servers s"] = parallel / rounds;
    state.counters["one thread s"] = serial / rounds;
    state.counters["speed-up"] = speedUp;
    state.counters["processors"] = processors;
    state.counters["one thread cpu s"] = serialCpu / rounds;
    std::printf("64 tiles of 512 x 512: crop servers on %d processors %.3f s, one after another on one thread %.3f s "
                "(%.3f s of its own processor time); speed-up %.2f (goal >= %.2f)\n",
                processors, parallel / rounds, serial / rounds, serialCpu / rounds, speedUp, 0.7 * processors);
}
BENCHMARK(BM_CropServersBesideOneThread)->Unit(benchmark::kMillisecond)->Iterations(4);
