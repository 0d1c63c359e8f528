// The moiré step of the correlation demosaic on the 100-megapixel mosaic of the demosaic
// benchmarks, on one thread, at levels 1, 3 and 5: the gradient detector, the mask's steps and
// the filter with its plain loop and with its vector loop ("MoireSimd"), each timed. Beside it
// LibRaw's AHD (`dcraw_emu -q 3 -o 0 -4`, one OpenMP thread, its processing step from -timing)
// on the same mosaic as a DNG; goal: the step at level 3 at most 0.25 of AHD's processing. Then
// the worst case, a zone plate over the whole frame, at level 3.
#include "DemosaicMosaic.h"
#include "ExternalProgram.h"
#include "MiniDng.h"
#include "UGenImage.h"
#include "UGradientDetector.h"
#include "UGridMap.h"
#include "ULosslessJpegWriter.h"
#include "UMoireMaskgenerator.h"
#include "UMosaicImage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr int32_t kWidth = 11600, kHeight = 8700;

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for each part, and in fMarked the share of mask samples that are not zero, from 0 to 1.
// fMask is a complete run that repeats the detector, so the parts are not to be added to it. A
// part that was not run stays 0.
struct sTimes {
    double fDetector = 0, fBlocks = 0, fTexture = 0, fSums = 0, fMask = 0, fFilter = 0, fFilterSimd = 0;
    double fMarked = 0;
};

// fImage is built on fMosaic's data, so the vector must not be resized while the image is in use.
// Moving the fixture is fine, as a moved vector keeps its heap block.
struct sMoireFixture {
    std::vector<uint16_t> fMosaic;
    std::unique_ptr<CMosaicImage> fImage;
    std::string fDng;
    sTimes fTimes[6];   // levels 1, 3, 5, then the zone plate at level 3
    double fAhdStep = 0, fAhdAll = 0;
};

sMoireFixture& Fixture()
{
    // Never destroyed: the handler that removes the DNG runs after static destructors, and a
    // destroyed fixture left it behind.
    static sMoireFixture& fixture = *new sMoireFixture([] {
        sMoireFixture f;
        f.fMosaic = MakeDemosaicMosaic(kWidth, kHeight);
        f.fImage = std::make_unique<CMosaicImage>(kWidth, kHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                                                  f.fMosaic.data(), -1, 0);
        // Half the width with two components: even and odd columns interleave, 5,800 pairs making
        // a row of 11,600. Predictor 1 then predicts from the sample two columns to the left,
        // which has the same filter colour.
        CLosslessJpegWriter writer(kWidth / 2, kHeight, f.fMosaic.data(), 1, 2);
        std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
        const int32_t length = writer.Encode(stream.data(), int32_t(stream.size()));
        stream.resize(length > 0 ? size_t(length) : 0);
        const std::vector<uint8_t> dng = MakeMiniDng(kWidth, kHeight, stream);
        // The process id keeps runs at the same time from writing to each other's file.
        f.fDng = (std::filesystem::temp_directory_path() / ("zr-moire-" + std::to_string(getpid()) + ".dng")).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // dcraw_emu opens it.
        std::ofstream(f.fDng, std::ios::binary)
            .write(reinterpret_cast<const char*>(dng.data()), std::streamsize(dng.size()));
        // atexit takes a plain function, so the lambda can capture nothing and finds the path
        // through Fixture() again.
        std::atexit([] { std::filesystem::remove(Fixture().fDng); });
        return f;
    }());
    return fixture;
}

// A zone plate over the whole frame: every local frequency up to twice the Nyquist limit.
std::vector<uint16_t> ZonePlate()
{
    std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
    // The phase k * r2 changes by 2 * k * r radians per pixel. At the left and right edges, r =
    // 5800, that is pi: the Nyquist limit of the full grid and twice that of one filter colour,
    // whose samples lie two pixels apart.
    const double k = M_PI / kWidth;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const double r2 = double(x - kWidth / 2) * (x - kWidth / 2) + double(y - kHeight / 2) * (y - kHeight / 2);
            // Values stay between 6,000 and 54,000, so no clamping is needed before the
            // conversion.
            mosaic[size_t(y) * kWidth + x] = uint16_t(30000 + 24000 * std::cos(k * r2));
        }
    return mosaic;
}

// The step as the demosaic runs it, with its parts timed one after another.
sTimes RunStep(CMosaicImage* mosaic, int32_t level, bool withSimd)
{
    sTimes t;
    sMoireParams p;
    const int32_t origin[2] = {0, 0}, end[2] = {mosaic->fWidth, mosaic->fHeight};
    InitMoireParams(&p, mosaic, level, origin, end, false, 1.0, 10, nullptr);
    // The parts on their own.
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<CGenImage> gradient;
    {
        // The inner block destroys the detector before the clock is read, so its cleanup counts as
        // part of its time; the gradient outlives it.
        CGradientDetector detector(mosaic, origin, end, true, false, p.fNoiseLimit, p.fNoiseLimit / 9, false, level);
        gradient.reset(detector.Run());
    }
    t.fDetector = Since(start);
    std::unique_ptr<CGenImage> working;
    if (p.fAnalyseTexture) {
        start = std::chrono::steady_clock::now();
        std::unique_ptr<CGenImage> lab(CreateLabBlockImage(&p));
        t.fBlocks = Since(start);
        start = std::chrono::steady_clock::now();
        std::unique_ptr<CGenImage> texture(AnalyseTexture(&p, lab.get(), nullptr));
        working.reset(SuppressTexturedGradient(&p, gradient.get(), texture.get()));
        t.fTexture = Since(start);
    } else {
        // Without texture analysis the sums work on a copy of the gradient, and fBlocks and
        // fTexture stay 0.
        working = std::make_unique<CGenImage>(*gradient, CGenImage::eAllocateCopy);
    }
    start = std::chrono::steady_clock::now();
    std::unique_ptr<CGenImage> summed(SumMaskLab(&p, working.get()));
    t.fSums = Since(start);
    // The images of the separate parts are released before the whole mask is built, so that they
    // do not add to its memory use.
    working.reset();
    gradient.reset();
    summed.reset();
    // The whole mask (detector included), then the filter over it.
    start = std::chrono::steady_clock::now();
    std::unique_ptr<CGenImage> mask(CreateMoireMask(&p));
    t.fMask = Since(start);
    // Without a mask there is nothing to filter: the marked share and both filter times stay 0.
    if (!mask)
        return t;
    int64_t marked = 0;
    for (int32_t i = 0; i < mask->fWidth * mask->fHeight; ++i)
        marked += static_cast<const uint8_t*>(mask->fBuffer)[i] != 0;
    t.fMarked = double(marked) / (double(mask->fWidth) * mask->fHeight);
    for (bool simd : {false, true}) {
        if (simd && !withSimd)
            break;
        // Each pass gets its own copy of the mask and, below, a new grid, so the vector loop
        // starts from the same input as the plain one. Both are made before the clock starts.
        std::unique_ptr<CGenImage> copy = std::make_unique<CGenImage>(*mask, CGenImage::eAllocateCopy);
        p.fUseSimd = simd;
        const int32_t g = MoireLevelToKernel(level);
        CGridMap grid(mosaic->fWidth, mosaic->fHeight, g, g, 0, 0, 2, CGenImage::eTypeFloat);
        start = std::chrono::steady_clock::now();
        std::unique_ptr<CGenImage> chroma(RunMoireFilter(&p, copy.get(), &grid));
        (simd ? t.fFilterSimd : t.fFilter) = Since(start);
    }
    return t;
}

// The argument is the slot in fTimes, not the level: 0, 1 and 2 stand for levels 1, 3 and 5. The
// reported time is the whole mask plus the plain filter; the vector filter appears only in the
// summary.
void BM_MoireStep(benchmark::State& state)
{
    sMoireFixture& f = Fixture();
    const int32_t which = int32_t(state.range(0));
    const int32_t level = which == 0 ? 1 : which == 1 ? 3 : 5;
    for (auto _ : state) {
        f.fTimes[which] = RunStep(f.fImage.get(), level, true);
        state.SetIterationTime(f.fTimes[which].fMask + f.fTimes[which].fFilter);
    }
    state.counters["marked"] = f.fTimes[which].fMarked;
}
BENCHMARK(BM_MoireStep)
    ->Name("MoireStep100MP/level1")
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_MoireStep)
    ->Name("MoireStep100MP/level3")
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_MoireStep)
    ->Name("MoireStep100MP/level5")
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_MoireWorstCase(benchmark::State& state)
{
    sMoireFixture& f = Fixture();
    std::vector<uint16_t> plate = ZonePlate();
    // Built on the plate's data, so `plate` is declared first and outlives it.
    CMosaicImage image(kWidth, kHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, plate.data(), -1, 0);
    for (auto _ : state) {
        // The vector pass is left out, so its column in the summary shows 0.00 for the zone plate.
        f.fTimes[3] = RunStep(&image, 3, false);
        state.SetIterationTime(f.fTimes[3].fMask + f.fTimes[3].fFilter);
    }
    state.counters["marked"] = f.fTimes[3].fMarked;
}
BENCHMARK(BM_MoireWorstCase)
    ->Name("MoireStep100MP/zonePlateLevel3")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_MoireAhd(benchmark::State& state)
{
    sMoireFixture& f = Fixture();
    for (auto _ : state) {
        // dcraw_emu writes its picture to a named file; a link to /dev/null under that name
        // discards it, so disk speed does not enter the time.
        const std::string sink = f.fDng + ".null.ppm";
        // A link left by an interrupted run would make create_symlink throw.
        std::filesystem::remove(sink);
        std::filesystem::create_symlink("/dev/null", sink);
        const auto start = std::chrono::steady_clock::now();
        const sCommandResult result = RunCommand(
            "OMP_NUM_THREADS=1 dcraw_emu -timing -q 3 -o 0 -4 -Z '" + sink + "' '" + f.fDng + "'", eErrorOutput::kShow);
        // Wall time of the whole command, with process start, reading and decoding, whereas
        // fAhdStep holds the processing alone.
        f.fAhdAll = Since(start);
        std::filesystem::remove(sink);
        // Picks the processing time out of the -timing output: a line with "dcraw_process():
        // 25000.0 msec" gives 25 seconds. If nothing matches, fAhdStep keeps its 0.
        const std::regex step(R"(dcraw_process\(\):\s*([0-9]+(?:\.[0-9]+)?)\s*msec)");
        std::smatch match;
        if (std::regex_search(result.fOutput, match, step))
            f.fAhdStep = std::stod(match[1]) / 1000;
        state.SetIterationTime(f.fAhdAll);
    }
    state.counters["step_s"] = f.fAhdStep;
}
BENCHMARK(BM_MoireAhd)
    ->Name("MoireStep100MP/DcrawEmuAHD/1thread")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Registered last, since it prints what the earlier benchmarks left in the fixture. The empty loop
// is there because the library expects every benchmark to run its iterations.
void BM_MoireSummary(benchmark::State& state)
{
    sMoireFixture& f = Fixture();
    for (auto _ : state) {
    }
    // In the order of the slots in fTimes.
    const char* names[] = {"level 1", "level 3", "level 5", "zone plate, level 3"};
    std::printf("\n100 MP moiré step, one thread (seconds): detector, block image, texture, window sums, "
                "whole mask, filter plain, filter vector; marked share\n");
    for (int32_t i = 0; i < 4; ++i) {
        const sTimes& t = f.fTimes[i];
        std::printf("%-20s %6.2f %6.2f %6.2f %6.2f %7.2f %7.2f %7.2f   %.3f\n", names[i], t.fDetector, t.fBlocks,
                    t.fTexture, t.fSums, t.fMask, t.fFilter, t.fFilterSimd, t.fMarked);
    }
    // Falls back to the whole command's time when no processing time was found. That reference is
    // larger, so the ratio then comes out lower than against the processing alone.
    const double reference = f.fAhdStep > 0 ? f.fAhdStep : f.fAhdAll;
    // Slot 1 is level 3. With 4 s for the mask, 1 s for the filter and 25 s for AHD the ratio
    // would be 0.20, within the goal; 0 means that there was no reference.
    const double ours = f.fTimes[1].fMask + f.fTimes[1].fFilter;
    std::printf("dcraw_emu -q 3 on one thread: %.2f s in all, %.2f s processing; step at level 3 / AHD %.2f "
                "(goal at most 0.25)\n",
                f.fAhdAll, f.fAhdStep, reference > 0 ? ours / reference : 0);
    state.counters["ratio_level3"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(BM_MoireSummary)->Name("MoireStep100MP/Summary")->Iterations(1);
}   // namespace
