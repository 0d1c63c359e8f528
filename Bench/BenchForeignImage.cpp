// The 1000-pixel preview of a foreign image beside the programs that do the same work with the
// same libraries, one thread each, the same file with its pages cached:
//   a 100-megapixel JPEG (written by cjpeg at quality 90): our image source's preview against
//   "djpeg -scale 1/8" of the file (goal: ratio at most 1.3);
//   a 100-megapixel DNG of another make without an embedded preview: our preview against
//   "dcraw_emu -h" of the file (goal: ratio at most 1.1).
// Our side runs in this process; the anchors run as child processes writing to a pipe. The best
// of three rounds counts for each side; the ratios are printed.
#include "ChildProcess.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "MiniDng.h"
#include "UImageSource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kWidth = 12000, kHeight = 8400;   // 100.8 megapixels
constexpr int32_t kRounds = 3;

using BenchChild::Seconds;

// A smooth scene with some texture, as 8-bit RGB rows.
std::vector<uint8_t> Scene()
{
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
            p[0] = uint8_t(x * 255 / kWidth);
            p[1] = uint8_t(y * 255 / kHeight);
            p[2] = uint8_t(((x / 7) ^ (y / 5)) & 0xFF);
        }
    return rgb;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& head = {})
{
    std::ofstream out(path, std::ios::binary);
    out << head;
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

struct sFiles {
    std::string fFolder, fJpeg, fDng;
    bool fReady = false;
};

const sFiles& Files()
{
    static sFiles files = [] {
        sFiles made;
        made.fFolder = (fs::temp_directory_path() / "zr-bench-foreign").string();
        fs::create_directories(made.fFolder);
        made.fJpeg = made.fFolder + "/scene.jpg";
        made.fDng = made.fFolder + "/scene.dng";
        const std::vector<uint8_t> rgb = Scene();
        const std::string ppm = made.fFolder + "/scene.ppm";
        const std::string head = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
        bool ok = WriteFile(ppm, rgb, head) &&
                  BenchChild::Run({"sh", "-c", "cjpeg -quality 90 '" + ppm + "' > '" + made.fJpeg + "'"}).Succeeded();
        fs::remove(ppm);
        // A mosaic of the scene (red, green / green, blue), 16 bits, uncompressed.
        std::vector<uint8_t> samples(size_t(kWidth) * kHeight * 2);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                const int channel = (y % 2) + (x % 2);   // 0 red, 1 green, 2 blue
                const uint16_t level = uint16_t(rgb[(size_t(y) * kWidth + x) * 3 + channel] * 200 + 512);
                samples[(size_t(y) * kWidth + x) * 2] = uint8_t(level);
                samples[(size_t(y) * kWidth + x) * 2 + 1] = uint8_t(level >> 8);
            }
        sMiniDngOptions options;
        options.fCompression = 1;
        options.fMake = "Vendra";
        options.fModel = "R 100";
        options.fAsShotNeutral = {0.5, 1.0, 0.7};
        ok = ok && WriteFile(made.fDng, MakeMiniDng(kWidth, kHeight, samples, options));
        made.fReady = ok;
        return made;
    }();
    return files;
}

double OurPreview(const std::string& path, uint32_t& width, uint32_t& height)
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<CImageSource> source = CImageSource::Create(path);
    sRGB8Image preview;
    if (!source || !source->CreatePreview(1000, preview))
        return -1;
    width = preview.fWidth;
    height = preview.fHeight;
    return Seconds(start);
}

void Compare(benchmark::State& state, const std::string& path, const std::vector<std::string>& anchor,
             const char* name, double goal)
{
    CInstalledDebugManager<> manager;
    CInstalledStreamFactory factory;
    if (!Files().fReady) {
        state.SkipWithError("the files could not be made (cjpeg is needed)");
        return;
    }
    double ours = 1e9, theirs = 1e9;
    uint32_t width = 0, height = 0;
    for (auto _ : state) {
        // One warm-up read of each side fills the page cache.
        OurPreview(path, width, height);
        BenchChild::Run(anchor, {{"OMP_NUM_THREADS", "1"}});
        for (int32_t round = 0; round < kRounds; ++round) {
            const double mine = OurPreview(path, width, height);
            const BenchChild::sRun run = BenchChild::Run(anchor, {{"OMP_NUM_THREADS", "1"}});
            if (mine < 0 || !run.Succeeded()) {
                state.SkipWithError("a preview failed");
                return;
            }
            ours = std::min(ours, mine);
            theirs = std::min(theirs, run.fSeconds);
        }
    }
    state.counters["ours_s"] = ours;
    state.counters["anchor_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
    std::printf("%s: our preview %u x %u in %.3f s, %s %.3f s: ratio %.2f (goal at most %.1f)\n", name, width, height,
                ours, anchor.front().c_str(), theirs, ours / theirs, goal);
}

void BM_ForeignPreviewJpeg(benchmark::State& state)
{
    const std::string path = Files().fJpeg;
    Compare(state, path, {"djpeg", "-scale", "1/8", "-outfile", "/dev/null", path}, "100 MP JPEG", 1.3);
}
BENCHMARK(BM_ForeignPreviewJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ForeignPreviewDng(benchmark::State& state)
{
    const std::string path = Files().fDng;
    Compare(state, path, {"dcraw_emu", "-h", "-w", "-Z", "-", path}, "100 MP DNG", 1.1);
}
BENCHMARK(BM_ForeignPreviewDng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}   // namespace
