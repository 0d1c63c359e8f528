// A four-shot document of a 50-megapixel sensor (8192 x 6144 positions, the generator's scene
// with per-shot levels, a bad column, blemishes and hot pixels):
// - its development (CCameraImage::ProcessImage with the job of a default setting, the child
//   helper's "develop") as a child process timed from start to exit with its peak memory, on all
//   the processors the benchmark may use and bound to one;
// - the pre-processing and the finalisation of its shot buffer (PreProcessShots + Finalize)
//   beside a copy of that buffer (memcpy, the memory-bandwidth anchor); goal at most 8 times;
// - its DNG export (WriteAsDNG, the merge on the fly) beside LibRaw's open and unpack of the DNG
//   it wrote; goal at most 1.0.
// No outside program develops the four shots as one picture here, so the copy is the anchor of
// the development.
#include "BenchTable.h"
#include "ChildProcess.h"
#include "DngBesideLibRaw.h"
#include "InstalledStreamFactory.h"
#include "UMultiShot.h"
#include "UMultiShotDocument.h"
#include "URawImageFile.h"
#include "UGeometry.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <omp.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct sFourShotFixture {
    CInstalledStreamFactory fFactory;
    sMultiShotParameters fParameters;
    sMultiShotDocument fMade;
    std::string fVxf, fDng;
    bool fReady = false;

    sFourShotFixture()
    {
        const char* folder = getenv("TMPDIR");
        const std::string base =
            std::string(folder && *folder ? folder : "/tmp") + "/zr-bench-fourshot-" + std::to_string(getpid());
        fVxf = base + ".VXF";
        fDng = base + ".DNG";
        fParameters.fSeed = 5;
        fParameters.fShots = 4;
        fParameters.fWidth = 8192;
        fParameters.fHeight = 6144;
        fParameters.fLevels = true;
        fParameters.fBadColumns = {3001};
        fParameters.fBlemishes = 20;
        fParameters.fHotPixels = 40;
        std::string why;
        if (MakeMultiShotDocument(fParameters, fMade, &why) != 0) {
            std::fprintf(stderr, "the four-shot document could not be made: %s\n", why.c_str());
            return;
        }
        std::ofstream(fVxf, std::ios::binary)
            .write(reinterpret_cast<const char*>(fMade.fBytes.data()), std::streamsize(fMade.fBytes.size()));
        fMade.fBytes = {};
        fReady = true;
    }
    ~sFourShotFixture()
    {
        unlink(fVxf.c_str());
        unlink(fDng.c_str());
    }
};

sFourShotFixture& Fixture()
{
    static sFourShotFixture fixture;
    return fixture;
}

int32_t AllowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

int32_t FirstAllowedProcessor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                return cpu;
    return -1;
}

// The development in the child helper: all the processors this benchmark may use, then one.
void BM_FourShotProcessImage(benchmark::State& state)
{
    sFourShotFixture& f = Fixture();
    if (!f.fReady) {
        state.SkipWithError("no document");
        return;
    }
    const bool one = state.range(0) == 1;
    const int32_t processors = one ? 1 : AllowedProcessors();
    double total = 0, inner = 0, peak = 0;
    int32_t runs = 0;
    for (auto _ : state) {
        const BenchChild::sRun run = BenchChild::Run({BenchChild::HelperPath(), "develop", f.fVxf,
                                                      std::to_string(processors)},
                                                     {}, one ? FirstAllowedProcessor() : -1);
        int32_t width = 0, height = 0;
        double seconds = 0;
        if (!run.Succeeded() || std::sscanf(BenchChild::LineAfter(run.fOutput, "developed: ").c_str(), "%d %d %lf",
                                            &width, &height, &seconds) != 3) {
            state.SkipWithError(("the development failed: " + run.fOutput.substr(0, 400)).c_str());
            return;
        }
        state.SetIterationTime(run.fSeconds);
        total += run.fSeconds;
        inner += seconds;
        peak = std::max(peak, run.fPeakGiB);
        ++runs;
    }
    state.counters["ProcessImage_s"] = inner / runs;
    state.counters["peak_GiB"] = peak;
    std::printf("\nFour-shot 50 MP development on %d processor(s): %.2f s from start to exit (ProcessImage %.2f s), "
                "peak %.2f GiB\n",
                processors, total / runs, inner / runs, peak);
    BenchTable::Add(one ? "Four-shot 50 MP development, one core" : "Four-shot 50 MP development, all cores",
                    BenchTable::Format("%.2f s", total / runs),
                    BenchTable::Format("peak %.2f GiB (no outside pixel-shift development)", peak), "-", "-");
}

// The shot buffer's pre-processing and finalisation beside a copy of it.
void BM_FourShotPreProcessAndFinalize(benchmark::State& state)
{
    sFourShotFixture& f = Fixture();
    if (!f.fReady) {
        state.SkipWithError("no document");
        return;
    }
    const int32_t W = f.fParameters.fWidth, H = f.fParameters.fHeight;
    std::vector<uint16_t>& shots = f.fMade.fSamples;
    std::vector<uint16_t> copy(shots.size());
    std::vector<uint16_t> rgb(size_t(W) * H * 3);
    double ours = 0, theirs = 0, routing = 0;
    int32_t rounds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), shots.data(), shots.size() * sizeof(uint16_t));
        const double copied = Seconds(start);
        benchmark::DoNotOptimize(copy.data());

        start = std::chrono::steady_clock::now();
        CMultiShot merge(1, false, false, 0, nullptr);
        merge.SetBufferAndMode(shots.data(), W * 4, W, H, false);
        merge.SetActiveRect(CXRect(0, 0, W, H));
        int8_t x[16] = {}, y[16] = {};
        for (size_t i = 0; i < 16 && 2 * i + 1 < f.fMade.fPositions.size(); ++i) {
            x[i] = int8_t(f.fMade.fPositions[2 * i]);
            y[i] = int8_t(f.fMade.fPositions[2 * i + 1]);
        }
        if (!f.fMade.fPositions.empty())
            merge.SetShotPositions(x, y, 16);
        if (f.fMade.fLevelTable.size() == 192) {
            std::copy_n(f.fMade.fLevelTable.begin(), 64, merge.fLevelOffset);
            std::copy_n(f.fMade.fLevelTable.begin() + 64, 64, merge.fLevelScale);
            std::copy_n(f.fMade.fLevelTable.begin() + 128, 64, merge.fLevelDivisor);
        }
        auto* columns = new int32_t[f.fParameters.fBadColumns.size()];
        std::copy(f.fParameters.fBadColumns.begin(), f.fParameters.fBadColumns.end(), columns);
        merge.SetBadColumns(W, 0, columns, int32_t(f.fParameters.fBadColumns.size()));
        const CXRect area(0, 0, W, H);
        bool done = merge.PreProcessShots(1, rgb.data(), W, H, area, W, H, area);
        routing += Seconds(start);
        merge.SetBufferAndMode(rgb.data(), W * 3, W, H, false);
        merge.SetActiveRect(area);
        CXRect result, finished = area;
        int32_t width = 0;
        done = done && merge.Finalize(1, rgb.data(), 0, result, finished, nullptr, 0, 0, width, area, nullptr);
        const double seconds = Seconds(start);
        if (!done) {
            state.SkipWithError("the pre-processing or the finalisation failed");
            return;
        }
        state.SetIterationTime(seconds);
        ours += seconds;
        theirs += copied;
        ++rounds;
    }
    const double ratio = ours / theirs;
    state.counters["memcpy_s"] = theirs / rounds;
    state.counters["ratio"] = ratio;
    state.counters["PreProcessShots_s"] = routing / rounds;
    std::printf("\nFour-shot 50 MP PreProcessShots + Finalize: %.3f s (PreProcessShots %.3f s) against memcpy of the %.0f MB shot buffer "
                "%.3f s: ratio %.1f (goal at most 8)\n",
                ours / rounds, routing / rounds, double(shots.size()) * 2 / 1e6, theirs / rounds, ratio);
    BenchTable::Add("Four-shot 50 MP PreProcessShots + Finalize (one core)", BenchTable::Format("%.3f s", ours / rounds),
                    BenchTable::Format("memcpy of the shot buffer: %.3f s", theirs / rounds),
                    BenchTable::Format("%.1f", ratio), "<= 8");
}

// The DNG export (merged on the fly) beside LibRaw's open and unpack of the file it wrote.
void BM_FourShotDNGBesideLibRaw(benchmark::State& state)
{
    sFourShotFixture& f = Fixture();
    if (!f.fReady) {
        state.SkipWithError("no document");
        return;
    }
    omp_set_num_threads(1);
    double ours = 0, theirs = 0;
    int32_t rounds = 0;
    for (auto _ : state) {
        const sDngBesideLibRaw round = DngBesideLibRaw(f.fVxf, f.fDng);
        if (round.fError) {
            state.SkipWithError(round.fError);
            return;
        }
        const double wrote = round.fOurs, read_s = round.fTheirs;
        state.SetIterationTime(wrote);
        ours += wrote;
        theirs += read_s;
        ++rounds;
    }
    const double ratio = ours / theirs;
    state.counters["LibRaw_s"] = theirs / rounds;
    state.counters["ratio"] = ratio;
    std::printf("\nFour-shot 50 MP DNG export: %.2f s against LibRaw's open and unpack %.2f s: ratio %.2f (goal at "
                "most 1.0)\n",
                ours / rounds, theirs / rounds, ratio);
    BenchTable::Add("Four-shot 50 MP DNG export (one core)", BenchTable::Format("%.2f s", ours / rounds),
                    BenchTable::Format("LibRaw open + unpack of our DNG: %.2f s", theirs / rounds),
                    BenchTable::Format("%.2f", ratio), "<= 1.0");
}

}   // namespace

BENCHMARK(BM_FourShotPreProcessAndFinalize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FourShotDNGBesideLibRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FourShotProcessImage)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
