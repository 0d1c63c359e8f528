// The software readout correction of a tethered four-output shot: a 9,216 x 7,170 readout frame
// (the four outputs interleaved, with reference columns and overscan rows) into the 9,044 x
// 6,732 image on one thread, with pixel gain, coefficient and dark tables, beside a memcpy of the
// frame (goal: at most 4 times the copy). The object keeps its working frame between frames, so
// the first frame (which faults its pages in) is timed apart; then the rounds alternate and the
// ratio is printed.
#include "UDalsaCorrection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's processor time, which a busy machine moves less than the wall clock.
double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

void ReadoutCorrectionAgainstMemcpy(benchmark::State& state, bool linearised)
{
    constexpr int32_t kWidth = 9216, kHeight = 7170, kImageWidth = 9044, kImageHeight = 6732;
    CDalsaCorrection correction;
    correction.fReadoutWidth = kImageWidth;
    correction.fReadoutHeight = 6796;
    correction.fSplitColumn = kImageWidth / 2;
    correction.fSplitRow = 3398;
    correction.fWidth = kImageWidth;
    correction.fHeight = kImageHeight;
    correction.fRefLeft = 2;
    correction.fRefLeftEnd = 30;
    correction.fRefRightStart = 9012;
    correction.fRefRight = 9042;
    correction.fRefTop = 2;
    correction.fRefBottom = 6794;
    const int16_t coefficients[16] = {30, 3, 200, -2, -20, -2, 90, 1, 45, 1, -150, 3, 10, 0, 0, 0};
    std::copy(coefficients, coefficients + 16, correction.fChannelCoef);
    if (linearised) {
        // A segment table close to the identity, 32 steps per segment.
        correction.fLinearisation.resize(CDalsaCorrection::kLinearisationValues);
        for (int32_t e = 0; e < 256; ++e) {
            correction.fLinearisation[size_t(2 * e)] = int16_t(32 + (e & 3));
            correction.fLinearisation[size_t(2 * e + 1)] = int16_t((e >> 2) * 1024);
        }
        correction.fLinearisationShift = 4;
    }
    const size_t pixels = size_t(kImageWidth) * kImageHeight, samples = size_t(kWidth) * kHeight;
    correction.fGainTable.assign(pixels, 33000);
    correction.fCoefficientTable.assign(pixels, 12);
    correction.fDarkFrame.assign(pixels, 3);
    std::vector<uint16_t> input(samples), copy(samples);
    uint32_t seed = 1;
    for (uint16_t& s : input) {
        seed = seed * 1664525u + 1013904223u;
        s = uint16_t(1000 + (seed >> 20));
    }
    std::vector<int16_t> output(pixels);
    double mean[4], intercept[4], slope[4];
    double fpga = 0, memcopy = 0, fpgaCpu = 0, memcopyCpu = 0;
    int32_t rounds = 0;
    const auto firstStart = std::chrono::steady_clock::now();
    if (!correction.FpgaCorrect(output.data(), kWidth, kHeight, input.data(), mean, intercept, 0.01, slope, nullptr)) {
        state.SkipWithError("the correction refused the frame");
        return;
    }
    const double first = SecondsSince(firstStart);
    // A fingerprint of the image, so that a change to the kernels can show it keeps every sample.
    uint64_t fingerprint = 14695981039346656037ull;
    for (const int16_t v : output)
        fingerprint = (fingerprint ^ uint16_t(v)) * 1099511628211ull;
    for (auto _ : state) {
        for (int32_t round = 0; round < 3; ++round, ++rounds) {
            auto start = std::chrono::steady_clock::now();
            double cpu = ThreadSeconds();
            if (!correction.FpgaCorrect(output.data(), kWidth, kHeight, input.data(), mean, intercept, 0.01, slope,
                                        nullptr)) {
                state.SkipWithError("the correction refused the frame");
                return;
            }
            benchmark::DoNotOptimize(output.data());
            fpga += SecondsSince(start);
            fpgaCpu += ThreadSeconds() - cpu;
            start = std::chrono::steady_clock::now();
            cpu = ThreadSeconds();
            std::memcpy(copy.data(), input.data(), samples * 2);
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            memcopy += SecondsSince(start);
            memcopyCpu += ThreadSeconds() - cpu;
        }
    }
    state.counters["correction_s"] = fpga / rounds;
    state.counters["memcpy_s"] = memcopy / rounds;
    state.counters["correction/memcpy"] = fpga / memcopy;
    state.counters["first_frame_s"] = first;
    state.counters["correction_cpu_s"] = fpgaCpu / rounds;
    state.counters["correction/memcpy_cpu"] = fpgaCpu / memcopyCpu;
    std::printf("readout correction of a %d x %d frame%s, one thread: %.4f s (first frame %.4f s), memcpy %.4f s, "
                "ratio %.2f (goal <= 4); processor time %.4f s against %.4f s, ratio %.2f; image fingerprint %016llx\n",
                kWidth, kHeight, linearised ? " with linearisation" : "", fpga / rounds, first, memcopy / rounds,
                fpga / memcopy, fpgaCpu / rounds, memcopyCpu / rounds, fpgaCpu / memcopyCpu, static_cast<unsigned long long>(fingerprint));
}

} // namespace

static void BM_ReadoutCorrection(benchmark::State& state)
{
    ReadoutCorrectionAgainstMemcpy(state, false);
}
BENCHMARK(BM_ReadoutCorrection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

static void BM_ReadoutCorrectionLinearised(benchmark::State& state)
{
    ReadoutCorrectionAgainstMemcpy(state, true);
}
BENCHMARK(BM_ReadoutCorrectionLinearised)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
