// Bloom suppression of the green balance on a 100-megapixel mosaic, and highlight recovery of
// 100 megapixels of RGB, each on one core against memcpy of the same data. Every round first
// copies the source into the work buffer (the anchor, timed) and then runs the kernel on that
// buffer (timed), so both sides see the same data in memory touched the same way; the ratio of
// the summed times is printed last. Goal for the bloom suppression, which every development
// runs: at most 3 x memcpy.
#include "UGGbalance.h"
#include "UHighlightRecoverer.h"
#include "URawCrop.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 12240, kHeight = 8170;   // 100 megapixels

uint64_t Next(uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// A phase 0 mosaic of mid-tones with bright blobs (about 3 % of the area) whose red and blue
// samples lie above the bloom level.
const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> m(size_t(kWidth) * kHeight);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                const bool green = ((y ^ x) & 1) != 0;
                const bool blob = ((x / 400) * 7 + (y / 300) * 3) % 11 == 0 && (x % 400) < 120 && (y % 300) < 90;
                const uint32_t noise = uint32_t(Next(state) & 0x3FF);
                uint32_t v = (green ? 12000 : 9000) + noise + uint32_t(x) / 8;
                if (blob)
                    v = green ? 40000 + noise : 56000 + noise * 9;
                m[size_t(y) * kWidth + x] = uint16_t(std::min<uint32_t>(v, 65535));
            }
        return m;
    }();
    return mosaic;
}

// 100 megapixels of white-balanced RGB: mostly below the knee, about 5 % highlights with one or
// two channels clipped.
const std::vector<uint16_t>& Rgb()
{
    static const std::vector<uint16_t> rgb = [] {
        std::vector<uint16_t> p(size_t(kWidth) * kHeight * 3);
        uint64_t state = 0xD1B54A32D192ED03ull;
        for (size_t i = 0; i < p.size() / 3; ++i) {
            const uint64_t r = Next(state);
            const bool highlight = (r & 0xFF) < 13;
            const uint16_t base = uint16_t(2000 + (r >> 8) % 14000);
            p[i * 3] = highlight ? 65535 : base;
            p[i * 3 + 1] = highlight ? uint16_t(52000 + (r >> 24) % 13000) : uint16_t(base * 0.9);
            p[i * 3 + 2] = highlight ? uint16_t(40000 + (r >> 32) % 25000) : uint16_t(base * 0.7);
        }
        return p;
    }();
    return rgb;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SuppressBloomGG(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Mosaic();
    std::vector<uint16_t> work(source.size());
    sRawCrop crop;
    crop.fBuffer = work.data();
    crop.fWidth = kWidth;
    crop.fRawBufferRect.Set(0, 0, kWidth, kHeight);
    double copyTotal = 0, bloomTotal = 0;
    int32_t corrected = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(work.data(), source.data(), source.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(work.data());
        copyTotal += Seconds(start);
        start = std::chrono::steady_clock::now();
        CGGbalance balance(crop);
        balance.SuppressBloomGG();
        benchmark::DoNotOptimize(work.data());
        bloomTotal += Seconds(start);
        corrected = balance.GetCorrectedPixels();
    }
    const double ratio = bloomTotal / copyTotal;
    state.counters["x memcpy"] = ratio;
    std::printf(
        "SuppressBloomGG, 100 MP mosaic (%d greens corrected): %.1f ms, memcpy %.1f ms: %.2f x memcpy (goal: at most 3)\n",
        corrected, 1000 * bloomTotal / double(state.iterations()), 1000 * copyTotal / double(state.iterations()),
        ratio);
}
BENCHMARK(BM_SuppressBloomGG)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_HighlightRecover(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Rgb();
    std::vector<uint16_t> work(source.size());
    const double gains[3] = {2.1, 1.0, 1.45};
    double copyTotal = 0, recoverTotal = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(work.data(), source.data(), source.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(work.data());
        copyTotal += Seconds(start);
        start = std::chrono::steady_clock::now();
        CHighlightRecoverer recoverer(gains, 100, 65535, false, nullptr, 1.3, 1.0, 0, 0);
        recoverer.Recover(kWidth, kHeight, work.data(), false, false);
        benchmark::DoNotOptimize(work.data());
        recoverTotal += Seconds(start);
    }
    const double ratio = recoverTotal / copyTotal;
    state.counters["x memcpy"] = ratio;
    state.counters["Mpixel/s"] = double(kWidth) * kHeight * double(state.iterations()) / recoverTotal / 1e6;
    std::printf("Highlight recovery, 100 MP RGB: %.1f ms, memcpy %.1f ms: %.2f x memcpy\n",
                1000 * recoverTotal / double(state.iterations()), 1000 * copyTotal / double(state.iterations()), ratio);
}
BENCHMARK(BM_HighlightRecover)->Unit(benchmark::kMillisecond)->Iterations(3);

}   // namespace
