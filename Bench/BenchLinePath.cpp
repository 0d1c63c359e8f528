// The line path on one core. The colour-mode filter (radius 1, amount 100, colour-noise radius
// 1) over 100 megapixels of 14-bit lines, SSE2 against the plain filter (goal: SSE2 at least
// twice the plain throughput). The whole chain with the RGB 8-bit handler, in ns per pixel,
// against memcpy of the same lines.
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "ULineCorrection.h"
#include "USharpenAndBlur.h"
#include "UStream.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kWidth = 12000;
constexpr uint32_t kHeight = 8334;   // 100 megapixels
// Only 64 lines are held, 12000 x 3 x 2 bytes each or about 4.6 MB, where the whole image would
// take about 600 MB.
constexpr uint32_t kDistinctLines = 64;

// A few lines of smooth colour with noise, cycled over the image height.
const std::vector<uint16_t>& Lines()
{
    // Built on the first call and kept until the program ends, so the pointers LineAt hands out
    // stay valid.
    static const std::vector<uint16_t> lines = [] {
        std::vector<uint16_t> pixels(size_t(kWidth) * 3 * kDistinctLines);
        uint32_t state = 49;
        for (uint32_t y = 0; y < kDistinctLines; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    // The 32-bit wrap-around is part of the generator, and the fixed seed gives
                    // the same noise in every run.
                    state = state * 1664525u + 1013904223u;
                    // The top six bits give noise of -32 to 31 around a ramp of 1000 to 14999, so
                    // levels run from 968 to 15030: inside 14 bits, with no clamp needed.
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

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The radii are passed as 10 for the header's radius of 1, while the amount is passed as it
// stands.
CImageCorrection ColorModeCorrection()
{
    CImageCorrection correction;
    correction.SetApplyUSM(true);
    correction.SetUSMAmount(100);
    correction.SetUSMRadius(10);
    correction.SetUSMDarkLimit(10);
    correction.SetApplyCNFilter(true);
    correction.SetColorNoiseRadius(10);
    return correction;
}

// Both filter classes must offer this constructor and ProcessLine. Construction and the output
// buffer stay outside the timed span, and each row overwrites the same output line.
template <typename Filter>
double RunFilter(const CImageCorrection& correction)
{
    Filter filter(kWidth, &correction, nullptr, 0, 1.0);
    std::vector<uint16_t> out(size_t(kWidth) * 3);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t y = 0; y < kHeight; ++y)
        filter.ProcessLine(LineAt(y), out.data());
    benchmark::DoNotOptimize(out.data());
    return Seconds(start);
}

void BM_LinePathColorFilter(benchmark::State& state)
{
    // debugValue is shared by the whole process, so the old value is put back after the loop for
    // whatever runs next.
    const uint16_t saved = debugValue[36];
    debugValue[36] = 0;   // the colour-noise blur on
    const CImageCorrection correction = ColorModeCorrection();
    double vector = 0, plain = 0;
    for (auto _ : state) {
        vector += RunFilter<CSharpenAndBlurSSE>(correction);
        plain += RunFilter<CSharpenAndBlur>(correction);
    }
    debugValue[36] = saved;
    const double n = double(state.iterations());
    state.counters["sse2_ms"] = 1000 * vector / n;
    state.counters["plain_ms"] = 1000 * plain / n;
    // Plain time over SSE2 time, so above 1 means SSE2 is faster: 1000 ms against 400 ms gives
    // 2.5.
    state.counters["sse2_speedup"] = plain / vector;
}

// A stream that takes the bytes and keeps none, so the chain's own cost shows.
class CCountingStream : public CStream {
public:
    int32_t ReadBytes(void*, int32_t) override { return 0; }
    int16_t WriteBytes(const void*, int32_t count) override
    {
        // Position and size report 0 whatever is written; this sum is the only trace of the
        // output.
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

void BM_LinePathChainRGB8(benchmark::State& state)
{
    const uint16_t saved = debugValue[36];
    debugValue[36] = 0;
    CImageCorrection correction = ColorModeCorrection();
    correction.SetMode(0);
    CImageDescription description;
    // The correction and the description are passed by address and declared first, so they outlive
    // this object.
    CImageDataMacNG data(nullptr, &correction, &description);
    std::vector<uint16_t> copy(size_t(kWidth) * 3);
    double chain = 0, copying = 0;
    for (auto _ : state) {
        // A new stream and chain each round, so no line state or count carries over; building them
        // is not timed.
        CCountingStream stream;
        CLineCorrection correct(kWidth, &data, &stream, nullptr, 0);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t y = 0; y < kHeight; ++y)
            correct.CorrectLine(LineAt(y));
        // Flushed before the clock is read, so work held back until then counts too.
        correct.Flush();
        chain += Seconds(start);
        benchmark::DoNotOptimize(stream.fCount);
        start = std::chrono::steady_clock::now();
        for (uint32_t y = 0; y < kHeight; ++y) {
            std::memcpy(copy.data(), LineAt(y), copy.size() * sizeof(uint16_t));
            // Needed on every line: each copy overwrites the last, and the compiler could
            // otherwise drop them.
            benchmark::DoNotOptimize(copy.data());
        }
        copying += Seconds(start);
    }
    debugValue[36] = saved;
    // Covers all rounds, as the summed seconds do: two rounds make 200,016,000 pixels, so 2 s in
    // total is about 10 ns per pixel.
    const double pixels = double(kWidth) * kHeight * double(state.iterations());
    state.counters["chain_ns_per_pixel"] = 1e9 * chain / pixels;
    state.counters["memcpy_ns_per_pixel"] = 1e9 * copying / pixels;
    state.counters["chain_per_memcpy"] = chain / copying;
}

}   // namespace

// The library's own time per iteration spans both sides of the comparison; the counters separate
// them.
BENCHMARK(BM_LinePathColorFilter)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LinePathChainRGB8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
