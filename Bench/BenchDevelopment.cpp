// The development of a whole 100-megapixel capture (CCameraImage::ProcessImage of the imported
// VXF with the job an export makes from a default setting, into memory as the export server
// develops) beside darktable-cli exporting the same mosaic, as the DNG our writer made of that
// VXF, to an uncompressed 16-bit TIFF. Both run as child processes from a cold page cache (the
// input's pages are dropped before each run), timed from start to exit, with their peak
// resident memory from wait4; ours also reports ProcessImage's own time. One untimed run of
// each first (darktable fills its configuration folder then); then two rounds on all cores in
// alternating order, and one round with each side bound to one processor (ours in one strip,
// darktable with one thread). Printed last: ours / darktable on all cores (goal at most 0.4)
// and on one, and our peak (goal at most 1.5 GiB).
#include "BenchTable.h"
#include "ChildProcess.h"
#include "LargeCapture.h"
#include "USystemHelpers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using BenchChild::sRun;

struct sSide {
    double fSeconds = 0, fInner = 0, fPeakGiB = 0;
    int32_t fRuns = 0;
    void Add(const sRun& run, double inner)
    {
        fSeconds += run.fSeconds;
        fInner += inner;
        fPeakGiB = std::max(fPeakGiB, run.fPeakGiB);
        ++fRuns;
    }
    double Mean() const { return fRuns ? fSeconds / fRuns : 0; }
};

// Our development of the VXF; `inner` is ProcessImage's own time, 0 when it failed.
sRun Ours(const sLargeCapture& capture, int32_t processors, int32_t cpu, double& inner)
{
    BenchChild::DropCachedPages(capture.fVxf);
    const sRun run = BenchChild::Run({BenchChild::HelperPath(), "develop", capture.fVxf, std::to_string(processors)},
                                     {{"XDG_CONFIG_HOME", capture.fFolder + "/home/config"},
                                      {"XDG_DATA_HOME", capture.fFolder + "/home/data"}},
                                     cpu);
    int32_t width = 0, height = 0;
    inner = 0;
    if (!run.Succeeded() ||
        std::sscanf(BenchChild::LineAfter(run.fOutput, "developed: ").c_str(), "%d %d %lf", &width, &height, &inner) != 3)
        inner = 0;
    return run;
}

// darktable-cli's export of a DNG to a 16-bit TIFF; `wrote` false when it refused the file or
// wrote nothing.
sRun Darktable(const sLargeCapture& capture, const std::string& dng, int32_t threads, int32_t cpu, bool& wrote)
{
    const std::string output = capture.fFolder + "/darktable.tif";
    fs::remove(output);
    BenchChild::DropCachedPages(dng);
    const sRun run = BenchChild::Run(
        BenchChild::DarktableArguments(dng, output, capture.fFolder + "/darktable", threads,
                                       {"plugins/imageio/format/tiff/bpp=16", "plugins/imageio/format/tiff/compress=0"}),
        {{"OMP_NUM_THREADS", std::to_string(threads)}}, cpu);
    std::error_code error;
    wrote = run.Succeeded() && fs::file_size(output, error) > 0 && !error;
    fs::remove(output);
    return run;
}

void BM_DevelopmentBesideDarktable(benchmark::State& state)
{
    const sLargeCapture& capture = LargeCapture();
    if (!capture.Ready()) {
        state.SkipWithError(capture.fError.c_str());
        return;
    }
    const int32_t cores = GetUsableProcessorCount();
    const int32_t oneCpu = cores - 1;
    sSide ours[2], theirs[2];           // all cores, one
    std::string refusal;                // darktable's answer to our DNG when it refused it
    std::string anchorDng = capture.fDng;
    bool anchorWorks = true;
    bool oursFailed = false;
    for (auto _ : state) {
        // Untimed: the first runs, which also show whether both sides take their file.
        double inner = 0;
        sRun run = Ours(capture, cores, -1, inner);
        if (inner == 0) {
            std::printf("ZevrinBenchChild develop failed (%d): %s\n", run.fExitCode, BenchChild::Tail(run.fOutput).c_str());
            oursFailed = true;
        }
        bool wrote = false;
        run = Darktable(capture, anchorDng, cores, -1, wrote);
        if (!wrote) {
            // Reported as a refusal; the same mosaic in a predictor-1 DNG is then measured instead,
            // and the table says so.
            refusal = "exit " + std::to_string(run.fExitCode) + ": " + run.fOutput.substr(0, 300);
            anchorDng = capture.fPlainDng;
            anchorWorks = !anchorDng.empty();
            if (anchorWorks) {
                run = Darktable(capture, anchorDng, cores, -1, wrote);
                anchorWorks = wrote;
            }
        }
        for (int32_t round = 0; round < 3 && !oursFailed; ++round) {
            const int32_t which = round < 2 ? 0 : 1;
            const int32_t threads = which == 0 ? cores : 1;
            const int32_t cpu = which == 0 ? -1 : oneCpu;
            for (int32_t side = 0; side < 2; ++side) {
                if ((side == 0) == (round % 2 == 0)) {
                    run = Ours(capture, threads, cpu, inner);
                    if (inner == 0)
                        oursFailed = true;
                    else
                        ours[which].Add(run, inner);
                } else if (anchorWorks) {
                    run = Darktable(capture, anchorDng, threads, cpu, wrote);
                    if (wrote)
                        theirs[which].Add(run, 0);
                }
            }
        }
    }
    if (oursFailed) {
        state.SkipWithError("our development failed");
        return;
    }
    const double megapixels = double(capture.fWidth) * capture.fHeight / 1e6;
    std::printf("\nDevelopment of a %.1f MP capture (%d x %d), whole process from a cold page cache:\n", megapixels,
                capture.fWidth, capture.fHeight);
    std::printf("  %-14s %-44s %-44s %s\n", "", "ProcessImage (ZevrinBenchChild develop)",
                refusal.empty() ? "darktable-cli our DNG -> 16-bit TIFF" : "darktable-cli predictor-1 DNG -> 16-bit TIFF",
                "ratio");
    for (int32_t which = 0; which < 2; ++which) {
        const sSide& o = ours[which];
        const sSide& t = theirs[which];
        char left[96], right[96], ratio[64] = "-", plainRatio[32] = "-";
        std::snprintf(left, sizeof(left), "%.2f s (ProcessImage %.2f s), peak %.2f GiB", o.Mean(),
                      o.fRuns ? o.fInner / o.fRuns : 0, o.fPeakGiB);
        if (!anchorWorks)
            std::snprintf(right, sizeof(right), "refused the DNG");
        else
            std::snprintf(right, sizeof(right), "%.2f s, peak %.2f GiB", t.Mean(), t.fPeakGiB);
        if (anchorWorks && t.Mean() > 0) {
            std::snprintf(ratio, sizeof(ratio), "%.2f%s", o.Mean() / t.Mean(), which == 0 ? " (goal <= 0.4)" : "");
            std::snprintf(plainRatio, sizeof(plainRatio), "%.2f", o.Mean() / t.Mean());
        }
        std::printf("  %-14s %-44s %-44s %s\n", which == 0 ? "all cores" : "one processor", left, right, ratio);
        BenchTable::Add(which == 0 ? "ProcessImage, all cores" : "ProcessImage, one processor", left,
                        refusal.empty() || !anchorWorks ? std::string("darktable-cli -> 16-bit TIFF: ") + right
                                                        : std::string("darktable-cli (predictor-1 DNG) -> 16-bit TIFF: ") + right,
                        plainRatio, which == 0 ? "<= 0.4, peak <= 1.5 GiB" : "");
        state.counters[which == 0 ? "ours_s" : "ours_1core_s"] = o.Mean();
        state.counters[which == 0 ? "darktable_s" : "darktable_1core_s"] = t.Mean();
        if (anchorWorks && t.Mean() > 0)
            state.counters[which == 0 ? "ratio" : "ratio_1core"] = o.Mean() / t.Mean();
    }
    const double developedGiB = double(capture.fWidth) * capture.fHeight * 6 / double(1u << 30);
    std::printf("  our peak resident memory %.2f GiB with the developed image's %.2f GiB (goal <= 1.5 GiB)\n",
                std::max(ours[0].fPeakGiB, ours[1].fPeakGiB), developedGiB);
    if (!refusal.empty())
        std::printf("  darktable-cli refused the DNG our writer made (%s);\n  %s\n", refusal.c_str(),
                    anchorWorks ? "measured instead: the same mosaic, as LibRaw reads it from that DNG, in a minimal DNG "
                                  "with a predictor-1 lossless stream"
                                : "the same mosaic in a predictor-1 DNG was refused too: no ratio");
    state.counters["ours_peak_GiB"] = std::max(ours[0].fPeakGiB, ours[1].fPeakGiB);
}
BENCHMARK(BM_DevelopmentBesideDarktable)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}   // namespace
