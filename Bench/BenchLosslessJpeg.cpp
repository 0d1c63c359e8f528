// Lossless JPEG decode and encode of a 100-megapixel 16-bit colour mosaic on one core, beside
// LibRaw decoding the same standard stream from a DNG. Prints megapixels per second and, last,
// the ratio of our standard decode to LibRaw's.
#include "MiniDng.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {
constexpr int32_t kWidth = 11600, kHeight = 8700;           // 100.9 megapixels

struct sFixture {
    std::vector<uint16_t> fMosaic;
    std::vector<uint8_t> fSelection8;           // one component, chains of even and odd samples
    std::vector<uint8_t> fPredictor1;           // two interleaved components, as DNG files hold a mosaic
    std::string fDngPath;
    double fOurStandardRate = 0;
    double fLibRawRate = 0;
    ~sFixture()
    {
        if (!fDngPath.empty())
            unlink(fDngPath.c_str());               // the scratch DNG goes with the program
    }
};

// A smooth scene behind a 2x2 colour filter with photon-like noise, at 16 bits.
std::vector<uint16_t> MakeMosaic()
{
    std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
    std::vector<float> across(kWidth), down(kHeight);
    for (int32_t x = 0; x < kWidth; ++x)
        across[size_t(x)] = 0.55f + 0.45f * std::sin(float(x) / 900.0f) * std::cos(float(x) / 131.0f);
    for (int32_t y = 0; y < kHeight; ++y)
        down[size_t(y)] = 0.6f + 0.4f * std::cos(float(y) / 700.0f);
    const float gain[4] = {0.45f, 1.0f, 1.0f, 0.6f};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const float level = 1024.0f + 50000.0f * gain[(y & 1) * 2 + (x & 1)] * across[size_t(x)] * down[size_t(y)];
            const float noise = (float(state & 0xFF) + float((state >> 8) & 0xFF) - 255.0f) * std::sqrt(level) / 64.0f;
            mosaic[size_t(y) * kWidth + x] = uint16_t(std::fmin(65535.0f, std::fmax(0.0f, level + noise)));
        }
    }
    return mosaic;
}

std::vector<uint8_t> Encode(std::vector<uint16_t>& mosaic, int32_t x, int32_t predictor, int32_t nf)
{
    CLosslessJpegWriter writer(x, kHeight, mosaic.data(), predictor, nf);
    std::vector<uint8_t> out(size_t(writer.GetWorstCaseLength()));
    const int32_t length = writer.Encode(out.data(), int32_t(out.size()));
    out.resize(length > 0 ? size_t(length) : 0);
    return out;
}

sFixture& Fixture()
{
    static sFixture fixture = [] {
        omp_set_num_threads(1);                 // LibRaw may use OpenMP; one core for both
        sFixture f;
        f.fMosaic = MakeMosaic();
        f.fSelection8 = Encode(f.fMosaic, kWidth, 8, 1);
        f.fPredictor1 = Encode(f.fMosaic, kWidth / 2, 1, 2);
        char path[] = "/tmp/zr-bench-XXXXXX.dng";
        const int fd = mkstemps(path, 4);
        const std::vector<uint8_t> dng = MakeMiniDng(kWidth, kHeight, f.fPredictor1);
        if (fd >= 0) {
            if (write(fd, dng.data(), dng.size()) == ssize_t(dng.size()))
                f.fDngPath = path;
            else
                unlink(path);
            close(fd);
        }
        return f;
    }();
    return fixture;
}

void SetRate(benchmark::State& state, int64_t samples)
{
    state.counters["MP/s"] = benchmark::Counter(double(samples) * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

double Rate(benchmark::State& state, int64_t samples, double seconds)
{
    return seconds > 0 ? double(samples) * double(state.iterations()) / 1e6 / seconds : 0;
}

void Decode(benchmark::State& state, const std::vector<uint8_t>& stream, int32_t x, int32_t nf, double* rate)
{
    std::vector<uint16_t> out(size_t(kWidth) * kHeight);
    bool exact = true;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CLosslessJpegReader reader;
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        reader.SetExpectedFrame(uint16_t(x), kHeight, 16, uint8_t(nf));
        if (reader.Decode(out.data(), 1, -1) != int32_t(out.size()))
            exact = false;
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!exact || out != Fixture().fMosaic)
        state.SkipWithError("decoded samples differ from the mosaic");
    SetRate(state, int64_t(out.size()));
    state.counters["bits/sample"] = double(stream.size()) * 8 / double(out.size());
    if (rate)
        *rate = Rate(state, int64_t(out.size()), seconds);
}
}   // namespace

static void BM_LosslessDecodeSelection8(benchmark::State& state)
{
    Decode(state, Fixture().fSelection8, kWidth, 1, nullptr);
}
BENCHMARK(BM_LosslessDecodeSelection8)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LosslessDecodePredictor1(benchmark::State& state)
{
    Decode(state, Fixture().fPredictor1, kWidth / 2, 2, &Fixture().fOurStandardRate);
}
BENCHMARK(BM_LosslessDecodePredictor1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LibRawDecodeDngPredictor1(benchmark::State& state)
{
    sFixture& f = Fixture();
    bool exact = true;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        LibRaw raw;
        if (raw.open_file(f.fDngPath.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS
            || !raw.imgdata.rawdata.raw_image) {
            state.SkipWithError("LibRaw cannot read the DNG");
            return;
        }
        benchmark::DoNotOptimize(raw.imgdata.rawdata.raw_image);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        exact = exact && std::equal(f.fMosaic.begin(), f.fMosaic.end(), raw.imgdata.rawdata.raw_image);
    }
    if (!exact)
        state.SkipWithError("LibRaw's samples differ from the mosaic");
    SetRate(state, int64_t(f.fMosaic.size()));
    f.fLibRawRate = Rate(state, int64_t(f.fMosaic.size()), seconds);
}
BENCHMARK(BM_LibRawDecodeDngPredictor1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LosslessEncodeSelection8(benchmark::State& state)
{
    sFixture& f = Fixture();
    CLosslessJpegWriter sizing(kWidth, kHeight, f.fMosaic.data(), 8, 1);
    std::vector<uint8_t> out(size_t(sizing.GetWorstCaseLength()));
    for (auto _ : state) {
        CLosslessJpegWriter writer(kWidth, kHeight, f.fMosaic.data(), 8, 1);
        benchmark::DoNotOptimize(writer.Encode(out.data(), int32_t(out.size())));
    }
    SetRate(state, int64_t(f.fMosaic.size()));
}
BENCHMARK(BM_LosslessEncodeSelection8)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LosslessEncodePredictor1(benchmark::State& state)
{
    sFixture& f = Fixture();
    CLosslessJpegWriter sizing(kWidth / 2, kHeight, f.fMosaic.data(), 1, 2);
    std::vector<uint8_t> out(size_t(sizing.GetWorstCaseLength()));
    for (auto _ : state) {
        CLosslessJpegWriter writer(kWidth / 2, kHeight, f.fMosaic.data(), 1, 2);
        benchmark::DoNotOptimize(writer.Encode(out.data(), int32_t(out.size())));
    }
    SetRate(state, int64_t(f.fMosaic.size()));
}
BENCHMARK(BM_LosslessEncodePredictor1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our decode of the standard stream over LibRaw's decode of the same stream in the DNG.
static void BM_LosslessDecodeOverLibRaw(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Fixture().fLibRawRate);
    const sFixture& f = Fixture();
    state.counters["ratio"] = f.fLibRawRate > 0 ? f.fOurStandardRate / f.fLibRawRate : 0;
    std::printf("Predictor 1 decode: ours %.1f MP/s, LibRaw %.1f MP/s, ratio %.2f\n", f.fOurStandardRate,
                f.fLibRawRate, f.fLibRawRate > 0 ? f.fOurStandardRate / f.fLibRawRate : 0.0);
}
BENCHMARK(BM_LosslessDecodeOverLibRaw)->Iterations(1);
