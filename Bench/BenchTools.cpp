// The tools as a photographer runs them: the import, the export and the application started as
// whole processes on the shared 100-megapixel capture, beside anchor programs on the same data,
// once on every processor of the benchmark's affinity mask and once on two of them (the anchors
// get the same mask, so their OpenMP threads follow it). Each pair runs in the same round, in
// alternating order over the rounds, the inputs' cached pages dropped before each run; the
// figure of a side is its median over the rounds. Peak memory, processor time (user and system,
// all threads) and page faults are the child's, from wait4; the last two are printed beside each
// ratio, since the machine's load moves them less than the wall time. ZR_BENCH_TOOLS=TEXT runs
// only the jobs whose name holds TEXT.
//   - start-up: each program with nothing to do (an empty card, an empty capture folder);
//   - import of one capture, and per capture of a card of four / LibRaw's decode alone of the
//     DNG our exporter wrote (ZevrinBenchUnpack: open and unpack, nothing else);
//     goal at most 0.8 on every processor, on the way to 0.5;
//   - DNG export / the same decode (goal at most 1.0);
//   - half-size JPEG / `dcraw_emu -h -T` of our DNG (goal at most 1.0);
//   - full-size JPEG / `dcraw_emu -q 3 -T` of our DNG (goal below 1.0);
//   - fast preview of one capture as a process (goal at most 0.25 s) and per capture of a
//     capture folder of eight (goal at most 0.1 s);
//   - the DNG encoder's bits per sample on the DNG's mosaic beside the best the two candidate
//     predictors reach with a table built from the whole image (goal within 15 %).
#include "ChildProcess.h"
#include "LargeCapture.h"
#include "ULosslessHuffEncode.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using BenchChild::Median;
using BenchChild::sRun;

constexpr int32_t kRounds = 3;
constexpr int32_t kPreviewFolderCount = 8;
constexpr int32_t kCardCount = 4;

// Runs `argv` with its affinity set to `processors` (all of the benchmark's when empty).
sRun RunOn(const std::vector<std::string>& argv, const std::vector<int>& processors)
{
    cpu_set_t saved;
    CPU_ZERO(&saved);
    sched_getaffinity(0, sizeof(saved), &saved);
    if (!processors.empty()) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (int p : processors)
            CPU_SET(p, &mask);
        sched_setaffinity(0, sizeof(mask), &mask);     // the child inherits it at fork
    }
    sRun run = BenchChild::Run(argv);
    sched_setaffinity(0, sizeof(saved), &saved);
    return run;
}

struct sSide {
    std::vector<double> fTimes, fCpuSeconds, fFaults;
    double fPeakGiB = 0;
    std::string fFailure;

    void Add(const sRun& run, const char* what)
    {
        if (!run.Succeeded()) {
            if (fFailure.empty())
                fFailure = std::string(what) + " failed (" + std::to_string(run.fExitCode) + "): " +
                           run.fOutput.substr(run.fOutput.size() > 400 ? run.fOutput.size() - 400 : 0);
            return;
        }
        fTimes.push_back(run.fSeconds);
        fCpuSeconds.push_back(run.fCpuSeconds);
        fFaults.push_back(double(run.fMinorFaults));
        fPeakGiB = std::max(fPeakGiB, run.fPeakGiB);
    }
    double Median() const { return BenchChild::Median(fTimes); }
};

struct sJob {
    std::string fName;
    std::function<std::vector<std::string>(const std::string& destination)> fOurs, fAnchor;
    std::vector<std::string> fInputs;           // files whose cached pages are dropped first
    double fPerRun = 1;                         // captures per run of our side
    std::string fGoal;
};

struct sData {
    std::string fScratch, fEmptyCard, fEmptyFolder, fCard, fCard4, fPreviewFolder;
    std::string fError;
};

// Hard links where the file system takes them, copies otherwise.
void Place(const std::string& from, const std::string& to)
{
    fs::create_directories(fs::path(to).parent_path());
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

const sData& Data(const sLargeCapture& capture)
{
    static sData data = [&capture] {
        sData d;
        d.fScratch = capture.fFolder + "/tools";
        d.fEmptyCard = d.fScratch + "/empty-card";
        d.fEmptyFolder = d.fScratch + "/empty-folder";
        fs::create_directories(d.fEmptyCard + "/DCIM");
        fs::create_directories(d.fEmptyFolder);
        d.fCard = d.fScratch + "/card";
        Place(capture.fKvw, d.fCard + "/DCIM/100ZEVRN/B0001001.KVW");
        d.fCard4 = d.fScratch + "/card4";
        for (int32_t i = 1; i <= kCardCount; ++i)
            Place(capture.fKvw, d.fCard4 + "/DCIM/100ZEVRN/B000100" + std::to_string(i) + ".KVW");
        // The capture folder of eight: the imported one's month and raw folders, eight names.
        const fs::path vxf(capture.fVxf);
        const fs::path relative = fs::relative(vxf.parent_path(), capture.fCaptures);
        d.fPreviewFolder = d.fScratch + "/previews";
        for (int32_t i = 1; i <= kPreviewFolderCount; ++i)
            Place(capture.fVxf, (fs::path(d.fPreviewFolder) / relative / ("P000000" + std::to_string(i) + ".vxf")).string());
        return d;
    }();
    return data;
}

std::string Tool(const char* path)
{
    return path;
}

std::string UnpackPath()
{
    const std::string child = BenchChild::HelperPath();
    return child.substr(0, child.find_last_of('/') + 1) + "ZevrinBenchUnpack";
}

// The last two processors of the benchmark's mask: under `taskset -c 0-5` on a shared machine,
// processors 4 and 5, away from the first ones other work tends to land on.
std::vector<int> TwoProcessors()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof(mask), &mask);
    std::vector<int> two;
    for (int p = CPU_SETSIZE - 1; p >= 0 && two.size() < 2; --p)
        if (CPU_ISSET(p, &mask))
            two.insert(two.begin(), p);
    return two;
}

// Our encoder's bits per sample on the DNG's mosaic (as LibRaw reads it, coded as the DNG writer
// codes it: two sensor rows side by side), and the best of predictors 2 and 6 with a table built
// from the whole image.
bool EncoderBits(const std::string& dng, double& ours, double& best)
{
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_file(dng.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        !raw->imgdata.rawdata.raw_image)
        return false;
    const int32_t width = raw->imgdata.sizes.raw_width, height = raw->imgdata.sizes.raw_height / 2 * 2;
    const size_t pitch = raw->imgdata.sizes.raw_pitch / 2;
    std::vector<uint16_t> mosaic(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        std::copy_n(raw->imgdata.rawdata.raw_image + size_t(y) * pitch, width, mosaic.begin() + size_t(y) * width);
    raw.reset();
    static int64_t written = 0;
    written = 0;
    CLosslessHuffEncodeLock lock;
    SetLosslessJpegCallbacks(nullptr, [](const uint8_t*, int32_t length) {
        written += length;
        return 0;
    });
    if (EncodeLosslessJpeg(mosaic.data(), 2 * width, height / 2, 1) != 0)
        return false;
    const int32_t candidates[2] = {2, 6};
    SetLosslessJpegPredictors(candidates, 2);
    sLosslessPredictorTrial trial;
    const int32_t result = TryLosslessJpegPredictors(mosaic.data(), 2 * width, height / 2, 1, nullptr, trial);
    const int32_t all[7] = {1, 2, 3, 4, 5, 6, 7};
    SetLosslessJpegPredictors(all, 7);
    if (result != 0 || trial.fPredictor == 0)
        return false;
    ours = double(written) * 8 / double(mosaic.size());
    best = double(trial.fTotalBits[trial.fPredictor]) / double(mosaic.size());
    return true;
}

void BM_ToolsAsProcesses(benchmark::State& state)
{
    const sLargeCapture& capture = LargeCapture();
    if (!capture.Ready()) {
        state.SkipWithError(capture.fError.c_str());
        return;
    }
    const sData& data = Data(capture);
    const std::string importTool = Tool(ZR_IMPORT_TOOL), exportTool = Tool(ZR_EXPORT_TOOL), app = Tool(ZR_APPLICATION);
    const std::string unpack = UnpackPath();
    const auto exportArgs = [&exportTool](const char* preset, std::string source) {
        return [&exportTool, preset, source](const std::string& destination) {
            return std::vector<std::string>{exportTool, "--preset", preset, source, destination};
        };
    };
    const auto decode = [&unpack, &capture](const std::string&) {
        return std::vector<std::string>{unpack, capture.fDng};
    };
    const auto dcraw = [&capture](std::vector<std::string> options) {
        return [&capture, options](const std::string& destination) {
            std::vector<std::string> argv = {"dcraw_emu"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {"-T", "-Z", destination + "/anchor.tiff", capture.fDng});
            return argv;
        };
    };
    const std::vector<std::string> vxfInputs = {capture.fVxf, capture.fDng};
    const std::vector<sJob> allJobs = {
        {"start-up: import, empty card",
         [&](const std::string& d) { return std::vector<std::string>{importTool, data.fEmptyCard, d}; }, nullptr, {}, 1,
         "seconds"},
        {"start-up: export, empty folder",
         [&](const std::string& d) { return std::vector<std::string>{exportTool, data.fEmptyFolder, d}; }, nullptr, {}, 1,
         "seconds"},
        {"start-up: application",
         [&](const std::string&) { return std::vector<std::string>{app, "--version"}; }, nullptr, {}, 1, "seconds"},
        {"import of one capture / decode",
         [&](const std::string& d) { return std::vector<std::string>{importTool, data.fCard, d}; }, decode,
         {capture.fKvw, capture.fDng}, 1, "<= 0.8 (then 0.5)"},
        {"import, card of 4, per capture / decode",
         [&](const std::string& d) { return std::vector<std::string>{importTool, data.fCard4, d}; }, decode,
         {capture.fKvw, capture.fDng}, kCardCount, "<= 0.8 (then 0.5)"},
        {"DNG export / decode", exportArgs("dng", capture.fCaptures), decode, vxfInputs, 1, "<= 1.0"},
        {"half-size JPEG / dcraw_emu -h", exportArgs("half", capture.fCaptures), dcraw({"-h"}), vxfInputs, 1, "<= 1.0"},
        {"full-size JPEG / dcraw_emu -q 3", exportArgs("full", capture.fCaptures), dcraw({"-q", "3"}), vxfInputs, 1,
         "< 1.0"},
        {"fast preview, one capture", exportArgs("preview", capture.fCaptures), nullptr, {}, 1, "<= 0.25 s"},
        {"fast preview, per capture of 8", exportArgs("preview", data.fPreviewFolder), nullptr, {}, kPreviewFolderCount,
         "<= 0.1 s"},
    };
    // ZR_BENCH_TOOLS=TEXT runs only the jobs whose name holds TEXT ("import", "start-up", ...).
    std::vector<sJob> jobs = allJobs;
    if (const char* only = std::getenv("ZR_BENCH_TOOLS"); only && *only)
        jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                                  [only](const sJob& job) { return job.fName.find(only) == std::string::npos; }),
                   jobs.end());
    const std::vector<std::vector<int>> masks = {{}, TwoProcessors()};
    // [mask][job][0 ours, 1 anchor]
    std::vector<std::vector<std::array<sSide, 2>>> sides(masks.size(), std::vector<std::array<sSide, 2>>(jobs.size()));
    const std::string destination = data.fScratch + "/out";
    for (auto _ : state) {
        for (int32_t round = 0; round < kRounds; ++round)
            for (size_t m = 0; m < masks.size(); ++m)
                for (size_t j = 0; j < jobs.size(); ++j) {
                    const sJob& job = jobs[j];
                    for (int32_t turn = 0; turn < 2; ++turn) {
                        const int32_t side = (turn + round) % 2;
                        const auto& make = side == 0 ? job.fOurs : job.fAnchor;
                        if (!make)
                            continue;
                        fs::remove_all(destination);
                        fs::create_directories(destination);
                        for (const std::string& input : job.fInputs)
                            BenchChild::DropCachedPages(input);
                        sides[m][j][size_t(side)].Add(RunOn(make(destination), masks[m]), job.fName.c_str());
                    }
                }
    }
    fs::remove_all(destination);

    std::printf("\nThe tools as processes, median of %d rounds (the machine's other load counts too)\n", kRounds);
    std::printf("%-42s %-8s %-22s %-22s %-8s %-18s %s\n", "", "cores", "ours s (peak GiB)", "anchor s (peak GiB)",
                "ratio", "goal", "CPU s and page faults, ours / anchor");
    for (size_t m = 0; m < masks.size(); ++m)
        for (size_t j = 0; j < jobs.size(); ++j) {
            const sJob& job = jobs[j];
            const sSide& ours = sides[m][j][0];
            const sSide& anchor = sides[m][j][1];
            const char* cores = m == 0 ? "all" : "two";
            if (!ours.fFailure.empty() || !anchor.fFailure.empty()) {
                std::printf("%-42s %-8s %s\n", job.fName.c_str(), cores,
                            (ours.fFailure.empty() ? anchor.fFailure : ours.fFailure).c_str());
                continue;
            }
            const double perCapture = ours.Median() / job.fPerRun;
            char oursText[64], anchorText[64] = "", ratio[32] = "";
            std::snprintf(oursText, sizeof oursText, "%.3f (%.2f)", perCapture, ours.fPeakGiB);
            if (job.fAnchor) {
                std::snprintf(anchorText, sizeof anchorText, "%.3f (%.2f)", anchor.Median(), anchor.fPeakGiB);
                std::snprintf(ratio, sizeof ratio, "%.2f", perCapture / anchor.Median());
            }
            // Processor time and page faults per run (a card's per capture), which the load moves
            // less than the wall time.
            char work[96];
            std::snprintf(work, sizeof work, "%.2f s %.0fk", Median(ours.fCpuSeconds) / job.fPerRun,
                          Median(ours.fFaults) / job.fPerRun / 1000);
            if (job.fAnchor)
                std::snprintf(work + std::strlen(work), sizeof work - std::strlen(work), " / %.2f s %.0fk",
                              Median(anchor.fCpuSeconds), Median(anchor.fFaults) / 1000);
            std::printf("%-42s %-8s %-22s %-22s %-8s %-18s %s\n", job.fName.c_str(), cores, oursText, anchorText, ratio,
                        job.fGoal.c_str(), work);
            const std::string key = std::string(cores) + ":" + job.fName;
            state.counters[key] = job.fAnchor ? perCapture / anchor.Median() : perCapture;
        }
    double ours = 0, best = 0;
    if (EncoderBits(capture.fDng, ours, best))
        std::printf("DNG bits per sample: ours %.2f, best of predictors 2 and 6 with a table of the whole image %.2f, "
                    "ratio %.3f (goal <= 1.15)\n",
                    ours, best, ours / best);
    else
        std::printf("DNG bits per sample: LibRaw could not read our DNG\n");
}
BENCHMARK(BM_ToolsAsProcesses)->Name("Tools/AsProcesses")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}   // namespace
