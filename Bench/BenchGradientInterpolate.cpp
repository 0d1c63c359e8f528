// One 512 x 512 tile through the optimised gradient interpolator with its vector kernels (AVX2
// blocks where the processor has them), through the same with SSE2 blocks only ("noavx2"),
// through the class with the scalar twin of the kernels, and through the plain gradient
// interpolator, in one run; the last benchmark prints the times per tile, the vector speed-up
// over the twin (the goal is at least 3) and the AVX2 blocks' over the SSE2 blocks.
#include "UGradientInterpolateOptimized.h"
#include "UGradientInterpolateSSE2.h"

#include "UDebugManager.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {
constexpr int32_t kSize = 512;

// A zone plate with noise on the red-first mosaic.
const std::vector<uint16_t>& Tile()
{
    static const std::vector<uint16_t> tile = [] {
        std::vector<uint16_t> t(size_t(kSize) * kSize);
        std::mt19937 random(5);
        for (int32_t r = 0; r < kSize; ++r)
            for (int32_t c = 0; c < kSize; ++c) {
                const double x = c - 256, y = r - 256;
                const double v = 20000 + 15000 * std::cos((x * x + y * y) * 0.0004) + double(random() % 200);
                const double scale = (r & 1) == 0 ? ((c & 1) == 0 ? 0.6 : 1.0) : ((c & 1) == 0 ? 1.0 : 0.45);
                t[size_t(r) * kSize + c] = uint16_t(v * scale);
            }
        return t;
    }();
    return tile;
}

// An interpolator with SSE2 blocks only: made while "noavx2" is set.
std::unique_ptr<CGradientInterpolateSSE2> NewSse2Only()
{
    std::string key = "noavx2";
    if (gDebugManager)
        gDebugManager->SetKey(key, false, 1);
    auto interpolator = std::make_unique<CGradientInterpolateSSE2>(kSize, kSize, 20, 0);
    if (gDebugManager)
        gDebugManager->RemoveKey(key, false);
    return interpolator;
}

double SecondsPerTile(CBaseInterpolate& interpolator, int32_t rounds)
{
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < rounds; ++i)
        interpolator.Interpolate(Tile().data(), kSize, kSize, 0, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

template <class tInterpolator>
void BM_GradientTile(benchmark::State& state)
{
    tInterpolator interpolator(kSize, kSize, 20, 0);
    interpolator.SetFilterLevel(10);
    for (auto _ : state) {
        interpolator.Interpolate(Tile().data(), kSize, kSize, 0, 0);
        benchmark::DoNotOptimize(interpolator.GetLuminance()[kSize * 100 + 100]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSize * kSize);
}
BENCHMARK(BM_GradientTile<CGradientInterpolateSSE2>)->Name("GradientTile/SSE2")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientTile<CGradientInterpolateScalar>)->Name("GradientTile/ScalarTwin")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientTile<CGradientInterpolate>)->Name("GradientTile/Plain")->Unit(benchmark::kMillisecond);

// The four in turn, with the ratios the goals name; the two vector forms alternate over rounds.
void BM_GradientTileSummary(benchmark::State& state)
{
    CGradientInterpolateSSE2 vector(kSize, kSize, 20, 0);
    const std::unique_ptr<CGradientInterpolateSSE2> sse2 = NewSse2Only();
    CGradientInterpolateScalar twin(kSize, kSize, 20, 0);
    CGradientInterpolate plain(kSize, kSize, 20, 0);
    for (CBaseInterpolate* i : {static_cast<CBaseInterpolate*>(&vector), static_cast<CBaseInterpolate*>(sse2.get()),
                                static_cast<CBaseInterpolate*>(&twin), static_cast<CBaseInterpolate*>(&plain)})
        i->SetFilterLevel(10);
    double a = 0, s = 0, b = 0, c = 0;
    for (auto _ : state) {
        for (int32_t round = 0; round < 5; ++round) {
            a += SecondsPerTile(vector, 2) / 5;
            s += SecondsPerTile(*sse2, 2) / 5;
        }
        b = SecondsPerTile(twin, 5);
        c = SecondsPerTile(plain, 5);
    }
    std::printf("512 x 512 tile: vector %.2f ms (%s), SSE2 blocks only %.2f ms, scalar twin %.2f ms, plain %.2f ms;"
                " vector %.2f x the twin, AVX2 blocks %.2f x the SSE2 blocks\n",
                a * 1e3, vector.UsesAvx2() ? "AVX2" : "SSE2", s * 1e3, b * 1e3, c * 1e3, b / a, s / a);
    state.counters["vector_ms"] = a * 1e3;
    state.counters["sse2_ms"] = s * 1e3;
    state.counters["twin_ms"] = b * 1e3;
    state.counters["plain_ms"] = c * 1e3;
    state.counters["speedup"] = b / a;
    state.counters["avx2_speedup"] = s / a;
}
BENCHMARK(BM_GradientTileSummary)->Iterations(1)->Unit(benchmark::kMillisecond);
}   // namespace
