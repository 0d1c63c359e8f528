// Lossless JPEG decode and encode of a 100-megapixel 16-bit colour mosaic on one core, beside
// LibRaw decoding the same standard stream from a DNG. Prints megapixels per second and, last,
// the ratio of our standard decode to LibRaw's.
//
// The two decoders are measured on equal terms: in alternating rounds of one benchmark, both
// reading their compressed bytes from memory (ours the stream, LibRaw the DNG in a buffer) and
// both writing their samples into the same kind of memory: freshly allocated in the round, so
// that the decoder touches every page first, or allocated once and touched before. The first
// touch of 200 MB costs more than a second on some machines, so a side that pays it while the
// other does not is not measured against it.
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
#include <malloc.h>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {
constexpr int32_t kWidth = 11600, kHeight = 8700;           // 100.9 megapixels

struct sFixture {
    std::vector<uint16_t> fMosaic;
    std::vector<uint8_t> fSelection8;           // one component, chains of even and odd samples
    std::vector<uint8_t> fPredictor1;           // two interleaved components, as DNG files hold a mosaic
    std::vector<uint8_t> fDng;                  // the same stream in a DNG
    // Megapixels per second of the rounds against LibRaw, by memory treatment: fresh, touched.
    double fOurRate[2] = {};
    double fLibRawRate[2] = {};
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
        f.fDng = MakeMiniDng(kWidth, kHeight, f.fPredictor1);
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
    Decode(state, Fixture().fPredictor1, kWidth / 2, 2, nullptr);
}
BENCHMARK(BM_LosslessDecodePredictor1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

namespace {
enum eMemory { kFresh = 0, kTouched = 1 };
const char* const kMemoryNames[] = {"fresh", "touched"};

// While it lives, large blocks come from the heap and stay there when freed, so that a block
// allocated again is the memory the last round touched. (Large blocks are otherwise mapped anew
// on every allocation, and their pages touched for the first time by whoever writes them.)
class CKeepFreedMemory {
public:
    CKeepFreedMemory()
    {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT32_MAX);
    }
    ~CKeepFreedMemory()
    {
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
    }
};

// Pages this process has touched for the first time so far: the minor faults.
int64_t FirstTouches()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One decode of ours into `out`, or into a block allocated for it when `out` is null; false
// when the samples are not the mosaic.
bool OurRound(const sFixture& f, uint16_t* out, double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<uint16_t[]> fresh(out ? nullptr : new uint16_t[f.fMosaic.size()]);   // not initialised
    uint16_t* samples = out ? out : fresh.get();
    CLosslessJpegReader reader;
    reader.SetInput(f.fPredictor1.data(), uint32_t(f.fPredictor1.size()));
    reader.SetExpectedFrame(uint16_t(kWidth / 2), kHeight, 16, 2);
    const int32_t decoded = reader.Decode(samples, 1, -1);
    benchmark::DoNotOptimize(samples);
    seconds += Seconds(start);
    return decoded == int32_t(f.fMosaic.size()) && std::equal(f.fMosaic.begin(), f.fMosaic.end(), samples);
}

// One decode of LibRaw's from the DNG in memory; it allocates its samples itself.
bool LibRawRound(const sFixture& f, double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    auto raw = std::make_unique<LibRaw>();
    uint8_t* dng = const_cast<uint8_t*>(f.fDng.data());     // LibRaw only reads it
    if (raw->open_buffer(dng, f.fDng.size()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        !raw->imgdata.rawdata.raw_image)
        return false;
    benchmark::DoNotOptimize(raw->imgdata.rawdata.raw_image);
    seconds += Seconds(start);
    return std::equal(f.fMosaic.begin(), f.fMosaic.end(), raw->imgdata.rawdata.raw_image);
}

// Both decoders in alternating order within every iteration, with the same memory treatment.
void DecodeBesideLibRaw(benchmark::State& state, eMemory memory)
{
    sFixture& f = Fixture();
    std::unique_ptr<CKeepFreedMemory> keep;
    std::vector<uint16_t> kept;
    if (memory == kTouched) {
        keep = std::make_unique<CKeepFreedMemory>();
        kept.assign(f.fMosaic.size(), 0);               // touched before the rounds
        double unused = 0;
        if (!LibRawRound(f, unused)) {                  // LibRaw's block is touched once too
            state.SkipWithError("LibRaw cannot read the DNG");
            return;
        }
    }
    double ours = 0, theirs = 0;
    int64_t ourTouches = 0, theirTouches = 0;
    bool exact = true, read = true;
    int64_t round = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const int64_t before = FirstTouches();
            if ((side + round) % 2 == 0) {
                exact = OurRound(f, memory == kTouched ? kept.data() : nullptr, ours) && exact;
                ourTouches += FirstTouches() - before;
            } else {
                read = LibRawRound(f, theirs) && read;
                theirTouches += FirstTouches() - before;
            }
        }
        ++round;
    }
    if (!read) {
        state.SkipWithError("LibRaw cannot read the DNG, or its samples differ from the mosaic");
        return;
    }
    if (!exact) {
        state.SkipWithError("decoded samples differ from the mosaic");
        return;
    }
    f.fOurRate[memory] = Rate(state, int64_t(f.fMosaic.size()), ours);
    f.fLibRawRate[memory] = Rate(state, int64_t(f.fMosaic.size()), theirs);
    state.counters["ours_MP/s"] = f.fOurRate[memory];
    state.counters["LibRaw_MP/s"] = f.fLibRawRate[memory];
    state.counters["ratio"] = f.fLibRawRate[memory] > 0 ? f.fOurRate[memory] / f.fLibRawRate[memory] : 0;
    // The pages each side touched for the first time per round: the same treatment shows as
    // about the same count (about 50,000 for fresh memory of 200 MB, few for touched memory).
    state.counters["ours_first_touches"] = double(ourTouches) / double(std::max<int64_t>(round, 1));
    state.counters["LibRaw_first_touches"] = double(theirTouches) / double(std::max<int64_t>(round, 1));
}
}   // namespace

static void BM_LosslessDecodeBesideLibRawFresh(benchmark::State& state)
{
    DecodeBesideLibRaw(state, kFresh);
}
BENCHMARK(BM_LosslessDecodeBesideLibRawFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

static void BM_LosslessDecodeBesideLibRawTouched(benchmark::State& state)
{
    DecodeBesideLibRaw(state, kTouched);
}
BENCHMARK(BM_LosslessDecodeBesideLibRawTouched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Our decode of the standard stream over LibRaw's decode of the same stream in the DNG, measured
// in alternating rounds with the same memory treatment on both sides.
static void BM_LosslessDecodeOverLibRaw(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Fixture().fLibRawRate);
    const sFixture& f = Fixture();
    for (const eMemory memory : {kFresh, kTouched}) {
        const double ratio = f.fLibRawRate[memory] > 0 ? f.fOurRate[memory] / f.fLibRawRate[memory] : 0;
        state.counters[std::string("ratio_") + kMemoryNames[memory]] = ratio;
        std::printf("Predictor 1 decode, %s memory on both sides: ours %.1f MP/s, LibRaw %.1f MP/s, ratio %.2f\n",
                    kMemoryNames[memory], f.fOurRate[memory], f.fLibRawRate[memory], ratio);
    }
}
BENCHMARK(BM_LosslessDecodeOverLibRaw)->Iterations(1);
