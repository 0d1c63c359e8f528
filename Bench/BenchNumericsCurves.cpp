// Whole-plane filters on a 100-megapixel 16-bit plane: the 5x5 median and the fourth-order
// recursive low-pass, plain against SSE2.
#include "UGenImage.h"
#include "UIIRFilter.h"
#include "UMedianFilter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {
// Times whole-plane filters over one generated plane that is built on first use and then shared by
// the benchmarks. The median benchmark takes the filter function as its template argument and the
// float benchmark takes the filter class, so the plain and the SSE2 variant run through the same
// code. Input conversion, coefficients and filter objects are made before the timed loops, and
// Report turns the finished iterations into rates.
constexpr int32_t kWidth = 10000;
constexpr int32_t kHeight = 10000;
constexpr int32_t kCutoffIndex = 12;   // a period of 8 samples

// A smooth gradient with noise, below 32,768 so that the signed fixed-point filter takes it too.
const std::vector<uint16_t>& Plane16()
{
    // The lambda runs once, at the first call, and the fixed seed gives the same pixels in each
    // run.
    static const std::vector<uint16_t> plane = [] {
        std::vector<uint16_t> p(size_t(kWidth) * kHeight);
        std::mt19937 random(1);
        // The largest sample is 9999 + 9999 + 511 = 20,509, so the later copy to int16_t keeps
        // each value.
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                p[size_t(y) * kWidth + x] = uint16_t((x + y) % 30000 + random() % 512);
        return p;
    }();
    return plane;
}

const std::vector<float>& PlaneFloat()
{
    static const std::vector<float> plane(Plane16().begin(), Plane16().end());
    return plane;
}

void Report(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 2);
}
}   // namespace

template <CGenImage* (*kFilter)(const CGenImage*, int32_t, int32_t)>
static void BM_MedianFilter5x5(benchmark::State& state)
{
    // The wrapping image wants a pointer to non-const data. The plane is shared, so a filter that
    // wrote to its input would change what the later benchmarks measure.
    auto& plane = const_cast<std::vector<uint16_t>&>(Plane16());
    CGenImage image(kWidth, kHeight, 1, 1, CGenImage::eWrapBuffer, plane.data(), -1);
    for (auto _ : state) {
        // Each pass returns a new image that is freed at the end of the pass, so its allocation
        // and release are part of the time.
        std::unique_ptr<CGenImage> out(kFilter(&image, 5, 5));
        benchmark::DoNotOptimize(out->fBuffer);
    }
    Report(state);
}
BENCHMARK(BM_MedianFilter5x5<MedianFilter>)->Name("BM_MedianFilter5x5/plain")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MedianFilter5x5<MedianFilterSSE2>)->Name("BM_MedianFilter5x5/SSE2")->Unit(benchmark::kMillisecond)->Iterations(2);

static void BM_IIR4OrderFixed(benchmark::State& state)
{
    const auto& source = Plane16();
    const std::vector<int16_t> plane(source.begin(), source.end());
    std::vector<int16_t> out(plane.size());
    tFixedSections2 coefficients;
    GetLowPass4OrderFixed(coefficients.data(), kCutoffIndex, 13);
    C2DIIRFilter4Order_Short filter(kWidth, kHeight, 13, 0);
    for (auto _ : state) {
        filter.Filter(plane.data(), out.data(), coefficients);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state);
}
BENCHMARK(BM_IIR4OrderFixed)->Unit(benchmark::kMillisecond)->Iterations(3);

template <class Filter>
static void BM_IIR4OrderFloat(benchmark::State& state)
{
    const auto& plane = PlaneFloat();
    std::vector<float> out(plane.size());
    float coefficients[16];
    GetLowPass4OrderFloat(coefficients, kCutoffIndex);
    // Built once for the plane's size, so the cost of construction stays out of the timing.
    Filter filter(kWidth, kHeight);
    for (auto _ : state) {
        filter.Filter(plane.data(), out.data(), kWidth, kHeight, coefficients, 65534.0f, -65534.0f);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state);
}
BENCHMARK(BM_IIR4OrderFloat<C2DIIRFilter4Order_Float>)->Name("BM_IIR4OrderFloat/plain")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IIR4OrderFloat<C2DIIRFilter4Order_FloatSSE2>)->Name("BM_IIR4OrderFloat/SSE2")->Unit(benchmark::kMillisecond)->Iterations(3);
