// The hub's line path as the export server runs it: a 100-megapixel 16-bit TIFF held in memory
// into RGB 8-bit with default settings, against the same lines pushed straight through
// CLineCorrection in the same run (goal: the hub's own share, scanner, line buffer and progress,
// at most 10 %). Also the half-size run at zoom 50.
//
// Both sides are treated alike: each reads an image held whole in memory and touched before
// (the hub the TIFF, the chain the very lines the hub's source delivers, taken once beforehand),
// both write through the same line handler into the same counting stream, the rounds alternate
// which side goes first, and each side is timed in CPU time of the running thread. The figures
// are medians over the rounds; the ratio is the median of the rounds' own ratios.
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UProgress.h"
#include "ULineCorrection.h"
#include "UScannerTIFF.h"
#include "UStream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kWidth = 12000;
constexpr uint32_t kHeight = 8334;   // 100 megapixels
constexpr uint32_t kDistinctLines = 64;
constexpr uint32_t kPixelOffset = 256;

// Smooth colour with some noise; 14-bit samples.
const std::vector<uint16_t>& Lines()
{
    static const std::vector<uint16_t> lines = [] {
        std::vector<uint16_t> pixels(size_t(kWidth) * 3 * kDistinctLines);
        uint32_t state = 50;
        for (uint32_t y = 0; y < kDistinctLines; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    state = state * 1664525u + 1013904223u;
                    const int32_t level = int32_t((x * (c + 1) + y * 97) % 14000) + 1000 + int32_t(state >> 26) - 32;
                    pixels[(size_t(y) * kWidth + x) * 3 + c] = uint16_t(level);
                }
        return pixels;
    }();
    return lines;
}

const uint16_t* LineAt(uint32_t y)
{
    return Lines().data() + size_t(y % kDistinctLines) * kWidth * 3;
}

void Put16(uint8_t* at, uint32_t v)
{
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* at, uint32_t v)
{
    Put16(at, v & 0xFFFF);
    Put16(at + 2, v >> 16);
}

// The image as a little-endian TIFF of one strip: the same lines, stored as 16-bit samples.
std::vector<uint8_t>& MemoryTiff()
{
    static std::vector<uint8_t> bytes = [] {
        const uint64_t rowBytes = uint64_t(kWidth) * 6;
        std::vector<uint8_t> tiff(kPixelOffset + rowBytes * kHeight, 0);
        uint8_t* p = tiff.data();
        p[0] = p[1] = 'I';
        Put16(p + 2, 42);
        Put32(p + 4, 8);
        const uint32_t entries[][4] = {
            {256, 4, 1, kWidth}, {257, 4, 1, kHeight}, {258, 3, 3, 200},
            {259, 3, 1, 1},      {262, 3, 1, 2},       {273, 4, 1, kPixelOffset},
            {277, 3, 1, 3},      {278, 4, 1, kHeight}, {279, 4, 1, uint32_t(rowBytes * kHeight)},
            {282, 5, 1, 208},    {283, 5, 1, 208},     {296, 3, 1, 2}};
        Put16(p + 8, uint32_t(std::size(entries)));
        uint8_t* entry = p + 10;
        for (const auto& e : entries) {
            Put16(entry, e[0]);
            Put16(entry + 2, e[1]);
            Put32(entry + 4, e[2]);
            if (e[1] == 3 && e[2] == 1)
                Put16(entry + 8, e[3]);
            else
                Put32(entry + 8, e[3]);
            entry += 12;
        }
        for (int s = 0; s < 3; ++s)
            Put16(p + 200 + 2 * s, 16);
        Put32(p + 208, 300);
        Put32(p + 212, 1);
        for (uint32_t y = 0; y < kHeight; ++y) {
            const uint16_t* line = LineAt(y);
            uint8_t* row = p + kPixelOffset + rowBytes * y;
            for (size_t k = 0; k < size_t(kWidth) * 3; ++k)
                Put16(row + 2 * k, uint32_t(line[k]) << 2);
        }
        return tiff;
    }();
    return bytes;
}

class CCountingStream : public CStream {
public:
    int32_t ReadBytes(void*, int32_t) override { return 0; }
    int16_t WriteBytes(const void*, int32_t count) override
    {
        fCount += uint64_t(count);
        return 0;
    }
    void SetPosition(uint32_t) override {}
    uint32_t GetPosition() override { return 0; }
    void Flush() override {}
    uint32_t GetSize() override { return 0; }
    void SetSize(uint32_t) override {}
    uint64_t fCount = 0;
};

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The export server's order on its hub; false when the TIFF is not taken.
bool PrepareHub(CImageDataMacNG& hub)
{
    std::vector<uint8_t>& tiff = MemoryTiff();
    auto* stream = new CStreamDirectMemory(tiff.data(), uint32_t(tiff.size()));
    if (!hub.GetScannerTIFF()->AttachStream(stream)) {
        delete stream;
        return false;
    }
    hub.FitDescriptionToSource();
    hub.UpdateCorrections();
    return true;
}

// The lines the hub's source delivers for the description, taken once and held whole.
std::vector<uint16_t> SourceLines(CImageDataMacNG& hub, CImageDescription& description)
{
    const uint32_t width = uint32_t(description.GetOutputWidth());
    const uint32_t height = uint32_t(description.GetOutputHeight());
    std::vector<uint16_t> lines(size_t(width) * 3 * height);
    CScannerTIFF* scanner = hub.GetScannerTIFF();
    if (scanner->Start(&description, false, nullptr, nullptr, 0) != 0)
        return {};
    uint32_t position = 0;
    for (uint32_t y = 0; y < height; ++y)
        if (scanner->ReadLine(lines.data() + size_t(y) * width * 3, position) != 0)
            return {};
    scanner->Stop();
    return lines;
}

void RunHub(benchmark::State& state, float zoom)
{
    CImageCorrection correction;
    correction.SetMode(0);
    CImageDescription description;
    description.SetZoom(zoom);
    CImageDataMacNG hub(nullptr, &correction, &description);
    hub.SetProgress(new CProgressBackground(nullptr));   // the export hub's reporter, without a task
    if (!PrepareHub(hub)) {
        state.SkipWithError("the TIFF was not taken");
        return;
    }
    const uint32_t width = uint32_t(description.GetOutputWidth());
    const uint32_t height = uint32_t(description.GetOutputHeight());
    const std::vector<uint16_t> lines = SourceLines(hub, description);
    if (lines.empty()) {
        state.SkipWithError("the source did not deliver its lines");
        return;
    }

    std::vector<double> viaHub, direct;
    uint64_t hubBytes = 0, directBytes = 0;
    const auto runHub = [&] {
        if (!PrepareHub(hub))
            return false;
        CCountingStream stream;
        const double start = ThreadSeconds();
        const int16_t result = hub.Process(&stream, nullptr);
        viaHub.push_back(ThreadSeconds() - start);
        hubBytes = stream.fCount;
        return result == -1;
    };
    const auto runDirect = [&] {
        CCountingStream stream;
        const double start = ThreadSeconds();
        {
            CLineCorrection correct(width, &hub, &stream, nullptr, 0);
            correct.SetMirrorAllowed(false);
            for (uint32_t y = 0; y < height; ++y)
                correct.CorrectLine(lines.data() + size_t(y) * width * 3);
            correct.Flush();
        }
        direct.push_back(ThreadSeconds() - start);
        directBytes = stream.fCount;
        return true;
    };
    bool hubFirst = true;
    for (auto _ : state) {
        const bool ran = hubFirst ? runHub() && runDirect() : runDirect() && runHub();
        if (!ran) {
            state.SkipWithError("the hub's run did not finish");
            return;
        }
        hubFirst = !hubFirst;
    }
    if (hubBytes != directBytes) {
        state.SkipWithError("the two sides wrote different amounts");
        return;
    }
    // The ratio is taken per round, where both sides met the same load, and its median kept.
    std::vector<double> ratios;
    for (size_t k = 0; k < viaHub.size() && k < direct.size(); ++k)
        ratios.push_back(viaHub[k] / direct[k]);
    const double pixels = double(width) * height;
    const double ratio = Median(ratios);
    state.counters["hub_ns_per_pixel"] = 1e9 * Median(viaHub) / pixels;
    state.counters["chain_ns_per_pixel"] = 1e9 * Median(direct) / pixels;
    state.counters["hub_per_chain"] = ratio;
    state.counters["hub_share_percent"] = 100.0 * (1.0 - 1.0 / ratio);
}

void BM_ImageHubProcessRGB8(benchmark::State& state)
{
    RunHub(state, 100.0f);
}

void BM_ImageHubProcessRGB8Zoom50(benchmark::State& state)
{
    RunHub(state, 50.0f);
}

}   // namespace

// Each iteration is one round of both sides; the counters are the rounds' medians.
BENCHMARK(BM_ImageHubProcessRGB8)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
BENCHMARK(BM_ImageHubProcessRGB8Zoom50)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
