// The sharpness stage of a merged capture over a 100-megapixel 16-bit RGB image on one thread:
// the full mode beside OpenCV's 5 x 5 Gaussian blur over the same image as 32-bit floats (goal:
// at most twice its time); the in-place multi-shot and micro-shot passes beside OpenCV's separable
// (1, 2, 1) / 4 filter over the 16-bit image (goal: at most twice); and the estimator's transform
// of 1024 values beside FFTW's (goal: at most three times).
#include "UCameraPreferences.h"
#include "UImageShiftEstimator.h"
#include "UMultiShot.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
constexpr int32_t kWidth = 12000, kHeight = 8400;     // 100.8 megapixels

std::vector<uint16_t>& Developed()
{
    // Built once, on the first call, and then shared by reference, so the slow fill stays out of
    // the timed loops as long as a benchmark calls this before its loop starts. A benchmark that
    // changes pixels has to work on a copy.
    static std::vector<uint16_t> rgb = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight * 3);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // A checkerboard of cells 37 wide and 23 high over a vertical ramp: x = 37, y = 0
                // gives 2000 + 20000 = 22000. The largest sample is 2000 + 20000 + 19997 + 1023 =
                // 43020, so the cast to 16 bits below never wraps.
                const int32_t base = 2000 + ((x / 37 + y / 23) % 2) * 20000 + int32_t(int64_t(y) * 20000 / kHeight);
                uint16_t* p = v.data() + (size_t(y) * kWidth + x) * 3;
                for (int32_t c = 0; c < 3; ++c)
                    p[c] = uint16_t(base + int32_t((state >> (16 * c)) & 0x3FF));
            }
        return v;
    }();
    return rgb;
}

// Points the global preferences at a private default set for the life of the object and puts the
// previous pointer back at the end, so settings changed by one benchmark don't reach the next.
// Scopes must end in the reverse order of their creation.
class CPreferencesScope {
public:
    CPreferencesScope() : fSaved(gCameraPreferences)
    {
        fPrefs.SetDefaults();
        gCameraPreferences = &fPrefs;
    }
    ~CPreferencesScope() { gCameraPreferences = fSaved; }
    CCameraPreferences fPrefs;

private:
    CCameraPreferences* fSaved;
};

using tClock = std::chrono::steady_clock;

double Seconds(tClock::time_point start)
{
    return std::chrono::duration<double>(tClock::now() - start).count();
}

void BM_FullModeAgainstGaussianBlur(benchmark::State& state)
{
    // Declared first and therefore destroyed last, after the context that runs under these
    // preferences.
    CPreferencesScope prefs;
    std::vector<uint16_t>& rgb = Developed();
    CMultiShot context(2, false, false, 0, nullptr);
    // The row stride is counted in 16-bit samples, 36000 for 12000 pixels, not in bytes.
    context.SetBufferAndMode(rgb.data(), kWidth * 3, kWidth, kHeight, false);
    context.SetActiveRect({0, 0, kWidth, kHeight});
    context.SetOutputRect({0, 0, kWidth, kHeight});
    context.SetColorMatrix(nullptr, nullptr, nullptr);
    std::vector<uint16_t> out(rgb.size());
    cv::setNumThreads(1);
    cv::Mat in16(kHeight, kWidth, CV_16UC3, rgb.data()), in, blurred;
    // Converted ahead of the loop, so the blur isn't charged for the change to floats. The values
    // keep their scale.
    in16.convertTo(in, CV_32FC3);
    double ours = 0, opencv = 0;
    for (auto _ : state) {
        auto start = tClock::now();
        context.ProcessSharpness(out.data(), nullptr, true, 0, nullptr);
        benchmark::ClobberMemory();
        ours += Seconds(start);
        start = tClock::now();
        cv::GaussianBlur(in, blurred, cv::Size(5, 5), 1.5);
        benchmark::ClobberMemory();
        opencv += Seconds(start);
    }
    const double n = double(state.iterations());
    state.counters["full ms"] = 1000 * ours / n;
    state.counters["GaussianBlur ms"] = 1000 * opencv / n;
    state.counters["full/GaussianBlur"] = ours / opencv;
    std::printf("ProcessSharpness full mode (16 shots, position analysis, luminance): %.0f ms; "
                "OpenCV GaussianBlur 5x5 32FC3: %.0f ms; ratio %.2f (goal <= 2)\n",
                1000 * ours / n, 1000 * opencv / n, ours / opencv);
}
// The library's own time covers both contenders together; the separate figures are in the counters
// and the printed line.
BENCHMARK(BM_FullModeAgainstGaussianBlur)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_InPlacePassesAgainstSepFilter(benchmark::State& state)
{
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotUseColorMatrix = false;
    // A private copy, because the passes write into it; OpenCV reads the shared image, which stays
    // as generated.
    std::vector<uint16_t> image = Developed();
    CMultiShot context(2, false, false, 0, nullptr);
    // The context gets no buffer here: the passes take the pixels as an argument, and this
    // rectangle is the only place where the image size is given.
    context.SetActiveRect({0, 0, kWidth, kHeight});
    cv::setNumThreads(1);
    // The weights add up to 1, so brightness is kept. Used for rows and columns alike, they give
    // the centre pixel 0.5 x 0.5 = 0.25 and each corner 0.0625.
    const cv::Mat kernel = (cv::Mat_<float>(1, 3) << 0.25f, 0.5f, 0.25f);
    cv::Mat in(kHeight, kWidth, CV_16UC3, Developed().data()), out;
    double multi = 0, micro = 0, opencv = 0;
    for (auto _ : state) {
        auto start = tClock::now();
        context.MultiShotSharpness(image.data(), nullptr);
        benchmark::ClobberMemory();
        multi += Seconds(start);
        start = tClock::now();
        // Starts from what the multi-shot pass left in the image, as nothing restores it in
        // between.
        context.MicroShotSharpness(image.data(), nullptr);
        benchmark::ClobberMemory();
        micro += Seconds(start);
        start = tClock::now();
        cv::sepFilter2D(in, out, CV_16U, kernel, kernel);
        benchmark::ClobberMemory();
        opencv += Seconds(start);
    }
    const double n = double(state.iterations());
    state.counters["multi-shot ms"] = 1000 * multi / n;
    state.counters["micro-shot ms"] = 1000 * micro / n;
    state.counters["sepFilter2D ms"] = 1000 * opencv / n;
    std::printf("MultiShotSharpness: %.0f ms (%.2f x); MicroShotSharpness: %.0f ms (%.2f x); "
                "OpenCV sepFilter2D (1,2,1)/4 16UC3: %.0f ms (goal <= 2 x)\n",
                1000 * multi / n, multi / opencv, 1000 * micro / n, micro / opencv, 1000 * opencv / n);
}
BENCHMARK(BM_InPlacePassesAgainstSepFilter)->Unit(benchmark::kMillisecond)->Iterations(1);

// Both transforms start every time from the same input (a transform in place fed its own output
// would soon run into infinities), so each round copies it first; the copy is timed on its own and
// taken off both. Rounds of ours and FFTW's alternate, so that a busy machine weighs on both alike.
void BM_TransformAgainstFFTW(benchmark::State& state)
{
    constexpr int32_t n = 1024, rounds = 200, repeats = 100;
    std::vector<sComplex> input(n), values(n);
    fftw_complex* source = fftw_alloc_complex(n);
    fftw_complex* buffer = fftw_alloc_complex(n);
    // Planning with FFTW_MEASURE overwrites the array it is given, so the plan is made before any
    // input matters, and the input is kept in a separate array. The plan is bound to this buffer,
    // which each round must refill.
    fftw_plan plan = fftw_plan_dft_1d(n, buffer, buffer, FFTW_FORWARD, FFTW_MEASURE);
    for (int32_t i = 0; i < n; ++i) {
        input[i] = {double(i % 17), double(i % 5)};
        source[i][0] = input[i].fRe;
        source[i][1] = input[i].fIm;
    }
    double ours = 0, theirs = 0, copies = 0;
    for (auto _ : state)
        for (int32_t r = 0; r < rounds; ++r) {
            auto start = tClock::now();
            // The clock is read once per 100 transforms, so its own cost hardly shows in a
            // transform of microseconds.
            for (int32_t k = 0; k < repeats; ++k) {
                std::copy(input.begin(), input.end(), values.begin());
                FFT(values.data(), n);
                benchmark::DoNotOptimize(values.data());
            }
            ours += Seconds(start);
            start = tClock::now();
            for (int32_t k = 0; k < repeats; ++k) {
                // An fftw_complex is two doubles, hence 2 * n values for n complex numbers.
                std::copy(&source[0][0], &source[0][0] + 2 * n, &buffer[0][0]);
                fftw_execute(plan);
                benchmark::DoNotOptimize(buffer);
            }
            theirs += Seconds(start);
            start = tClock::now();
            for (int32_t k = 0; k < repeats; ++k) {
                std::copy(input.begin(), input.end(), values.begin());
                benchmark::DoNotOptimize(values.data());
                // Nothing else reads these copies, so without the barrier the compiler could drop
                // repeats and the time taken off would be too small.
                benchmark::ClobberMemory();
            }
            copies += Seconds(start);
        }
    fftw_destroy_plan(plan);
    fftw_free(buffer);
    fftw_free(source);
    // One iteration makes 200 x 100 = 20000 transforms, so a total of 0.02 s is reported as 1 us
    // each.
    const double each = double(state.iterations()) * rounds * repeats;
    // Timing noise could make the copies seem longer than the whole; the floor keeps a time from
    // going negative.
    ours = std::max(ours - copies, 0.0);
    theirs = std::max(theirs - copies, 0.0);
    state.counters["ours us"] = 1e6 * ours / each;
    state.counters["FFTW us"] = 1e6 * theirs / each;
    std::printf("FFT of 1024 values: %.2f us; FFTW: %.2f us; ratio %.2f (goal <= 3); copy of the input %.2f us\n",
                1e6 * ours / each, 1e6 * theirs / each, ours / theirs, 1e6 * copies / each);
}
BENCHMARK(BM_TransformAgainstFFTW)->Unit(benchmark::kMicrosecond)->Iterations(1);

}   // namespace
