// The raw colour correction over a 50-megapixel image on one thread. The vector path against the
// colour line kernel alone on the same pixels with the same record: the correction should add
// nothing per pixel (goal: at most 1.1 times the kernel). The integer path in megapixels per
// second against a plain copy of the image.
#include "UColorCorrection.h"
#include "UDebugManager.h"
#include "URawColorCorrection.h"
#include "UVectorMethods.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Times colour correction over one shared pseudo-random image, each benchmark alternating the
// correction with a yardstick inside the same iteration. The vector benchmark calls the line
// kernel directly with the correction's own record, and the integer benchmark copies the image
// with memcpy. Both add up seconds per side and publish the results as counters. The integer
// benchmark depends on a debug key that is set only while it runs.
constexpr int64_t kPixels = 8192 * 6144;   // 50 megapixels

const std::vector<uint16_t>& Image()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> pixels(size_t(kPixels) * 3);
        uint32_t state = 4711;
        for (uint16_t& v : pixels) {
            // Unsigned arithmetic wraps, which the generator relies on. The upper 16 bits are used
            // because the lowest bit merely alternates between 0 and 1.
            state = state * 1664525u + 1013904223u;
            v = uint16_t(state >> 16);
        }
        return pixels;
    }();
    return image;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets the key to 1 or removes it. Without a debug manager it does nothing.
void SetKey(const char* name, bool set)
{
    if (!gDebugManager)
        return;
    std::string key = name;
    if (set)
        gDebugManager->SetKey(key, false, 1);
    else
        gDebugManager->RemoveKey(key, false);
}

void BM_RawColorCorrectionVector(benchmark::State& state)
{
    const auto correction = CRawColorCorrection::Create(5, 0, 2, 0, 0, 0, 5000, 1.0);
    // A reference into the correction, which therefore has to outlive the loop.
    const CColorCorrection& record = *correction->GetColorCorrection();
    const std::vector<uint16_t>& image = Image();
    // The vector fills its memory with zeros here, so the first timed pass does not pay for
    // touching new pages.
    std::vector<uint16_t> out(image.size());
    double applySeconds = 0, kernelSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        correction->Apply(out.data(), image.data(), int32_t(kPixels));
        benchmark::DoNotOptimize(out.data());
        applySeconds += Seconds(start);
        start = std::chrono::steady_clock::now();
        // Same input, output buffer and pixel count as the Apply call above, so the difference in
        // time is what the correction adds around the kernel.
        gVectorMethods->ColorCorrectLine(record, out.data(), image.data(), int32_t(kPixels), false);
        benchmark::DoNotOptimize(out.data());
        kernelSeconds += Seconds(start);
    }
    const double n = double(state.iterations());
    state.counters["apply_ms"] = 1000 * applySeconds / n;
    state.counters["kernel_ms"] = 1000 * kernelSeconds / n;
    // A value of 1.05 means that the correction took 5 per cent longer than the kernel.
    state.counters["apply_per_kernel"] = applySeconds / kernelSeconds;
}

void BM_RawColorCorrectionInteger(benchmark::State& state)
{
    // Set before Create, so that the key is in force both while the correction is built and while
    // it is applied.
    SetKey("CCMatrix", true);
    const auto correction = CRawColorCorrection::Create(5, 0, 2, 0, 0, 0, 5000, 1.0);
    const std::vector<uint16_t>& image = Image();
    std::vector<uint16_t> out(image.size());
    double applySeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        correction->Apply(out.data(), image.data(), int32_t(kPixels));
        benchmark::DoNotOptimize(out.data());
        applySeconds += Seconds(start);
        start = std::chrono::steady_clock::now();
        std::memcpy(out.data(), image.data(), image.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(out.data());
        copySeconds += Seconds(start);
    }
    // Removed again so that benchmarks run afterwards do not see the key.
    SetKey("CCMatrix", false);
    // Covers all iterations, as the seconds do: three passes are about 151 megapixels, so 2 s in
    // total gives 75.5 per second.
    const double megapixels = double(kPixels) * double(state.iterations()) / 1e6;
    state.counters["integer_MP_per_s"] = megapixels / applySeconds;
    state.counters["memcpy_MP_per_s"] = megapixels / copySeconds;
}
}   // namespace

BENCHMARK(BM_RawColorCorrectionVector)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawColorCorrectionInteger)->Unit(benchmark::kMillisecond)->Iterations(3);
