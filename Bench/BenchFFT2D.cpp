// The 2-D real FFT of a 1024 x 1024 plane against FFTW's real-to-complex transform, in one run.
#include "UFFT2D.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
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
}   // namespace

BENCHMARK(BM_RealFFT2D_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealFFT2D_FFTW)->Unit(benchmark::kMillisecond);
