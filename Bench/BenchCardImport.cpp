// The import of one 100-megapixel capture from a card (free size, CCD type 6, lossless and
// uncompressed) through the card import's per-capture function, until its VXF has its final name,
// beside three anchors on the same data: a plain copy of the KVW bytes to the same disk, until the
// copy is closed; our decode of the capture's lossless stream plus the re-encode of the decoded
// mosaic; and LibRaw's open and unpack of the same mosaic as a DNG with a standard lossless
// stream. Before each timed import or copy the source's cached pages are dropped. The rounds
// alternate; the ratios are printed last: import / LibRaw (goal at most 0.5), decode + encode /
// LibRaw (goal at most 0.4) and import / copy (aim at most 3).
//
// A stitched capture (CCD type 8 at its width, 6,542 columns with the seam in the middle, and
// 15,300 rows: 100 megapixels, lossless) with a planted seam is imported the same way, once as it
// is and once with "nostitchCorrection" set, beside LibRaw's open and unpack of its mosaic as a
// DNG; the seam step is the difference of the two imports. Printed with the time of the stitch
// detection alone on the capture's mosaic. Goals: stitched import / LibRaw at most 0.5, seam
// step / LibRaw at most 0.05. In the same rounds two plain captures of 100.8 megapixels (type 6,
// lossless) are imported: one with its row calibration, as the plain import above (a file a
// fifth of the stitched one's size), and one with the stitched capture's calibration, per-pixel
// dark and gain images of 400 MB that its VXF keeps too; the stitched import is printed against
// both (goal at most 1.2), with the process's CPU seconds of each import.
//
// A card of eight 100-megapixel captures (lossless) is imported as the import tool does it, one
// import job per capture polled to its end, and as one import job of eight, where each file's
// raw data is written while the next file is read and converted; both against eight times the
// import of one capture (one job) measured in the same round. The cards' cached pages are
// dropped before each side. Printed: captures per second, the ratios to eight single imports
// (goal at most 1.0 for a job per capture, at most 0.85 for one job of eight) and the CPU use of
// each side (user and system time over wall time and usable cores).
#include "ChildProcess.h"
#include "ImportAnchors.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LargeCapture.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureGenerator.h"
#include "UCardImport.h"
#include "UCaptureFlow.h"
#include "UImageSetting.h"
#include "USystemHelpers.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UTaskServerImport.h"
#include "UTokenNameHandler.h"
#include "UStitchCorrection.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "UTaskManagerMac.h"
#include "UXdgFolders.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr int32_t kWidth = 12000, kHeight = 8400;           // 100.8 megapixels
constexpr int32_t kRounds = 3;

using BenchChild::DropCachedPages;
using BenchChild::Seconds;
using ImportAnchors::CImportRig;
using ImportAnchors::DecodeMosaic;
using ImportAnchors::StandardDng;
using ImportAnchors::TimedImport;
using ImportAnchors::TimedLibRaw;

bool CopyFile(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<uint8_t> block(size_t(8) << 20);
    for (ssize_t n = 0; ok && (n = read(in, block.data(), block.size())) != 0;) {
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, block.data() + done, size_t(n - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

struct sCapture {
    std::string fPath;
    sCaptureResult fResult;
};

void CardImportAgainstAnchors(benchmark::State& state, int32_t encoding)
{
    omp_set_num_threads(1);                     // LibRaw may use OpenMP; one core for it
    CInstalledDebugManager<> debug;
    CImportRig rig("import");
    const std::string& folder = rig.Folder();
    if (folder.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const sCaptureParameters p = LargeCaptureParameters(encoding);
    sCapture capture;
    capture.fPath = folder + "/B0001001.KVW";
    if (MakeCapture(p, capture.fResult) != 0 || WriteFileAtomically(capture.fPath, capture.fResult.fBytes) != 0) {
        state.SkipWithError("the capture cannot be written");
        return;
    }
    const sCaptureResult& r = capture.fResult;
    const int32_t width = r.fRawWidth, height = r.fRawHeight;

    // The mosaic, decoded once from a lossless twin when the capture itself is uncompressed, and
    // the standard stream of the same mosaic in a DNG for LibRaw.
    std::vector<uint8_t> lossless;
    if (encoding == 3) {
        lossless.assign(r.fBytes.begin() + r.fRawOffset, r.fBytes.begin() + r.fRawOffset + r.fRawByteCount);
    } else {
        sCaptureParameters twin = p;
        twin.fEncoding = 3;
        sCaptureResult t;
        if (MakeCapture(twin, t) != 0) {
            state.SkipWithError("the lossless twin cannot be made");
            return;
        }
        lossless.assign(t.fBytes.begin() + t.fRawOffset, t.fBytes.begin() + t.fRawOffset + t.fRawByteCount);
    }
    const std::vector<uint16_t> mosaic = DecodeMosaic(lossless.data(), lossless.size(), width, height);
    if (mosaic.empty()) {
        state.SkipWithError("the capture's lossless stream does not decode");
        return;
    }
    const std::vector<uint8_t> dng = StandardDng(mosaic, width, height);

    double import = 0, copy = 0, codec = 0, libraw = 0;
    int32_t rounds = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int32_t round = 0; round < kRounds && ok; ++round, ++rounds) {
            // The import, into a new destination.
            const std::string destination = folder + "/imported-" + std::to_string(rounds);
            DropCachedPages(capture.fPath);
            const double imported = TimedImport(rig.Proxy(), capture.fPath, destination);
            import += imported;
            ok = ok && imported >= 0;
            fs::remove_all(destination);

            // The plain copy.
            const std::string copied = folder + "/copy.KVW";
            DropCachedPages(capture.fPath);
            auto start = std::chrono::steady_clock::now();
            if (!CopyFile(capture.fPath, copied)) {
                std::fprintf(stderr, "the copy failed\n");
                ok = false;
            }
            copy += Seconds(start);
            fs::remove(copied);

            // Our decode and re-encode, into buffers left uninitialised as the import leaves them
            // (and as LibRaw's unpack allocates its image): only what the codecs write is touched.
            start = std::chrono::steady_clock::now();
            {
                std::unique_ptr<uint16_t[]> decoded(new uint16_t[mosaic.size()]);
                CLosslessJpegReader reader;
                reader.SetInput(lossless.data(), uint32_t(lossless.size()));
                reader.SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
                const int32_t decodedCount = reader.Decode(decoded.get(), 1, -1);
                CLosslessJpegWriter writer(width, height, decoded.get(), 8, 1);
                const int64_t room = writer.GetWorstCaseLength();
                std::unique_ptr<uint8_t[]> encoded(new uint8_t[size_t(room)]);
                const int32_t encodedLength = writer.Encode(encoded.get(), int32_t(room));
                if (decodedCount != int32_t(mosaic.size()) || encodedLength <= 0) {
                    std::fprintf(stderr, "decode %d of %zu samples, encode %d bytes\n", decodedCount,
                                 mosaic.size(), encodedLength);
                    ok = false;
                }
                benchmark::DoNotOptimize(encoded.get());
            }
            codec += Seconds(start);

            // LibRaw's open and unpack of the DNG in memory.
            const double read = TimedLibRaw(dng);
            libraw += read;
            ok = ok && read >= 0;
        }
    }
    if (!ok || rounds == 0) {
        state.SkipWithError("a round failed");
        return;
    }
    const double n = rounds;
    state.counters["import_s"] = import / n;
    state.counters["copy_s"] = copy / n;
    state.counters["decode_encode_s"] = codec / n;
    state.counters["LibRaw_s"] = libraw / n;
    state.counters["import/LibRaw"] = import / libraw;
    state.counters["decode_encode/LibRaw"] = codec / libraw;
    state.counters["import/copy"] = import / copy;
    std::printf("%s, %.1f MP: import %.3f s, copy %.3f s, decode+encode %.3f s, LibRaw open+unpack %.3f s\n"
                "  import/LibRaw %.2f (goal <= 0.5), decode+encode/LibRaw %.2f (goal <= 0.4), "
                "import/copy %.2f (aim <= 3)\n",
                encoding == 3 ? "lossless" : "uncompressed", double(width) * height / 1e6, import / n, copy / n,
                codec / n, libraw / n, import / libraw, codec / libraw, import / copy);
}

// Seconds of user and system time of the whole process so far.
double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

void StitchedImportAgainstLibRaw(benchmark::State& state)
{
    constexpr int32_t kStitchedType = 8, kStitchedHeight = 15300;
    omp_set_num_threads(1);
    CInstalledDebugManager<> debug;
    CImportRig rig("stitched");
    const std::string& folder = rig.Folder();
    if (folder.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    sCaptureParameters p;
    p.fSensorType = kStitchedType;
    p.fWidth = GeneratorSensorForType(kStitchedType).fWidth;
    p.fHeight = kStitchedHeight;
    p.fEncoding = 3;
    p.fCalibration = "plain";
    p.fSerial = 1008;
    p.fBackModel = 20 + kStitchedType;
    p.fScene = eGeneratorScene::kFlat;
    const double offsets[4] = {14, -9, 7, 11};
    std::copy(offsets, offsets + 4, p.fSeam.fRightOffset);
    sCaptureResult r;
    const std::string path = folder + "/S0001001.KVW";
    if (MakeCapture(p, r) != 0 || WriteFileAtomically(path, r.fBytes) != 0) {
        state.SkipWithError("the capture cannot be written");
        return;
    }
    const int32_t width = r.fRawWidth, height = r.fRawHeight;
    const std::vector<uint16_t> mosaic = DecodeMosaic(r.fBytes.data() + r.fRawOffset, r.fRawByteCount, width, height);
    if (mosaic.empty()) {
        state.SkipWithError("the capture's lossless stream does not decode");
        return;
    }
    const std::vector<uint8_t> dng = StandardDng(mosaic, width, height);

    // The image part of the mosaic for the detection alone.
    const int32_t imageWidth = r.fImageWidth, imageHeight = r.fImageHeight;
    std::vector<uint16_t> image(size_t(imageWidth) * imageHeight);
    for (int32_t y = 0; y < imageHeight && y < height; ++y)
        std::copy_n(mosaic.begin() + long(y) * width, imageWidth, image.begin() + long(y) * imageWidth);

    // The plain captures: the row calibration of the plain import, and the stitched capture's.
    const std::string plainPaths[2] = {folder + "/B0001001.KVW", folder + "/B0002001.KVW"};
    for (int32_t i = 0; i < 2; ++i) {
        sCaptureParameters q = LargeCaptureParameters(3, uint32_t(21 + i));
        if (i == 1)
            q.fCalibration = p.fCalibration;
        sCaptureResult made;
        if (MakeCapture(q, made) != 0 || WriteFileAtomically(plainPaths[i], made.fBytes) != 0) {
            state.SkipWithError("a plain capture cannot be written");
            return;
        }
    }

    std::string key = "nostitchCorrection";
    double stitched = 0, plain = 0, libraw = 0, detect = 0, plainRows = 0, plainImages = 0;
    double cpu[4] = {};     // stitched, without the seam step, plain rows, plain images
    int32_t rounds = 0, model = -1;
    bool ok = true;
    // One import, its wall seconds added to `wall` and its process CPU seconds to `seconds`.
    const auto importOnce = [&](const std::string& from, const std::string& destination, double& wall,
                                double& seconds) {
        DropCachedPages(from);
        const double before = ProcessCpuSeconds();
        const double imported = TimedImport(rig.Proxy(), from, destination);
        seconds += ProcessCpuSeconds() - before;
        wall += imported;
        ok = ok && imported >= 0;
        fs::remove_all(destination);
    };
    for (auto _ : state) {
        for (int32_t round = 0; round < kRounds && ok; ++round, ++rounds) {
            const std::string base = folder + "/imported-" + std::to_string(rounds);
            for (const bool off : {false, true}) {
                if (off)
                    debug.fManager.SetKey(key, false, 1);
                importOnce(path, base + (off ? "-off" : ""), off ? plain : stitched, cpu[off ? 1 : 0]);
                if (off)
                    debug.fManager.RemoveKey(key, false);
            }
            importOnce(plainPaths[0], base + "-rows", plainRows, cpu[2]);
            importOnce(plainPaths[1], base + "-images", plainImages, cpu[3]);

            const double read = TimedLibRaw(dng);
            libraw += read;
            ok = ok && read >= 0;

            // Detection alone reads the columns around the seam; it changes nothing.
            const double deviation = 3;
            CStitchCorrection stitch(image.data(), imageWidth, imageHeight, 0, &deviation, 20, 1.0, 1, 0,
                                     kStitchedType, false);
            const double begin = ThreadSeconds();
            stitch.Detect();
            detect += ThreadSeconds() - begin;
            model = stitch.fSelectedModel;
        }
    }
    if (!ok || rounds == 0) {
        state.SkipWithError("a round failed");
        return;
    }
    const double n = rounds;
    state.counters["import_s"] = stitched / n;
    state.counters["import_off_s"] = plain / n;
    state.counters["LibRaw_s"] = libraw / n;
    state.counters["Detect_s"] = detect / n;
    state.counters["import/LibRaw"] = stitched / libraw;
    state.counters["seam/LibRaw"] = (stitched - plain) / libraw;
    state.counters["plain_rows_s"] = plainRows / n;
    state.counters["plain_images_s"] = plainImages / n;
    state.counters["import/plain_rows"] = stitched / plainRows;
    state.counters["import/plain_images"] = stitched / plainImages;
    std::printf("stitched type %d, lossless, %.1f MP: import %.3f s, with \"nostitchCorrection\" %.3f s, "
                "LibRaw open+unpack %.3f s, Detect alone %.4f s (model %d)\n"
                "  import/LibRaw %.2f (goal <= 0.5), seam step/LibRaw %.3f (goal <= 0.05)\n"
                "  plain type 6, 100.8 MP: row calibration %.3f s, the stitched capture's calibration %.3f s; "
                "import/plain %.2f and %.2f (goal <= 1.2)\n"
                "  CPU seconds per import: stitched %.2f, without its seam step %.2f, plain %.2f and %.2f\n",
                kStitchedType, double(width) * height / 1e6, stitched / n, plain / n, libraw / n, detect / n, model,
                stitched / libraw, (stitched - plain) / libraw, plainRows / n, plainImages / n, stitched / plainRows,
                stitched / plainImages, cpu[0] / n, cpu[1] / n, cpu[2] / n, cpu[3] / n);
}

// The import road of the application over the proxy: an importer's own flow (with its browser
// model, image data and servers), given whole jobs here.
struct sImportRoad {
    CCardImporter fImporter;
    CCaptureFlow* fFlow;

    explicit sImportRoad(CCameraProxy* proxy) : fImporter(proxy, std::string()), fFlow(fImporter.GetFlow()) {}

    // One import job of every capture into the folder, polled to its end: the files it wrote.
    int32_t ImportAsOneJob(const std::vector<std::string>& captures, const std::string& folder)
    {
        CTaskManager* tasks = fFlow->GetTaskManager();
        if (!tasks)
            return -1;
        auto names = std::make_unique<CExportNameHandler>();
        names->fPattern = {names->GetTokenKey(CTokenNameHandler::eTokenFullRawName)};
        std::vector<CFileSpec> files;
        for (const std::string& capture : captures)
            files.emplace_back(capture.c_str(), CFileSpec::kAccessReadOnly);
        int32_t before = 0;
        for (CTask* job : tasks->GetJobsOfKind(kServerKindImport, false))
            before = std::max(before, job->GetId());
        fFlow->Import(files, CFileSpec(folder.c_str()), std::move(names), std::make_unique<CHistoryEntry>(), nullptr,
                      -1);
        int32_t id = 0;
        for (CTask* job : tasks->GetJobsOfKind(kServerKindImport, false))
            id = std::max(id, job->GetId());
        if (id <= before)
            return -1;
        CTask* job = nullptr;
        for (;;) {
            fFlow->Poll();
            job = tasks->FindTask(id);
            if (!job || job->GetState() >= kTaskDone)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        int32_t written = -1;
        if (job && job->GetState() == kTaskDone && job->GetResult() == 0)
            if (const auto* context = dynamic_cast<const CTaskContextImport*>(job->GetContext()))
                written = int32_t(context->fWrittenFiles.size());
        tasks->RemoveJob(id);
        return written;
    }
};

void CardOfEight(benchmark::State& state)
{
    constexpr int32_t kCaptures = 8, kCardRounds = 2;
    CInstalledDebugManager<> debug;
    CImportRig rig("card");
    const std::string& folder = rig.Folder();
    if (folder.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    std::vector<std::string> card;
    for (int32_t i = 0; i < kCaptures; ++i) {
        const sCaptureParameters p = LargeCaptureParameters(3, uint32_t(11 + i));
        sCaptureResult r;
        char name[32];
        std::snprintf(name, sizeof name, "/B000100%d.KVW", i + 1);
        card.push_back(folder + name);
        if (MakeCapture(p, r) != 0 || WriteFileAtomically(card.back(), r.fBytes) != 0) {
            state.SkipWithError("the card cannot be written");
            return;
        }
    }
    const auto dropCard = [&card]() {
        for (const std::string& capture : card)
            DropCachedPages(capture);
    };
    const int32_t cores = std::max(GetUsableProcessorCount(), 1);
    struct sSide {
        double fWall = 0, fCpu = 0;
    };
    sSide single, perCapture, oneJob;
    int32_t rounds = 0;
    bool ok = true;
    // Runs one side: its wall and CPU seconds are added.
    const auto timed = [&](sSide& side, const auto& run) {
        // The files of the side before leave the page cache written, and the card's pages go.
        sync();
        dropCard();
        const double cpu = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        ok = run() && ok;
        side.fWall += Seconds(start);
        side.fCpu += ProcessCpuSeconds() - cpu;
    };
    sImportRoad road(rig.Proxy());
    {
        // What a process does once, at its first import, is left out of every side.
        fs::create_directories(folder + "/warm-up");
        CCardImporter warmUp(rig.Proxy(), folder + "/warm-up");
        ok = warmUp.ImportCapture(card[0]).fResult == 0 && road.ImportAsOneJob({card[1]}, folder + "/warm-up") == 1;
        fs::remove_all(folder + "/warm-up");
    }
    for (auto _ : state) {
        for (int32_t round = 0; round < kCardRounds && ok; ++round, ++rounds) {
            const std::string base = folder + "/round-" + std::to_string(round);
            // The importers (each a flow with its servers) are made before the clock starts.
            CCardImporter singleImporter(rig.Proxy(), base + "-single");
            CCardImporter toolImporter(rig.Proxy(), base + "-tool");
            const std::string oneJobFolder = base + "-job";
            fs::create_directories(oneJobFolder);
            // One capture, one job, as the tool imports it; the card as the tool imports it, one
            // job per capture; the card as one job of eight. Every other round backwards.
            const auto runSingle = [&]() {
                timed(single, [&]() { return singleImporter.ImportCapture(card[0]).fResult == 0; });
            };
            const auto runTool = [&]() {
                timed(perCapture, [&]() {
                    bool all = true;
                    for (const std::string& capture : card)
                        all = toolImporter.ImportCapture(capture).fResult == 0 && all;
                    return all;
                });
            };
            const auto runJob = [&]() {
                timed(oneJob, [&]() { return road.ImportAsOneJob(card, oneJobFolder) == kCaptures; });
            };
            if (round % 2 == 0) {
                runSingle();
                runTool();
                runJob();
            } else {
                runJob();
                runTool();
                runSingle();
            }
            for (const char* side : {"-single", "-tool", "-job"})
                fs::remove_all(base + side);
        }
    }
    if (!ok || rounds == 0) {
        state.SkipWithError("an import failed");
        return;
    }
    const double eightSingles = kCaptures * single.fWall;
    const auto cpuUse = [cores](const sSide& side) { return side.fCpu / (side.fWall * cores); };
    state.counters["single_s"] = single.fWall / rounds;
    state.counters["per_capture_s"] = perCapture.fWall / rounds;
    state.counters["one_job_s"] = oneJob.fWall / rounds;
    state.counters["per_capture/8_singles"] = perCapture.fWall / eightSingles;
    state.counters["one_job/8_singles"] = oneJob.fWall / eightSingles;
    std::printf("card of %d captures of %.1f MP, lossless, %d usable cores, %d rounds:\n"
                "  one capture, one job: %.3f s (%.3f captures/s), CPU use %.2f\n"
                "  one job per capture (the tool), eight captures: %.3f s, %.3f captures/s, CPU use %.2f, "
                "ratio to 8 x one capture %.3f (goal <= 1.0)\n"
                "  one job of eight captures: %.3f s, %.3f captures/s, CPU use %.2f, ratio to 8 x one capture %.3f "
                "(goal <= 0.85)\n",
                kCaptures, double(kWidth) * kHeight / 1e6, cores, rounds, single.fWall / rounds,
                rounds / single.fWall, cpuUse(single), perCapture.fWall / rounds, kCaptures * rounds / perCapture.fWall,
                cpuUse(perCapture), perCapture.fWall / eightSingles, oneJob.fWall / rounds,
                kCaptures * rounds / oneJob.fWall, cpuUse(oneJob), oneJob.fWall / eightSingles);
}
}   // namespace

static void BM_CardImportCardOfEight(benchmark::State& state)
{
    CardOfEight(state);
}
BENCHMARK(BM_CardImportCardOfEight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

static void BM_CardImportStitched(benchmark::State& state)
{
    StitchedImportAgainstLibRaw(state);
}
BENCHMARK(BM_CardImportStitched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

static void BM_CardImportLossless(benchmark::State& state)
{
    CardImportAgainstAnchors(state, 3);
}
BENCHMARK(BM_CardImportLossless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

static void BM_CardImportUncompressed(benchmark::State& state)
{
    CardImportAgainstAnchors(state, 1);
}
BENCHMARK(BM_CardImportUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
