// A four-shot document of a 50-megapixel sensor (8192 x 6144 positions, the generator's scene
// with per-shot levels, a bad column, blemishes and hot pixels), a six-shot document of the same
// sensor and the single-shot document of shot 0 (the plain road of the same size):
// - the development of each (CCameraImage::ProcessImage with the job of a default setting, the
//   child helper's "develop") as a child process timed from start to exit, with its processor
//   time, the bytes it read and its peak memory, on all the processors the benchmark may use,
//   bound to two and bound to one; each multi-shot development beside the one-shot development
//   run alternately with it (goals: the development within a few one-shot developments; each
//   shot decoded once whatever the processors, which the processor time shows: the helper reads
//   the file through a mapping, so its read() calls return little and the bytes it fetches from
//   the disk, its cached pages dropped before each run, are the file's size however often it
//   decodes them; the export tool's reads, which do grow with each decoding, are timed by hand);
// - the pre-processing and the finalisation of its shot buffer (PreProcessShots + Finalize)
//   beside a copy of that buffer (memcpy, the memory-bandwidth anchor); goal at most 8 times;
// - its DNG export (WriteAsDNG, the merge on the fly) beside LibRaw's open and unpack of the DNG
//   it wrote; goal at most 1.0.
// No outside program develops the shots as one picture here, so the one-shot development and the
// copy are the anchors.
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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// printf's text of several values.
template <class... tValues>
std::string Text(const char* format, tValues... values)
{
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// A generated document written to a file; `shots` 1 is the single-shot document of the scene.
struct sDocumentFile {
    sMultiShotParameters fParameters;
    sMultiShotDocument fMade;
    std::string fPath;
    bool fReady = false;

    explicit sDocumentFile(int32_t shots, bool keepSamples)
    {
        const char* folder = getenv("TMPDIR");
        fPath = std::string(folder && *folder ? folder : "/tmp") + "/zr-bench-" + std::to_string(shots) + "shot-" +
                std::to_string(getpid()) + ".VXF";
        fParameters.fSeed = 5;
        fParameters.fShots = shots == 1 ? 4 : shots;
        fParameters.fSingleShot = shots == 1;
        fParameters.fWidth = 8192;
        fParameters.fHeight = 6144;
        fParameters.fLevels = true;
        fParameters.fBadColumns = {3001};
        fParameters.fBlemishes = 20;
        fParameters.fHotPixels = 40;
        std::string why;
        if (MakeMultiShotDocument(fParameters, fMade, &why) != 0) {
            std::fprintf(stderr, "the %d-shot document could not be made: %s\n", shots, why.c_str());
            return;
        }
        std::ofstream(fPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(fMade.fBytes.data()), std::streamsize(fMade.fBytes.size()));
        fMade.fBytes = {};
        if (!keepSamples)
            fMade.fSamples = {};
        fReady = true;
    }
    ~sDocumentFile() { unlink(fPath.c_str()); }
};

struct sFourShotFixture : sDocumentFile {
    // The DNG export writes through the stream factory: without one, run alone, it fails.
    CInstalledStreamFactory fFactory;
    std::string fVxf, fDng;

    sFourShotFixture() : sDocumentFile(4, true), fVxf(fPath), fDng(fPath.substr(0, fPath.size() - 4) + ".DNG") {}
    ~sFourShotFixture() { unlink(fDng.c_str()); }
};

sFourShotFixture& Fixture()
{
    static sFourShotFixture fixture;
    return fixture;
}

sDocumentFile& Document(int32_t shots)
{
    static sDocumentFile one(1, false), six(6, false);
    return shots == 1 ? one : shots == 6 ? six : Fixture();
}

// One development in the child helper on `cpus` (all allowed when empty).
struct sDevelopment {
    double fSeconds = 0, fInner = 0, fCpu = 0, fReadMB = 0, fDiskMB = 0, fPeak = 0;
    int32_t fRuns = 0;
    std::string fFailure;

    bool Run(const std::string& path, const std::vector<int32_t>& cpus)
    {
        const int32_t processors =
            cpus.empty() ? int32_t(BenchChild::AllowedProcessors().size()) : int32_t(cpus.size());
        BenchChild::DropCachedPages(path);
        const BenchChild::sRun run =
            BenchChild::RunOn({BenchChild::HelperPath(), "develop", path, std::to_string(processors)}, {}, cpus);
        int32_t width = 0, height = 0;
        double seconds = 0;
        if (!run.Succeeded() || std::sscanf(BenchChild::LineAfter(run.fOutput, "developed: ").c_str(), "%d %d %lf",
                                            &width, &height, &seconds) != 3) {
            fFailure = "the development of " + path + " failed: " + run.fOutput.substr(0, 400);
            return false;
        }
        fSeconds += run.fSeconds;
        fInner += seconds;
        fCpu += run.fCpuSeconds;
        fReadMB += run.fReadMB;
        fDiskMB += run.fDiskReadMB;
        fPeak = std::max(fPeak, run.fPeakGiB);
        ++fRuns;
        return true;
    }
    double Wall() const { return fSeconds / std::max(fRuns, 1); }
    double Cpu() const { return fCpu / std::max(fRuns, 1); }
    double Read() const { return fReadMB / std::max(fRuns, 1); }
    double Disk() const { return fDiskMB / std::max(fRuns, 1); }
};

// The development of a multi-shot document (range 0: 4 or 6 shots) beside the one-shot document
// of the same sensor, alternately, in child processes on all the allowed processors (range 1: 0),
// bound to the first two (2) or to the first one (1).
void BM_MultiShotProcessImage(benchmark::State& state)
{
    const int32_t shots = int32_t(state.range(0)), bound = int32_t(state.range(1));
    sDocumentFile& multi = Document(shots);
    sDocumentFile& one = Document(1);
    if (!multi.fReady || !one.fReady) {
        state.SkipWithError("no document");
        return;
    }
    std::vector<int32_t> cpus = BenchChild::AllowedProcessors();
    if (bound > 0 && int32_t(cpus.size()) > bound)
        cpus.resize(size_t(bound));
    else if (bound == 0)
        cpus.clear();
    const int32_t processors = cpus.empty() ? int32_t(BenchChild::AllowedProcessors().size()) : int32_t(cpus.size());
    sDevelopment ours, plain;
    for (auto _ : state) {
        if (!ours.Run(multi.fPath, cpus) || !plain.Run(one.fPath, cpus)) {
            state.SkipWithError((ours.fFailure + plain.fFailure).c_str());
            return;
        }
        state.SetIterationTime(ours.fSeconds / ours.fRuns);
    }
    struct stat file {};
    stat(multi.fPath.c_str(), &file);
    const double fileMB = double(file.st_size) / 1e6;
    state.counters["CPU_s"] = ours.Cpu();
    state.counters["read_MB"] = ours.Read();
    state.counters["disk_MB"] = ours.Disk();
    state.counters["file_MB"] = fileMB;
    state.counters["one_shot_s"] = plain.Wall();
    state.counters["one_shot_CPU_s"] = plain.Cpu();
    state.counters["peak_GiB"] = ours.fPeak;
    std::printf("\n%d-shot 50 MP development on %d processor(s): %.2f s from start to exit (ProcessImage %.2f s), "
                "%.1f CPU-s, read() %.0f MB and %.0f MB from the disk for a %.0f MB file, peak %.2f GiB; one-shot: "
                "%.2f s, %.1f CPU-s, read() %.0f MB and %.0f MB from the disk, peak %.2f GiB; ratio %.2f (wall), "
                "%.2f (CPU)\n",
                shots, processors, ours.Wall(), ours.fInner / ours.fRuns, ours.Cpu(), ours.Read(), ours.Disk(), fileMB,
                ours.fPeak, plain.Wall(), plain.Cpu(), plain.Read(), plain.Disk(), plain.fPeak,
                ours.Wall() / plain.Wall(), ours.Cpu() / plain.Cpu());
    BenchTable::Add(
        Text("%d-shot 50 MP development, %d core(s)", shots, processors),
        Text("%.2f s, %.1f CPU-s, disk %.0f MB (file %.0f MB)", ours.Wall(), ours.Cpu(), ours.Disk(), fileMB),
        Text("one shot: %.2f s, %.1f CPU-s, disk %.0f MB", plain.Wall(), plain.Cpu(), plain.Disk()),
        Text("%.2f (CPU %.2f)", ours.Wall() / plain.Wall(), ours.Cpu() / plain.Cpu()), "a few");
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
    // A fingerprint of the developed mosaic, so that a change to the routing can show it keeps every sample.
    uint64_t fingerprint = 14695981039346656037ull;
    for (const uint16_t v : rgb)
        fingerprint = (fingerprint ^ v) * 1099511628211ull;
    state.counters["memcpy_s"] = theirs / rounds;
    state.counters["ratio"] = ratio;
    state.counters["PreProcessShots_s"] = routing / rounds;
    std::printf("\nFour-shot 50 MP PreProcessShots + Finalize: %.3f s (PreProcessShots %.3f s) against memcpy of the %.0f MB shot buffer "
                "%.3f s: ratio %.1f (goal at most 8); mosaic fingerprint %016llx\n",
                ours / rounds, routing / rounds, double(shots.size()) * 2 / 1e6, theirs / rounds, ratio,
                static_cast<unsigned long long>(fingerprint));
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
// One round each: a six-shot development bound to one processor takes over a minute. Processor
// time and bytes read, which the machine's load does not move, carry the comparison.
BENCHMARK(BM_MultiShotProcessImage)
    ->ArgsProduct({{4, 6}, {0, 2, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
