// The hub's line path as the export server runs it: a 100-megapixel 16-bit TIFF held in memory
// into RGB 8-bit with default settings, against the same lines pushed straight through
// CLineCorrection in the same run (goal: the hub's own share, scanner, line buffer and progress,
// at most 10 %). Also the half-size run at zoom 50. Rounds alternate between the two sides.
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "ULineCorrection.h"
#include "UScannerTIFF.h"
#include "UStream.h"

#include <benchmark/benchmark.h>

#include <chrono>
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

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RunHub(benchmark::State& state, float zoom)
{
    std::vector<uint8_t>& tiff = MemoryTiff();
    CImageCorrection correction;
    correction.SetMode(0);
    CImageDescription description;
    description.SetZoom(zoom);
    CImageDataMacNG hub(nullptr, &correction, &description);
    double viaHub = 0, direct = 0;
    uint32_t outputWidth = 0, outputHeight = 0;
    for (auto _ : state) {
        hub.GetScannerTIFF()->AttachStream(new CStreamDirectMemory(tiff.data(), uint32_t(tiff.size())));
        hub.FitDescriptionToSource();
        hub.UpdateCorrections();
        outputWidth = uint32_t(description.GetOutputWidth());
        outputHeight = uint32_t(description.GetOutputHeight());
        CCountingStream hubStream;
        auto start = std::chrono::steady_clock::now();
        if (hub.Process(&hubStream, nullptr) != -1)
            state.SkipWithError("the hub's run did not finish");
        viaHub += Seconds(start);
        benchmark::DoNotOptimize(hubStream.fCount);

        // The same number of lines of the output width straight through the line correction.
        CCountingStream directStream;
        start = std::chrono::steady_clock::now();
        {
            CLineCorrection correct(outputWidth, &hub, &directStream, nullptr, 0);
            correct.SetMirrorAllowed(false);
            for (uint32_t y = 0; y < outputHeight; ++y)
                correct.CorrectLine(LineAt(y));
            correct.Flush();
        }
        direct += Seconds(start);
        benchmark::DoNotOptimize(directStream.fCount);
    }
    const double pixels = double(outputWidth) * outputHeight * double(state.iterations());
    state.counters["hub_ns_per_pixel"] = 1e9 * viaHub / pixels;
    state.counters["chain_ns_per_pixel"] = 1e9 * direct / pixels;
    state.counters["hub_per_chain"] = viaHub / direct;
    state.counters["hub_share_percent"] = 100.0 * (viaHub - direct) / viaHub;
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

BENCHMARK(BM_ImageHubProcessRGB8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImageHubProcessRGB8Zoom50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
