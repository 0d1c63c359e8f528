// The per-sample calibration of a 100-megapixel frame (10,000 rows of 10,000 samples) with every
// correction step active, one core: the dual-readout kernel on its combined path and the
// single-readout kernel, each against a memcpy of the frame; and the rebuilding of defective
// columns in microseconds per column and row pair. The passes run in turn in every round so that
// the machine's state is shared alike.
#include "UColumnInterpolation.h"
#include "UReadoutCalibration.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 10000;
constexpr int32_t kRows = 10000;
constexpr size_t kSamples = size_t(kWidth) * kRows;

// Data shared by the three passes. fIn, fOut, fPattern and fGain have an entry per sample, about
// 600 MB together; fOffsets has one per column and is reused for every row. fMask is sized at 32
// columns per word, 313 words here, and is left at zero.
struct sFrame {
    std::vector<uint16_t> fIn, fOut, fTable0, fTable1;
    std::vector<int8_t> fPattern;
    std::vector<uint8_t> fGain;
    std::vector<int16_t> fOffsets;
    std::vector<uint32_t> fMask;
    uint16_t fHdr[100] = {};

    // Constructing the vectors writes zeros to fOut, so its pages are already touched when the
    // first timed pass stores into it.
    sFrame() : fIn(kSamples), fOut(kSamples), fTable0(65536), fTable1(65536), fPattern(kSamples), fGain(kSamples),
               fOffsets(kWidth), fMask((kWidth + 31) / 32)
    {
        std::mt19937 random(11);
        for (size_t i = 0; i < kSamples; ++i) {
            fIn[i] = uint16_t(2000 + random() % 30000);
            // The cast comes before the subtraction because the generator's result is unsigned: a
            // remainder of 5 becomes -25 without wrapping. The range is -30 to 30.
            fPattern[i] = int8_t(int32_t(random() % 61) - 30);
            fGain[i] = uint8_t(random() % 64);
        }
        for (auto& offset : fOffsets)
            offset = int16_t(int32_t(random() % 41) - 20);
        for (uint32_t v = 0; v < 65536; ++v) {
            // Two slightly different rising curves, capped at 65535: 32000 maps to 32500 here and
            // to 32640 in fTable1. The cap is reached from 64527 and from 64250.
            fTable0[v] = uint16_t(std::min<uint32_t>(v + v / 64, 65535));
            fTable1[v] = uint16_t(std::min<uint32_t>(v + v / 50, 65535));
        }
        fHdr[41] = fHdr[42] = fHdr[43] = 1000;
        fHdr[80] = 10;
        fHdr[81] = 32768;
        fHdr[82] = 1024;
        fHdr[83] = fHdr[84] = 1;
        fHdr[85] = fHdr[86] = 7;
    }
};

sFrame& Frame()
{
    static sFrame frame;
    return frame;
}

// The result of the work is not looked at here, so each pass must itself keep its output from
// being optimised away.
template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Blacks and second blacks come in pairs, and both tables are passed. Pattern and gain advance
// with the row, while offsets and mask start at the same place each time.
void Dual(sFrame& f)
{
    const uint16_t blacks[2] = {1000, 1010};
    const int32_t secondBlacks[2] = {20, 25};
    for (int32_t y = 0; y < kRows; ++y) {
        const size_t start = size_t(y) * kWidth;
        CalibrateDualReadoutRow(y, f.fOut.data() + start, f.fIn.data() + start, kWidth, blacks, 0x1FE, 3000,
                                secondBlacks, f.fOffsets.data(), f.fMask.data(), f.fPattern.data() + start,
                                f.fGain.data() + start, f.fTable0.data(), f.fTable1.data(), f.fHdr);
    }
    benchmark::DoNotOptimize(f.fOut.data());
}

// Takes the first value of each pair in Dual and only fTable0; the other inputs are the same, so
// the two figures can be compared.
void Single(sFrame& f)
{
    for (int32_t y = 0; y < kRows; ++y) {
        const size_t start = size_t(y) * kWidth;
        CalibrateSingleReadoutRow(y, f.fOut.data() + start, f.fIn.data() + start, kWidth, 1000, 0x1FE, 3000, 20,
                                  f.fOffsets.data(), f.fMask.data(), f.fPattern.data() + start,
                                  f.fGain.data() + start, f.fTable0.data(), f.fHdr);
    }
    benchmark::DoNotOptimize(f.fOut.data());
}

void Copy(sFrame& f)
{
    std::memcpy(f.fOut.data(), f.fIn.data(), kSamples * sizeof(uint16_t));
    benchmark::DoNotOptimize(f.fOut.data());
}
}   // namespace

static void BM_ReadoutCalibrationOverMemcpy(benchmark::State& state)
{
    sFrame& frame = Frame();
    // Each pass is summed on its own clock, since the library's time covers all three together.
    double copy = 0, dual = 0, single = 0;
    for (auto _ : state) {
        copy += Seconds([&] { Copy(frame); });
        dual += Seconds([&] { Dual(frame); });
        single += Seconds([&] { Single(frame); });
    }
    // Three iterations make 300 million samples, so a total of 0.03 s would be 0.1 ns per sample.
    const double samples = double(kSamples) * double(state.iterations());
    const double nsCopy = copy * 1e9 / samples, nsDual = dual * 1e9 / samples, nsSingle = single * 1e9 / samples;
    state.counters["memcpy ns/sample"] = nsCopy;
    state.counters["dual ns/sample"] = nsDual;
    state.counters["single ns/sample"] = nsSingle;
    std::printf("100 MP, every step, one core: memcpy %.3f ns/sample, dual readout (combined) %.3f ns/sample "
                "(%.1f x memcpy), single readout %.3f ns/sample (%.1f x memcpy)\n",
                nsCopy, nsDual, nsDual / nsCopy, nsSingle, nsSingle / nsCopy);
}
BENCHMARK(BM_ReadoutCalibrationOverMemcpy)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_CorrectColumn(benchmark::State& state)
{
    // A smooth ramp with noise, 20 defective columns over 3000 rows.
    constexpr int32_t kFrameWidth = 4000, kFrameRows = 3000, kColumns = 20;
    // The extra 500 on odd columns makes neighbours differ as two colours would, while columns two
    // apart follow one ramp. Values stay between 3000 and 9197.
    static const std::vector<uint16_t> original = [] {
        std::vector<uint16_t> p(size_t(kFrameWidth) * kFrameRows);
        std::mt19937 random(13);
        for (int32_t y = 0; y < kFrameRows; ++y)
            for (int32_t x = 0; x < kFrameWidth; ++x)
                p[size_t(y) * kFrameWidth + x] = uint16_t(3000 + x + y / 2 + (x & 1) * 500 + random() % 200);
        return p;
    }();
    std::vector<uint16_t> frame;
    double seconds = 0;
    int64_t pairs = 0;
    RefreshColumnCorrectionSwitch();
    for (auto _ : state) {
        state.PauseTiming();
        // The correction gets a writable frame, so every iteration starts from the same unrepaired
        // copy. The copying is kept out of both clocks.
        frame = original;
        state.ResumeTiming();
        seconds += Seconds([&] {
            // Even rows 8 to 2988 give 1491 row pairs, with 8 rows free above the first and 10
            // below the last.
            for (int32_t y = 8; y < kFrameRows - 10; y += 2)
                for (int32_t k = 0; k < kColumns; ++k) {
                    // Columns run from 100 to 3711, far from both edges and at least 189 apart.
                    // The last term alternates even and odd columns.
                    const int32_t x = 100 + k * 190 + (k & 1);
                    CorrectColumn(0, y, frame.data() + size_t(y) * kFrameWidth, kFrameWidth, x, 0, 0);
                    ++pairs;
                }
        });
        benchmark::DoNotOptimize(frame.data());
    }
    const double us = seconds * 1e6 / double(pairs);
    state.counters["us/pair"] = us;
    std::printf("CorrectColumn: %.3f us per column and row pair (%lld pairs)\n", us, static_cast<long long>(pairs));
}
BENCHMARK(BM_CorrectColumn)->Unit(benchmark::kMillisecond)->Iterations(3);
