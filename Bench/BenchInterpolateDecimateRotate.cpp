// The default demosaic of a 100-megapixel mosaic (gradient interpolation, gains 1, level 0), on
// one thread and on all of them, beside LibRaw's AHD (`dcraw_emu -q 3 -o 0 -4`) on the same
// mosaic written as a DNG with a standard lossless stream, run with the same number of OpenMP
// threads; then the decimating road (scale 50 with "AllowLowQuality") beside `dcraw_emu -h`.
// The last benchmark prints the times and the ratios of the two goals: ours faster than AHD on
// the same threads, and the decimating road at most half of `dcraw_emu -h`.
//
// On all threads ours runs as an export runs it: the crop in strips, one call per strip on its
// own thread, each strip's source reaching the interpolator's margin beyond it. dcraw_emu's time
// is the whole run (decoding the DNG, processing, writing to /dev/null) and, from its -timing
// report, the processing step alone (demosaic with its scaling and conversion, no decoding or
// writing); the demosaic ratio is taken against that step, the stricter comparison.
#include "BenchTable.h"
#include "DemosaicMosaic.h"
#include "ExternalProgram.h"
#include "MiniDng.h"
#include "UBaseInterpolate.h"
#include "UDcbDemosaic.h"
#include "UDemosaicCorrelat.h"
#include "UDebugManager.h"
#include "UInterpolateDecimateRotate.h"
#include "ULosslessJpegWriter.h"
#include "USystemHelpers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr int32_t kWidth = 11600, kHeight = 8700;           // 100.9 megapixels

struct sRun {
    double fSeconds = 0;                    // whole run
    double fStep = 0;                       // dcraw_emu's interpolation step, 0 when not reported
    double fCpu = 0;                        // ours: CPU seconds of the process during the run
};

// The moire levels the correlation demosaic is timed at.
constexpr int32_t kCorrelatLevels[3] = {0, 3, 5};

struct sFixture {
    std::vector<uint16_t> fMosaic;
    std::string fDng;                       // path of the same mosaic as a DNG
    int32_t fThreads = 1;
    sRun fOurs[2], fAhd[2];                 // one thread, all threads
    sRun fOursHalf, fDcrawHalf;             // the decimating road, one thread
    sRun fDcb[2], fDcrawDcb[2];             // DCB at its defaults, one thread, all threads
    long fDcbPeakKb = 0;                    // peak resident set after the DCB runs
    // The correlation demosaic at moire levels 0, 3 and 5, one thread and all threads, in rounds
    // interleaved with dcraw_emu -q 3 on as many threads: ours, AHD's run and ours / AHD's step.
    std::vector<sRun> fCorrelat[3][2], fCorrelatAhd[3][2];
    double fCorrelatPass[3][9] = {};        // one thread: seconds of each step, summed over the strips (last round)
    double fCorrelatMoire = 0;              // the moire stage of the whole frame at level 3, one thread
    long fCorrelatPeakKb[3][2] = {};        // the process's peak resident set during our runs
};

sFixture& Fixture()
{
    // Never destroyed: the handler that removes the DNG runs after static destructors, and a
    // destroyed fixture left it behind.
    static sFixture& fixture = *new sFixture([] {
        sFixture f;
        f.fThreads = GetUsableProcessorCount();
        f.fMosaic = MakeDemosaicMosaic(kWidth, kHeight);
        // Two interleaved components of half the width: the lossless stream DNG files hold.
        CLosslessJpegWriter writer(kWidth / 2, kHeight, f.fMosaic.data(), 1, 2);
        std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
        const int32_t length = writer.Encode(stream.data(), int32_t(stream.size()));
        stream.resize(length > 0 ? size_t(length) : 0);
        const std::vector<uint8_t> dng = MakeMiniDng(kWidth, kHeight, stream);
        f.fDng = (std::filesystem::temp_directory_path() / ("zr-bench-" + std::to_string(getpid()) + ".dng")).string();
        std::ofstream(f.fDng, std::ios::binary).write(reinterpret_cast<const char*>(dng.data()), std::streamsize(dng.size()));
        std::atexit([] { std::filesystem::remove(Fixture().fDng); });
        return f;
    }());
    return fixture;
}

void AllowLowQuality(bool on)
{
    std::string name = "AllowLowQuality";
    if (!gDebugManager)
        return;
    if (on)
        gDebugManager->SetKey(name, false, 1);
    else
        gDebugManager->RemoveKey(name, false);
}

// The whole mosaic but the interpolator's margin, developed in `threads` strips at once.
double Develop(const std::vector<uint16_t>& mosaic, std::vector<uint16_t>& output, int32_t threads, double scale)
{
    const std::unique_ptr<CBaseInterpolate> probe(NewTileInterpolator(scale, 0, 0));
    const int32_t margin = probe->GetMargin();
    const int32_t cropWidth = kWidth - 2 * margin, cropHeight = kHeight - 2 * margin;
    output.resize(size_t(cropWidth) * cropHeight * 3);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int32_t k = 0; k < threads; ++k) {
        const int32_t top = margin + (int64_t(cropHeight) * k / threads & ~int64_t(1));
        const int32_t bottom = k + 1 == threads ? margin + cropHeight : margin + (int64_t(cropHeight) * (k + 1) / threads & ~int64_t(1));
        workers.emplace_back([&, top, bottom] {
            sInterpolateDecimateRotateArgs args;
            args.fSource = mosaic.data() + size_t(top - margin) * kWidth;
            args.fSourceRect = CXRect(0, top - margin, kWidth, bottom + margin);
            args.fCropRect = CXRect(margin, top, kWidth - margin, bottom);
            args.fDestination = output.data() + size_t(top - margin) * cropWidth * 3;
            args.fDestinationRect = CXRect(0, 0, cropWidth, bottom - top);
            args.fScalePercent = scale;
            if (InterpolateDecimateRotate(args) != 0)
                std::fprintf(stderr, "InterpolateDecimateRotate failed\n");
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// dcraw_emu on the DNG with `threads` OpenMP threads, its image written through a link to
// /dev/null (it names its output after a suffix, so /dev/null itself will not do). Its -timing
// report gives the processing step (everything after decoding and before writing) on stdout.
sRun Dcraw(const std::string& options, int32_t threads)
{
    const std::string sink = Fixture().fDng + ".null.ppm";
    std::filesystem::remove(sink);
    std::filesystem::create_symlink("/dev/null", sink);
    const std::string command = "OMP_NUM_THREADS=" + std::to_string(threads) + " dcraw_emu -timing " + options +
                                " -Z '" + sink + "' '" + Fixture().fDng + "'";
    const auto start = std::chrono::steady_clock::now();
    const sCommandResult result = RunCommand(command, eErrorOutput::kShow);
    sRun run;
    run.fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(sink);
    const std::regex step(R"(dcraw_process\(\):\s*([0-9]+(?:\.[0-9]+)?)\s*msec)");
    std::smatch match;
    if (std::regex_search(result.fOutput, match, step))
        run.fStep = std::stod(match[1]) / 1000;
    if (result.fStatus != 0)
        std::fprintf(stderr, "dcraw_emu failed: %s\n", result.fOutput.c_str());
    return run;
}

int32_t Threads(int32_t which)
{
    return which == 0 ? 1 : Fixture().fThreads;
}

void BM_DefaultDemosaic(benchmark::State& state)
{
    sFixture& f = Fixture();
    const int32_t which = int32_t(state.range(0));
    std::vector<uint16_t> output;
    for (auto _ : state) {
        f.fOurs[which].fSeconds = Develop(f.fMosaic, output, Threads(which), 0);
        state.SetIterationTime(f.fOurs[which].fSeconds);
    }
    state.counters["threads"] = Threads(which);
    state.counters["MP/s"] = double(kWidth) * kHeight / 1e6 / f.fOurs[which].fSeconds;
}
BENCHMARK(BM_DefaultDemosaic)->Name("Demosaic100MP/Ours/1thread")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DefaultDemosaic)->Name("Demosaic100MP/Ours/allThreads")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DcrawAhd(benchmark::State& state)
{
    sFixture& f = Fixture();
    const int32_t which = int32_t(state.range(0));
    for (auto _ : state) {
        f.fAhd[which] = Dcraw("-q 3 -o 0 -4", Threads(which));
        state.SetIterationTime(f.fAhd[which].fSeconds);
    }
    state.counters["threads"] = Threads(which);
    state.counters["step_s"] = f.fAhd[which].fStep;
}
BENCHMARK(BM_DcrawAhd)->Name("Demosaic100MP/DcrawEmuAHD/1thread")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DcrawAhd)->Name("Demosaic100MP/DcrawEmuAHD/allThreads")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Decimating(benchmark::State& state)
{
    sFixture& f = Fixture();
    std::vector<uint16_t> output;
    AllowLowQuality(true);
    for (auto _ : state) {
        f.fOursHalf.fSeconds = Develop(f.fMosaic, output, 1, 50);
        state.SetIterationTime(f.fOursHalf.fSeconds);
    }
    AllowLowQuality(false);
    state.counters["MP/s"] = double(kWidth) * kHeight / 1e6 / f.fOursHalf.fSeconds;
}
BENCHMARK(BM_Decimating)->Name("Demosaic100MP/OursDecimating/1thread")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DcrawHalf(benchmark::State& state)
{
    sFixture& f = Fixture();
    for (auto _ : state) {
        f.fDcrawHalf = Dcraw("-h -o 0 -4", 1);
        state.SetIterationTime(f.fDcrawHalf.fSeconds);
    }
}
BENCHMARK(BM_DcrawHalf)->Name("Demosaic100MP/DcrawEmuHalf/1thread")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DemosaicSummary(benchmark::State& state)
{
    sFixture& f = Fixture();
    for (auto _ : state) {
    }
    for (int32_t which = 0; which < 2; ++which) {
        const sRun& ours = f.fOurs[which];
        const sRun& ahd = f.fAhd[which];
        std::printf("100 MP default demosaic on %d thread(s): ours %.2f s; dcraw_emu -q 3 %.2f s in all", Threads(which),
                    ours.fSeconds, ahd.fSeconds);
        if (ahd.fStep > 0)
            std::printf(", %.2f s processing", ahd.fStep);
        const double reference = ahd.fStep > 0 ? ahd.fStep : ahd.fSeconds;
        std::printf("; AHD / ours %.2f (goal above 1)\n", ours.fSeconds > 0 ? reference / ours.fSeconds : 0);
        state.counters[which == 0 ? "ratio_1thread" : "ratio_all"] = ours.fSeconds > 0 ? reference / ours.fSeconds : 0;
        std::string anchor = BenchTable::Format("dcraw_emu -q 3: %.2f s", ahd.fSeconds);
        if (ahd.fStep > 0)
            anchor += BenchTable::Format(", %.2f s processing", ahd.fStep);
        BenchTable::Add(BenchTable::Format("Default demosaic, %.0f thread(s)", double(Threads(which))),
                        BenchTable::Format("%.2f s", ours.fSeconds), anchor,
                        reference > 0 ? BenchTable::Format("%.2f", ours.fSeconds / reference) : "-", "< 1 (ours faster)");
    }
    std::printf("100 MP decimating road: ours %.2f s; dcraw_emu -h %.2f s in all, %.2f s processing; ours / dcraw_emu -h "
                "%.2f in all, %.2f of its processing (goal at most 0.5)\n",
                f.fOursHalf.fSeconds, f.fDcrawHalf.fSeconds, f.fDcrawHalf.fStep,
                f.fDcrawHalf.fSeconds > 0 ? f.fOursHalf.fSeconds / f.fDcrawHalf.fSeconds : 0,
                f.fDcrawHalf.fStep > 0 ? f.fOursHalf.fSeconds / f.fDcrawHalf.fStep : 0);
}
BENCHMARK(BM_DemosaicSummary)->Name("Demosaic100MP/Summary")->Iterations(1);

// DCB at its defaults as an export develops it: strips with the development's margin (16 at
// colour-noise radius 0), one per thread; on one thread the same strips one after another.
double DevelopDcb(const std::vector<uint16_t>& mosaic, std::vector<uint16_t>& output, int32_t threads)
{
    constexpr int32_t margin = 16;
    const int32_t strips = std::max(threads, 8);
    const int32_t cropWidth = kWidth - 2 * margin, cropHeight = kHeight - 2 * margin;
    output.resize(size_t(cropWidth) * cropHeight * 3);
    auto develop = [&](int32_t k) {
        const int32_t top = margin + (int64_t(cropHeight) * k / strips & ~int64_t(1));
        const int32_t bottom =
            k + 1 == strips ? margin + cropHeight : margin + (int64_t(cropHeight) * (k + 1) / strips & ~int64_t(1));
        const double gains[3] = {1, 1, 1};
        sDcbContext context;
        const bool ok = DcbInit(context, kWidth, bottom - top + 2 * margin, mosaic.data() + size_t(top - margin) * kWidth,
                                CXRect(0, 0, cropWidth, bottom - top), margin, 1.0, 0, margin, 0, gains, 0, 0,
                                output.data() + size_t(top - margin) * cropWidth * 3) &&
                        DcbRun(context);
        DcbRelease(context);
        if (!ok)
            std::fprintf(stderr, "DCB failed\n");
    };
    const auto start = std::chrono::steady_clock::now();
    if (threads == 1) {
        for (int32_t k = 0; k < strips; ++k)
            develop(k);
    } else {
        std::vector<std::thread> workers;
        for (int32_t k = 0; k < strips; ++k)
            workers.emplace_back(develop, k);
        for (std::thread& worker : workers)
            worker.join();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Dcb(benchmark::State& state)
{
    sFixture& f = Fixture();
    const int32_t which = int32_t(state.range(0));
    std::vector<uint16_t> output;
    for (auto _ : state) {
        f.fDcb[which].fSeconds = DevelopDcb(f.fMosaic, output, Threads(which));
        state.SetIterationTime(f.fDcb[which].fSeconds);
    }
    // The output's hash, to compare the samples of two builds byte for byte.
    uint64_t hash = 1469598103934665603ull;
    for (uint16_t v : output)
        hash = (hash ^ v) * 1099511628211ull;
    std::printf("DCB output on %d thread(s), %zu samples: hash %016llx\n", Threads(which), output.size(),
                static_cast<unsigned long long>(hash));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    f.fDcbPeakKb = usage.ru_maxrss;
    state.counters["threads"] = Threads(which);
    state.counters["MP/s"] = double(kWidth) * kHeight / 1e6 / f.fDcb[which].fSeconds;
}
BENCHMARK(BM_Dcb)->Name("Dcb100MP/Ours/1thread")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Dcb)->Name("Dcb100MP/Ours/allThreads")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DcrawDcb(benchmark::State& state)
{
    sFixture& f = Fixture();
    const int32_t which = int32_t(state.range(0));
    for (auto _ : state) {
        f.fDcrawDcb[which] = Dcraw("-q 4 -o 0 -4", Threads(which));
        state.SetIterationTime(f.fDcrawDcb[which].fSeconds);
    }
    state.counters["threads"] = Threads(which);
    state.counters["step_s"] = f.fDcrawDcb[which].fStep;
}
BENCHMARK(BM_DcrawDcb)->Name("Dcb100MP/DcrawEmuDCB/1thread")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DcrawDcb)->Name("Dcb100MP/DcrawEmuDCB/allThreads")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DcbSummary(benchmark::State& state)
{
    sFixture& f = Fixture();
    for (auto _ : state) {
    }
    for (int32_t which = 0; which < 2; ++which) {
        const sRun& ours = f.fDcb[which];
        const sRun& theirs = f.fDcrawDcb[which];
        const double reference = theirs.fStep > 0 ? theirs.fStep : theirs.fSeconds;
        std::printf("100 MP DCB on %d thread(s): ours %.2f s; dcraw_emu -q 4 %.2f s in all, %.2f s processing; "
                    "ours / theirs %.2f (goal at most 1); peak resident %.0f MB\n",
                    Threads(which), ours.fSeconds, theirs.fSeconds, theirs.fStep,
                    reference > 0 ? ours.fSeconds / reference : 0, f.fDcbPeakKb / 1024.0);
        std::string anchor = BenchTable::Format("dcraw_emu -q 4: %.2f s", theirs.fSeconds);
        if (theirs.fStep > 0)
            anchor += BenchTable::Format(", %.2f s processing", theirs.fStep);
        BenchTable::Add(BenchTable::Format("DCB demosaic, %.0f thread(s)", double(Threads(which))),
                        BenchTable::Format("%.2f s", ours.fSeconds), anchor,
                        reference > 0 ? BenchTable::Format("%.2f", ours.fSeconds / reference) : "-", "<= 1 (ours faster)");
    }
}
BENCHMARK(BM_DcbSummary)->Name("Dcb100MP/Summary")->Iterations(1);

// The steps of the correlation demosaic's run, in its order, each timed (`seconds` gets each step's
// CPU time added): white balance, moire stage, no-gradient pass, green at red and blue, the third
// colour there, red and blue at green sites, desaturation (highlight mode only), the unwalked
// edges and the output gain, and at moire level 0 the edge bands developed again.
constexpr int32_t kCorrelatStepCount = 9;
constexpr const char* kCorrelatSteps[kCorrelatStepCount] = {
    "white balance", "moire stage", "no-gradient", "green at red/blue", "other chroma", "red/blue at green",
    "desaturation",  "edges, gain", "edge bands"};

// The peak resident set of the process since the last reset (VmHWM, kB); the reset (writing 5
// to clear_refs) lets each run report its own peak rather than the whole program's.
void ResetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

long PeakResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
// The CPU seconds of the calling thread: the steps run on one thread, and on a loaded machine its
// CPU time is steadier than the wall clock.
double ThreadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The CPU seconds of the whole process (all its threads).
double ProcessSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

bool RunCorrelatTimed(CDemosaicCorrelat& demosaic, double seconds[kCorrelatStepCount])
{
    double start = ThreadSeconds();
    const auto lap = [&](int32_t step) {
        const double now = ThreadSeconds();
        seconds[step] += now - start;
        start = now;
    };
    if (!demosaic.Neutralize())
        return false;
    lap(0);
    if (demosaic.fMoireOn)
        demosaic.RunMoireStage();
    lap(1);
    if (!demosaic.NoGradientPass())
        return false;
    lap(2);
    demosaic.fGradAB = CDemosaicCorrelat::sNewGradAB(demosaic.fBayerWidth, demosaic.fBayerHeight);
    if (!demosaic.fGradAB || !demosaic.GreenAtRed_Pass())
        return false;
    lap(3);
    if (!demosaic.BlueAtRedGreen_Pass())
        return false;
    lap(4);
    if (!demosaic.RedBlueatGreenPass())
        return false;
    lap(5);
    if (demosaic.fRunDeSat)
        demosaic.DeSatHighCromagradConfigPass();
    lap(6);
    demosaic.FillUnwalkedEdges();
    lap(7);
    // As Run: where the development's margin does not cover the outer band, it is developed again.
    if (CDemosaicCorrelat::GetExtraMargin(demosaic.fMoireLevel) < CDemosaicCorrelat::kEdgeBand &&
        !demosaic.DevelopEdgeBands(demosaic.fRunDeSat))
        return false;
    lap(8);
    demosaic.ApplyOutputGain();
    lap(7);
    return true;
}

// The correlation demosaic (demosaic method 2) as an export develops it: strips with the larger of
// 16 and the demosaic's moire margin, each strip's mosaic its own copy (the demosaic balances it in
// place), one per thread; on one thread the same strips one after another, step by step with each
// step timed into `passes` when given (the steps as Run takes them).
double DevelopCorrelat(const std::vector<uint16_t>& mosaic, std::vector<uint16_t>& output, int32_t threads,
                       int32_t level, double* passes = nullptr)
{
    const int32_t margin = std::max(16, CDemosaicCorrelat::GetExtraMargin(level) + 1) & ~1;
    const int32_t strips = std::max(threads, 8);
    const int32_t cropWidth = kWidth - 2 * margin, cropHeight = kHeight - 2 * margin;
    output.resize(size_t(cropWidth) * cropHeight * 3);
    auto develop = [&](int32_t k) {
        const int32_t top = margin + (int64_t(cropHeight) * k / strips & ~int64_t(1));
        const int32_t bottom =
            k + 1 == strips ? margin + cropHeight : margin + (int64_t(cropHeight) * (k + 1) / strips & ~int64_t(1));
        const int32_t rows = bottom - top + 2 * margin;
        std::vector<uint16_t> strip(mosaic.begin() + ptrdiff_t(top - margin) * kWidth,
                                    mosaic.begin() + ptrdiff_t(top - margin + rows) * kWidth);
        const double gains[3] = {1, 1, 1};
        CDemosaicCorrelat demosaic(kWidth, rows, strip.data(), CXRect(0, 0, cropWidth, bottom - top), margin, 1.0, 0,
                                   margin, 0, level, gains, output.data() + size_t(top - margin) * cropWidth * 3, 0,
                                   65535, nullptr, false, nullptr);
        if (!(passes ? RunCorrelatTimed(demosaic, passes) : demosaic.Run()))
            std::fprintf(stderr, "correlation demosaic failed\n");
    };
    const auto start = std::chrono::steady_clock::now();
    if (threads == 1) {
        for (int32_t k = 0; k < strips; ++k)
            develop(k);
    } else {
        std::vector<std::thread> workers;
        for (int32_t k = 0; k < strips; ++k)
            workers.emplace_back(develop, k);
        for (std::thread& worker : workers)
            worker.join();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds of ours beside dcraw_emu -q 3 with as many threads, ZR_BENCH_ROUNDS of them (2 unless
// set), alternating which side runs first; the one-thread steps are those of the last round.
int32_t Rounds()
{
    const char* text = std::getenv("ZR_BENCH_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 2;
}

// Arg: level index (kCorrelatLevels) * 2 + threads index.
void BM_Correlat(benchmark::State& state)
{
    sFixture& f = Fixture();
    const int32_t level = int32_t(state.range(0)) / 2, which = int32_t(state.range(0)) % 2;
    std::vector<uint16_t> output;
    auto& ours = f.fCorrelat[level][which];
    auto& ahd = f.fCorrelatAhd[level][which];
    for (auto _ : state) {
        ours.clear();
        ahd.clear();
        double total = 0;
        for (int32_t round = 0; round < Rounds(); ++round) {
            if (round % 2 == 1)
                ahd.push_back(Dcraw("-q 3 -o 0 -4", Threads(which)));
            if (which == 0)   // the all-thread run leaves the one-thread run's steps
                std::fill(std::begin(f.fCorrelatPass[level]), std::end(f.fCorrelatPass[level]), 0.0);
            ResetPeakResident();
            sRun run;
            const double cpu = ProcessSeconds();
            run.fSeconds = DevelopCorrelat(f.fMosaic, output, Threads(which), kCorrelatLevels[level],
                                           which == 0 ? f.fCorrelatPass[level] : nullptr);
            run.fCpu = ProcessSeconds() - cpu;
            f.fCorrelatPeakKb[level][which] = std::max(f.fCorrelatPeakKb[level][which], PeakResidentKb());
            ours.push_back(run);
            total += run.fSeconds;
            if (round % 2 == 0)
                ahd.push_back(Dcraw("-q 3 -o 0 -4", Threads(which)));
        }
        state.SetIterationTime(total / double(ours.size()));
    }
    state.counters["threads"] = Threads(which);
    state.counters["MP/s"] = double(kWidth) * kHeight / 1e6 / ours.back().fSeconds;
}
BENCHMARK(BM_Correlat)->Name("Correlat100MP/Level0/1thread")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Correlat)->Name("Correlat100MP/Level0/allThreads")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Correlat)->Name("Correlat100MP/Level3/1thread")->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Correlat)->Name("Correlat100MP/Level3/allThreads")->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Correlat)->Name("Correlat100MP/Level5/1thread")->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Correlat)->Name("Correlat100MP/Level5/allThreads")->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One strip of the one-thread run (the fourth of eight, about 1,084 rows and the margins), its
// steps timed in CPU seconds of this thread, and a hash of the strip's output samples: where the
// time goes, and (with the stick statistics in their scalar form, Arg bit 8) that the vector form
// gives the same picture.
void BM_CorrelatStrip(benchmark::State& state)
{
    sFixture& f = Fixture();
    const int32_t level = int32_t(state.range(0)) & 0xFF;
    const bool scalar = (state.range(0) & 0x100) != 0;
    const int32_t margin = std::max(16, CDemosaicCorrelat::GetExtraMargin(level) + 1) & ~1;
    const int32_t strips = 8, k = 3;
    const int32_t cropWidth = kWidth - 2 * margin, cropHeight = kHeight - 2 * margin;
    const int32_t top = margin + (int64_t(cropHeight) * k / strips & ~int64_t(1));
    const int32_t bottom = margin + (int64_t(cropHeight) * (k + 1) / strips & ~int64_t(1));
    const int32_t rows = bottom - top + 2 * margin;
    std::vector<uint16_t> output(size_t(cropWidth) * (bottom - top) * 3);
    double seconds[kCorrelatStepCount] = {};
    int64_t stickSites = 0;
    for (auto _ : state) {
        std::vector<uint16_t> strip(f.fMosaic.begin() + ptrdiff_t(top - margin) * kWidth,
                                    f.fMosaic.begin() + ptrdiff_t(top - margin + rows) * kWidth);
        const double gains[3] = {1, 1, 1};
        CDemosaicCorrelat demosaic(kWidth, rows, strip.data(), CXRect(0, 0, cropWidth, bottom - top), margin, 1.0, 0,
                                   margin, 0, level, gains, output.data(), 0, 65535, nullptr, false, nullptr);
        CDemosaicCorrelat::sScalarSticks = scalar;
        const double cpu = ThreadSeconds();
        if (!RunCorrelatTimed(demosaic, seconds))
            std::fprintf(stderr, "correlation demosaic failed\n");
        state.SetIterationTime(ThreadSeconds() - cpu);
        CDemosaicCorrelat::sScalarSticks = false;
        stickSites = demosaic.fStickStageRuns;
    }
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const uint16_t v : output)
        hash = (hash ^ v) * 0x100000001b3ull;
    std::printf("correlation strip, moire level %d%s, %d x %d: output hash %016llx; %lld sites through the green "
                "sticks; by step (s):",
                level, scalar ? ", scalar sticks" : "", cropWidth, bottom - top, static_cast<unsigned long long>(hash),
                static_cast<long long>(stickSites));
    for (int32_t step = 0; step < kCorrelatStepCount; ++step)
        std::printf("%s %s %.2f", step ? ";" : "", kCorrelatSteps[step], seconds[step]);
    std::printf("\n");
}
BENCHMARK(BM_CorrelatStrip)->Name("Correlat100MP/OneStrip/Level0")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CorrelatStrip)->Name("Correlat100MP/OneStrip/Level3")->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CorrelatStrip)->Name("Correlat100MP/OneStrip/Level5")->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CorrelatStrip)->Name("Correlat100MP/OneStrip/Level0/ScalarSticks")->Arg(0x100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CorrelatStrip)->Name("Correlat100MP/OneStrip/Level3/ScalarSticks")->Arg(0x103)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The moire stage alone (balance, mask, filter, chroma) over the whole frame at level 3.
void BM_CorrelatMoireStage(benchmark::State& state)
{
    sFixture& f = Fixture();
    std::vector<uint16_t> mosaic = f.fMosaic, output(size_t(kWidth - 32) * (kHeight - 32) * 3);
    const double gains[3] = {1, 1, 1};
    for (auto _ : state) {
        CDemosaicCorrelat demosaic(kWidth, kHeight, mosaic.data(), CXRect(0, 0, kWidth - 32, kHeight - 32), 16, 1.0, 0,
                                   16, 0, 3, gains, output.data(), 0, 65535, nullptr, false, nullptr);
        const auto start = std::chrono::steady_clock::now();
        demosaic.Neutralize();
        demosaic.RunMoireStage();
        f.fCorrelatMoire = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(f.fCorrelatMoire);
    }
}
BENCHMARK(BM_CorrelatMoireStage)->Name("Correlat100MP/MoireStageLevel3/1thread")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_CorrelatSummary(benchmark::State& state)
{
    sFixture& f = Fixture();
    for (auto _ : state) {
    }
    for (int32_t level = 0; level < 3; ++level)
        for (int32_t which = 0; which < 2; ++which) {
            const auto& ours = f.fCorrelat[level][which];
            const auto& ahd = f.fCorrelatAhd[level][which];
            if (ours.empty())
                continue;
            std::vector<double> ratios;
            std::printf("100 MP correlation demosaic, moire level %d, %d thread(s), by round (ours, its CPU; dcraw_emu -q 3 "
                        "in all, processing):",
                        kCorrelatLevels[level], Threads(which));
            for (size_t r = 0; r < ours.size() && r < ahd.size(); ++r) {
                const double reference = ahd[r].fStep > 0 ? ahd[r].fStep : ahd[r].fSeconds;
                ratios.push_back(reference > 0 ? ours[r].fSeconds / reference : 0);
                std::printf("%s %.2f s, %.2f s CPU; %.2f s, %.2f s", r ? " |" : "", ours[r].fSeconds, ours[r].fCpu,
                            ahd[r].fSeconds, ahd[r].fStep);
            }
            std::vector<double> sorted = ratios;
            std::sort(sorted.begin(), sorted.end());
            const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
            std::printf("; ours / AHD's processing %.2f to %.2f (goal at most 1); peak resident %.0f MB\n",
                        sorted.empty() ? 0 : sorted.front(), sorted.empty() ? 0 : sorted.back(),
                        f.fCorrelatPeakKb[level][which] / 1024.0);
            double oursMedian = 0, ahdAll = 0, ahdStep = 0;
            {
                std::vector<double> o, a, p;
                for (const sRun& run : ours)
                    o.push_back(run.fSeconds);
                for (const sRun& run : ahd) {
                    a.push_back(run.fSeconds);
                    p.push_back(run.fStep);
                }
                std::sort(o.begin(), o.end());
                std::sort(a.begin(), a.end());
                std::sort(p.begin(), p.end());
                oursMedian = o[o.size() / 2];
                ahdAll = a.empty() ? 0 : a[a.size() / 2];
                ahdStep = p.empty() ? 0 : p[p.size() / 2];
            }
            std::string anchor = BenchTable::Format("dcraw_emu -q 3: %.2f s", ahdAll);
            if (ahdStep > 0)
                anchor += BenchTable::Format(", %.2f s processing", ahdStep);
            BenchTable::Add(BenchTable::Format("Correlation demosaic, moire %.0f, ", double(kCorrelatLevels[level])) +
                                BenchTable::Format("%.0f thread(s)", double(Threads(which))),
                            BenchTable::Format("%.2f s", oursMedian) +
                                BenchTable::Format(", peak %.0f MB", f.fCorrelatPeakKb[level][which] / 1024.0),
                            anchor, BenchTable::Format("%.2f", median), "<= 1 (ours faster)");
        }
    for (int32_t level = 0; level < 3; ++level) {
        if (f.fCorrelat[level][0].empty())
            continue;
        std::printf("100 MP correlation demosaic, moire level %d, one thread, CPU seconds by step:", kCorrelatLevels[level]);
        for (int32_t step = 0; step < kCorrelatStepCount; ++step)
            std::printf("%s %s %.2f s", step ? ";" : "", kCorrelatSteps[step], f.fCorrelatPass[level][step]);
        std::printf("\n");
        for (int32_t step = 0; step < kCorrelatStepCount; ++step)
            if (f.fCorrelatPass[level][step] >= 0.005)
                BenchTable::Add(BenchTable::Format("  moire %.0f, 1 thread: ", double(kCorrelatLevels[level])) +
                                    kCorrelatSteps[step],
                                BenchTable::Format("%.2f s CPU", f.fCorrelatPass[level][step]), "", "", "");
    }
    std::printf("100 MP moire stage at level 3 on one thread, whole frame at once: %.2f s\n", f.fCorrelatMoire);
}
BENCHMARK(BM_CorrelatSummary)->Name("Correlat100MP/Summary")->Iterations(1);
}   // namespace
