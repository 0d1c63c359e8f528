// The luminance-chroma conversion of the multi-shot merge: RgbToChroma16 then Chroma16ToRgb, in
// place, over 100 megapixels of 16-bit RGB lines on one thread, beside memcpy of the same bytes
// (goal: at most 3 times memcpy). Both sides in the thread's CPU time: the machine may be shared.
#include "BenchTable.h"
#include "UColorSpaces.h"
#include "URawColorCorrection.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace {
constexpr int32_t kWidth = 10000, kHeight = 10000;   // 100 megapixels

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_ChromaRoundTripBesideMemcpy(benchmark::State& state)
{
    std::vector<uint16_t> image(size_t(kWidth) * kHeight * 3), copy(image.size(), 1);   // pages touched
    uint32_t seed = 99;
    for (uint16_t& v : image) {
        seed = seed * 1664525u + 1013904223u;
        v = uint16_t(seed >> 17);   // below 32768: no colour difference is clamped
    }
    Matrix3x3 fixed;
    CRawColorCorrection::GetFixedMatrix(&fixed);
    CLabConverter converter;
    converter.SetProductMatrix(fixed, Matrix3x3(0.7, 0.2, 0.1, 0.25, 0.7, 0.05, 0.02, 0.1, 0.9));
    double ours = 0, theirs = 0;
    int32_t rounds = 0;
    for (auto _ : state) {
        double start = ThreadSeconds();
        for (int32_t y = 0; y < kHeight; ++y) {
            uint16_t* line = image.data() + size_t(y) * kWidth * 3;
            RgbToChroma16(converter, line, line, kWidth);
            Chroma16ToRgb(converter, line, line, kWidth);
        }
        const double round = ThreadSeconds() - start;
        start = ThreadSeconds();
        std::memcpy(copy.data(), image.data(), image.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(copy.data());
        const double copied = ThreadSeconds() - start;
        ours += round;
        theirs += copied;
        ++rounds;
        state.SetIterationTime(round);
        state.counters["memcpy_s"] = copied;
        state.counters["ratio"] = round / copied;
    }
    if (rounds > 0 && theirs > 0)
        BenchTable::Add("Chroma16 there and back (one core)", BenchTable::Format("%.3f s per 100 MP", ours / rounds),
                        BenchTable::Format("memcpy of the same bytes: %.3f s", theirs / rounds),
                        BenchTable::Format("%.2f", ours / theirs), "<= 3.0");
}
}   // namespace

BENCHMARK(BM_ChromaRoundTripBesideMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
