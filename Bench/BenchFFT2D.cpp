// The 2-D real FFT of a 1024 x 1024 plane against FFTW's real-to-complex transform, in one run.
// Both transform memory allocated and touched before the timed rounds, and refilled untimed
// before each; the last benchmark runs the two in alternating rounds and prints the ratio.
#include "UFFT2D.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {
constexpr int32_t kSize = 1024;

std::vector<double> Plane()
{
    std::vector<double> data(size_t(kSize) * kSize);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = std::sin(0.001 * double(i)) + double(i % 97) / 97.0;
    return data;
}

void BM_RealFFT2D_Own(benchmark::State& state)
{
    const std::vector<double> input = Plane();
    std::vector<double> data(input.size());
    std::vector<double*> rows(kSize);
    for (int32_t r = 0; r < kSize; ++r)
        rows[r] = data.data() + size_t(r) * kSize;
    CFFTWorkspace workspace(kSize, kSize);
    for (auto _ : state) {
        state.PauseTiming();
        data = input;
        state.ResumeTiming();
        RealFFT2D(workspace, kSize, kSize, 1, rows.data());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

void BM_RealFFT2D_FFTW(benchmark::State& state)
{
    const std::vector<double> input = Plane();
    double* in = fftw_alloc_real(size_t(kSize) * kSize);
    fftw_complex* out = fftw_alloc_complex(size_t(kSize) * (kSize / 2 + 1));
    const fftw_plan plan = fftw_plan_dft_r2c_2d(kSize, kSize, in, out, FFTW_MEASURE);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(input.begin(), input.end(), in);
        state.ResumeTiming();
        fftw_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours and FFTW's in alternating order within every iteration, on the same input, each over
// its own memory that earlier rounds have touched. Prints FFTW's time over ours (above 1: we
// are faster).
void BM_RealFFT2D_OwnOverFFTW(benchmark::State& state)
{
    const std::vector<double> input = Plane();
    std::vector<double> data(input.size());
    std::vector<double*> rows(kSize);
    for (int32_t r = 0; r < kSize; ++r)
        rows[r] = data.data() + size_t(r) * kSize;
    CFFTWorkspace workspace(kSize, kSize);
    double* in = fftw_alloc_real(size_t(kSize) * kSize);
    fftw_complex* out = fftw_alloc_complex(size_t(kSize) * (kSize / 2 + 1));
    const fftw_plan plan = fftw_plan_dft_r2c_2d(kSize, kSize, in, out, FFTW_MEASURE);
    double ours = 0, theirs = 0;
    // One untimed round of both first, so that neither side's memory is touched for the first
    // time in a timed one.
    for (int64_t round = -1; round < 0 || state.KeepRunning(); ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn + round) % 2 == 0) {
                data = input;
                const auto start = std::chrono::steady_clock::now();
                RealFFT2D(workspace, kSize, kSize, 1, rows.data());
                benchmark::DoNotOptimize(data.data());
                if (round >= 0)
                    ours += Seconds(start);
            } else {
                std::copy(input.begin(), input.end(), in);
                const auto start = std::chrono::steady_clock::now();
                fftw_execute(plan);
                benchmark::DoNotOptimize(out);
                if (round >= 0)
                    theirs += Seconds(start);
            }
        }
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    const double ratio = ours > 0 ? theirs / ours : 0;
    state.counters["own_ms"] = state.iterations() > 0 ? ours * 1e3 / double(state.iterations()) : 0;
    state.counters["fftw_ms"] = state.iterations() > 0 ? theirs * 1e3 / double(state.iterations()) : 0;
    state.counters["x_fftw"] = ratio;
    std::printf("Real 2-D FFT %d x %d, alternating rounds: ours %.2f ms, FFTW %.2f ms, FFTW over ours %.2f\n", kSize,
                kSize, ours * 1e3 / double(std::max<int64_t>(state.iterations(), 1)),
                theirs * 1e3 / double(std::max<int64_t>(state.iterations(), 1)), ratio);
}
}   // namespace

BENCHMARK(BM_RealFFT2D_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealFFT2D_FFTW)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealFFT2D_OwnOverFFTW)->Unit(benchmark::kMillisecond)->Iterations(100);
