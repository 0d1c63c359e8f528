// The export of a 100-megapixel capture (free size, CCD type 6, imported into a VXF) with the
// export presets, through the export tool's per-export function in a child process
// (ZevrinBenchChild export), beside anchors run as child processes on the same data, all on
// every core:
//   - full-size JPEG / darktable-cli exporting the DNG our writer made of the VXF to a JPEG of
//     quality 75 with its own configuration folder (goal at most 0.5, our child's peak resident
//     memory at most 2 GiB);
//   - half-size JPEG / `dcraw_emu -h -T` of that DNG (goal at most 1.0);
//   - full-size JPEG with clarity 40 beside the same export without it (goal at most 1.1);
//   - fast preview: seconds per capture (goal at most 0.1 s), until the file has its final name
//     (the function itself returns at the main loop's next poll, every 0.3 s, also printed),
//     beside `cjpeg -quality 75` of the same 8-bit preview as a PPM.
// The whole-process times include each program's start. The inputs' cached pages are dropped
// before each full- and half-size run on both sides; the fast preview runs from the page cache
// on both sides, several exports per child so that the per-capture cost shows. Five rounds
// alternate their order; full and half size are given as each side's median (with the range). An anchor that refuses our DNG is reported as such; the same mosaic in a minimal
// predictor-1 DNG is then measured in its place, and the table says so.
//
// The last benchmark prints the table of the export road, with the rows the DNG writer's and the
// demosaic's benchmarks and the development benchmark left in it when they ran in this process.
#include "BenchTable.h"
#include "ChildProcess.h"
#include "LargeCapture.h"
#include "InstalledStreamFactory.h"
#include "URawImageFile.h"
#include "USystemHelpers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using BenchChild::sRun;

struct sSide {
    double fSeconds = 0, fInner = 0, fAppeared = 0, fPeakGiB = 0;
    int32_t fRuns = 0, fInnerCount = 0;
    int32_t fWidth = 0, fHeight = 0;
    std::vector<double> fTimes;     // each counted run's wall time
    double Mean() const { return fRuns ? fSeconds / fRuns : 0; }
    // The middle of the counted runs: one run slowed by the machine's disk or another process
    // moves it far less than the mean.
    double Median() const
    {
        if (fTimes.empty())
            return 0;
        std::vector<double> sorted = fTimes;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    std::string Spread() const
    {
        if (fTimes.empty())
            return "";
        const auto [low, high] = std::minmax_element(fTimes.begin(), fTimes.end());
        char text[64];
        std::snprintf(text, sizeof(text), "%.2f-%.2f s", *low, *high);
        return text;
    }
    double InnerMean() const { return fInnerCount ? fInner / fInnerCount : 0; }
    double AppearedMean() const { return fInnerCount ? fAppeared / fInnerCount : 0; }
};

int32_t Cores()
{
    return GetUsableProcessorCount();
}

// Our export of the VXF with a preset, `repeats` times in one child; false when it failed. The
// per-export figures skip the first export of a child when there are several.
bool Ours(const sLargeCapture& capture, const char* preset, int32_t repeats, bool dropPages, sSide& side,
          std::string& failure, int32_t clarity = 0)
{
    const std::string destination = capture.fFolder + "/exports";
    fs::remove_all(destination);
    if (dropPages)
        BenchChild::DropCachedPages(capture.fVxf);
    const sRun run = BenchChild::Run(
        {BenchChild::HelperPath(), "export", capture.fVxf, destination, preset, std::to_string(repeats)},
        {{"XDG_CONFIG_HOME", capture.fFolder + "/home/config"},
         {"XDG_DATA_HOME", capture.fFolder + "/home/data"},
         {"ZR_BENCH_CLARITY", std::to_string(clarity)}});
    fs::remove_all(destination);
    if (!run.Succeeded()) {
        failure = "exit " + std::to_string(run.fExitCode) + ": " + BenchChild::Tail(run.fOutput);
        return false;
    }
    int32_t line = 0;
    for (size_t at = 0; (at = run.fOutput.find("exported: ", at)) != std::string::npos; ++at, ++line) {
        double seconds = 0, appeared = 0;
        if (std::sscanf(run.fOutput.c_str() + at, "exported: %d %d %lf %lf", &side.fWidth, &side.fHeight, &seconds,
                        &appeared) != 4)
            continue;
        if (repeats > 1 && line == 0)
            continue;
        side.fInner += seconds;
        side.fAppeared += appeared;
        ++side.fInnerCount;
    }
    side.fSeconds += run.fSeconds;
    side.fTimes.push_back(run.fSeconds);
    side.fPeakGiB = std::max(side.fPeakGiB, run.fPeakGiB);
    ++side.fRuns;
    return true;
}

// An anchor program on one input file, writing `output`; `wrote` false when it refused the
// input or wrote nothing.
using tAnchor = std::function<sRun(const std::string& input, const std::string& output)>;

struct sAnchor {
    sAnchor(std::string name, tAnchor run, std::string output)
        : fName(std::move(name)), fRun(std::move(run)), fOutput(std::move(output))
    {
    }
    std::string fName;
    tAnchor fRun;
    std::string fOutput;
    std::string fInput;             // our DNG, or the predictor-1 one after a refusal
    std::string fRefusal;           // its answer to our DNG when it refused it
    bool fWorks = true;
    sSide fSide;

    bool RunOnce(bool dropPages, bool count)
    {
        fs::remove(fOutput);
        if (dropPages)
            BenchChild::DropCachedPages(fInput);
        const sRun run = fRun(fInput, fOutput);
        std::error_code error;
        const bool wrote = run.Succeeded() && fs::file_size(fOutput, error) > 0 && !error;
        fs::remove(fOutput);
        if (wrote && count) {
            fSide.fSeconds += run.fSeconds;
            fSide.fTimes.push_back(run.fSeconds);
            fSide.fPeakGiB = std::max(fSide.fPeakGiB, run.fPeakGiB);
            ++fSide.fRuns;
        }
        if (!wrote && fRefusal.empty())
            fRefusal = "exit " + std::to_string(run.fExitCode) + ": " + run.fOutput.substr(0, 300);
        return wrote;
    }
    // The untimed first run: on our DNG, else (reported) on the predictor-1 DNG.
    void Choose(const sLargeCapture& capture)
    {
        fInput = capture.fDng;
        if (RunOnce(false, false))
            return;
        fInput = capture.fPlainDng;
        fWorks = !fInput.empty() && RunOnce(false, false);
    }
    std::string Describe() const
    {
        if (!fWorks)
            return fName + " refused both DNGs";
        char text[160];
        std::snprintf(text, sizeof(text), "%s%s: %.2f s (%s), peak %.2f GiB", fName.c_str(),
                      fRefusal.empty() ? "" : " (predictor-1 DNG)", fSide.Median(), fSide.Spread().c_str(),
                      fSide.fPeakGiB);
        return text;
    }
};

// The VXF's 8-bit preview as a PPM; its path, empty when there is none.
std::string PreviewAsPpm(const sLargeCapture& capture)
{
    CInstalledStreamFactory factory;
    CRawImageFile document(CFileSpec(capture.fVxf.c_str()), false, 0);
    int32_t width = 0, height = 0;
    if (document.ReadPreview(nullptr, width, height) != 0 || width <= 0 || height <= 0)
        return {};
    std::vector<uint8_t> pixels(size_t(width) * height * 3);
    if (document.ReadPreview(pixels.data(), width, height) != 0)
        return {};
    const std::string path = capture.fFolder + "/preview.ppm";
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
    return out ? path : std::string();
}

void BM_ExportBesideAnchors(benchmark::State& state)
{
    const sLargeCapture& capture = LargeCapture();
    if (!capture.Ready()) {
        state.SkipWithError(capture.fError.c_str());
        return;
    }
    const int32_t cores = Cores();
    const std::vector<std::pair<std::string, std::string>> threads = {{"OMP_NUM_THREADS", std::to_string(cores)}};
    sAnchor darktable("darktable-cli -> JPEG q75",
                      [&](const std::string& input, const std::string& output) {
                          return BenchChild::Run(BenchChild::DarktableArguments(input, output,
                                                                                capture.fFolder + "/darktable-jpeg", cores,
                                                                                {"plugins/imageio/format/jpeg/quality=75"}),
                                                 threads);
                      },
                      capture.fFolder + "/darktable.jpg");
    sAnchor dcraw("dcraw_emu -h -T",
                  [&](const std::string& input, const std::string& output) {
                      return BenchChild::Run({"dcraw_emu", "-h", "-T", "-Z", output, input}, threads);
                  },
                  capture.fFolder + "/dcraw.tiff");
    const std::string ppm = PreviewAsPpm(capture);
    sAnchor cjpeg("cjpeg -quality 75 of the preview",
                  [&](const std::string& input, const std::string& output) {
                      return BenchChild::Run({"cjpeg", "-quality", "75", "-outfile", output, input});
                  },
                  capture.fFolder + "/cjpeg.jpg");
    sSide full, half, preview;
    std::string failure;
    // Rounds alternate which side goes first; the table gives each side's median over them, as
    // single runs on a shared machine's disk vary by a second.
    constexpr int32_t kRounds = 5;
    constexpr int32_t kPreviewExports = 4;      // per child; the first one of each is not counted
    for (auto _ : state) {
        // Untimed first runs: both sides show whether they take their file.
        sSide warm;
        if (!Ours(capture, "full", 1, false, warm, failure))
            break;
        darktable.Choose(capture);
        dcraw.Choose(capture);
        cjpeg.fInput = ppm;
        cjpeg.fWorks = !ppm.empty() && cjpeg.RunOnce(false, false);
        for (int32_t round = 0; round < kRounds && failure.empty(); ++round) {
            const bool oursFirst = round % 2 == 0;
            for (int32_t side = 0; side < 2 && failure.empty(); ++side) {
                if ((side == 0) == oursFirst) {
                    if (!Ours(capture, "full", 1, true, full, failure) || !Ours(capture, "half", 1, true, half, failure))
                        break;
                } else {
                    if (darktable.fWorks)
                        darktable.RunOnce(true, true);
                    if (dcraw.fWorks)
                        dcraw.RunOnce(true, true);
                }
            }
            for (int32_t side = 0; side < 2 && failure.empty(); ++side) {
                if ((side == 0) == oursFirst) {
                    Ours(capture, "preview", kPreviewExports, false, preview, failure);
                } else if (cjpeg.fWorks) {
                    for (int32_t i = 0; i < kPreviewExports - 1; ++i)
                        cjpeg.RunOnce(false, true);
                }
            }
        }
    }
    if (!failure.empty()) {
        std::printf("ZevrinBenchChild export failed (%s)\n", failure.c_str());
        state.SkipWithError("our export failed");
        return;
    }

    char ours[160];
    std::snprintf(ours, sizeof(ours), "%.2f s (%s), peak %.2f GiB", full.Median(), full.Spread().c_str(),
                  full.fPeakGiB);
    const bool fullRatio = darktable.fWorks && darktable.fSide.Median() > 0;
    BenchTable::Add("Full-size JPEG " + std::to_string(full.fWidth) + " x " + std::to_string(full.fHeight), ours,
                    darktable.Describe(), fullRatio ? BenchTable::Format("%.2f", full.Median() / darktable.fSide.Median()) : "-",
                    "<= 0.5, peak <= 2 GiB");
    std::snprintf(ours, sizeof(ours), "%.2f s (%s), peak %.2f GiB", half.Median(), half.Spread().c_str(),
                  half.fPeakGiB);
    const bool halfRatio = dcraw.fWorks && dcraw.fSide.Median() > 0;
    BenchTable::Add("Half-size JPEG " + std::to_string(half.fWidth) + " x " + std::to_string(half.fHeight), ours,
                    dcraw.Describe(), halfRatio ? BenchTable::Format("%.2f", half.Median() / dcraw.fSide.Median()) : "-",
                    "<= 1.0");
    // The export function returns at the main loop's next poll (every 0.3 s); the file has its
    // final name earlier, and that is the export's own time.
    std::snprintf(ours, sizeof(ours), "%.3f s (function %.3f s)", preview.AppearedMean(), preview.InnerMean());
    char anchor[160];
    if (cjpeg.fWorks)
        std::snprintf(anchor, sizeof(anchor), "cjpeg -quality 75 of the preview: %.3f s", cjpeg.fSide.Mean());
    else
        std::snprintf(anchor, sizeof(anchor), "cjpeg refused the preview (%s)", ppm.empty() ? "no preview" : "");
    BenchTable::Add("Fast preview " + std::to_string(preview.fWidth) + " x " + std::to_string(preview.fHeight) +
                        ", per capture",
                    ours, anchor,
                    cjpeg.fWorks && cjpeg.fSide.Mean() > 0
                        ? BenchTable::Format("%.2f", preview.AppearedMean() / cjpeg.fSide.Mean())
                        : "-",
                    "<= 0.1 s");
    for (const sAnchor* a : {&darktable, &dcraw})
        if (!a->fRefusal.empty())
            std::printf("%s refused the DNG our writer made (%s)%s\n", a->fName.c_str(), a->fRefusal.c_str(),
                        a->fWorks ? "; measured on the same mosaic in a minimal predictor-1 DNG instead" : "");
    state.counters["full_s"] = full.Median();
    state.counters["full_peak_GiB"] = full.fPeakGiB;
    state.counters["half_s"] = half.Median();
    state.counters["preview_s"] = preview.InnerMean();
    state.counters["preview_final_name_s"] = preview.AppearedMean();
    if (fullRatio)
        state.counters["full/darktable"] = full.Median() / darktable.fSide.Median();
    if (halfRatio)
        state.counters["half/dcraw_emu"] = half.Median() / dcraw.fSide.Median();
}
BENCHMARK(BM_ExportBesideAnchors)->Name("Export100MP/Presets")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The full-size JPEG with clarity 40 (a map built from the capture's preview and applied in the
// development) beside the same export without it, in alternating rounds; medians.
void BM_ExportClarity(benchmark::State& state)
{
    const sLargeCapture& capture = LargeCapture();
    if (!capture.Ready()) {
        state.SkipWithError(capture.fError.c_str());
        return;
    }
    sSide plain, clear;
    std::string failure;
    constexpr int32_t kRounds = 3;
    for (auto _ : state) {
        sSide warm;
        if (!Ours(capture, "full", 1, false, warm, failure, 40))
            break;
        for (int32_t round = 0; round < kRounds && failure.empty(); ++round) {
            const bool clarityFirst = round % 2 == 0;
            for (int32_t side = 0; side < 2 && failure.empty(); ++side)
                Ours(capture, "full", 1, true, (side == 0) == clarityFirst ? clear : plain, failure,
                     (side == 0) == clarityFirst ? 40 : 0);
        }
    }
    if (!failure.empty()) {
        std::printf("ZevrinBenchChild export failed (%s)\n", failure.c_str());
        state.SkipWithError("our export failed");
        return;
    }
    char ours[160], anchor[160];
    std::snprintf(ours, sizeof(ours), "clarity 40: %.2f s (%s)", clear.Median(), clear.Spread().c_str());
    std::snprintf(anchor, sizeof(anchor), "the same export without clarity: %.2f s (%s)", plain.Median(),
                  plain.Spread().c_str());
    const double ratio = plain.Median() > 0 ? clear.Median() / plain.Median() : 0;
    BenchTable::Add("Full-size JPEG with clarity 40", ours, anchor, BenchTable::Format("%.2f", ratio), "<= 1.1");
    std::printf("Full-size JPEG %d x %d: clarity 40 %.2f s, without %.2f s (ratio %.2f, goal <= 1.1)\n", clear.fWidth,
                clear.fHeight, clear.Median(), plain.Median(), ratio);
    state.counters["clarity/plain"] = ratio;
}
BENCHMARK(BM_ExportClarity)->Name("Export100MP/Clarity")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ExportTable(benchmark::State& state)
{
    for (auto _ : state) {
    }
    const double machineLoad = [] {
        double load[1] = {0};
        return getloadavg(load, 1) == 1 ? load[0] : 0;
    }();
    std::printf("\nThe export road on a 100-megapixel capture, %d cores, load average %.1f at the end:", Cores(),
                machineLoad);
    BenchTable::Print();
}
BENCHMARK(BM_ExportTable)->Name("Export100MP/Table")->Iterations(1);

}   // namespace
