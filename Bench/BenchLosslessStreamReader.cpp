// The streaming lossless reader on a 100-megapixel 16-bit mosaic, one core each side: its
// selection-8 decode in portions of 1,048,576 samples against the reader classes' decode of the
// whole strip, and its predictor-6 decode against LibRaw's unpack of the same stream in a DNG.
// Both pairs run in alternating rounds, every side reading its compressed bytes from memory and
// writing into memory touched before (LibRaw's block too: freed blocks stay in the heap). Prints
// both ratios, time of the streaming reader over time of the other side.
#include "MiniDng.h"
#include "UDebugManager.h"
#include "ULosslessHuffEncode.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "ULosslessReader.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int32_t kWidth = 11600, kHeight = 8700;           // 100.9 megapixels
// Not a multiple of the row length: 1,048,576 samples are 90 rows of 11,600 and 4,576 samples
// more, so portions end inside a row and the reader has to resume there.
constexpr int32_t kPortion = 1 << 20;

struct sStreamFixture {
    std::vector<uint16_t> fMosaic;
    std::vector<uint8_t> fSelection8;
    std::vector<uint8_t> fPredictor6;
    std::vector<uint8_t> fDng;
};

// Global because KeepBytes, the callback that fills it, receives no context pointer. It holds
// bytes only while the fixture is being built.
std::vector<uint8_t> gProcedural;

int32_t KeepBytes(const uint8_t* data, int32_t length)
{
    gProcedural.insert(gProcedural.end(), data, data + length);
    return 0;
}

// Built on the first call, which each decoding benchmark makes before its timing loop, so the
// encoding is in no measured time. The mosaic stays as the reference that every round is compared
// with.
sStreamFixture& Fixture()
{
    static sStreamFixture fixture = [] {
        // Set here because every LibRaw round goes through this function first; LibRaw may use
        // OpenMP, and each side is to have one core.
        omp_set_num_threads(1);
        sStreamFixture f;
        // A smooth scene behind a 2x2 colour filter with noise.
        f.fMosaic.resize(size_t(kWidth) * kHeight);
        const float gain[4] = {0.45f, 1.0f, 1.0f, 0.6f};
        // A fixed seed gives the same mosaic, and so the same streams, on every run. It must not
        // be zero: the shifts and exclusive-ors below would then yield zero for ever.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // Levels lie between about 1,474 (1024 + 50000 * 0.45 * 0.10 * 0.2) and 51,024,
                // where both waves and the gain are at 1.
                const float level = 1024.0f + 50000.0f * gain[(y & 1) * 2 + (x & 1)] *
                                                  (0.55f + 0.45f * std::sin(float(x) / 900.0f)) *
                                                  (0.6f + 0.4f * std::cos(float(y) / 700.0f));
                // The low byte less 127.5 is symmetric about zero, and the square root makes the
                // noise grow with the signal as photon noise does. At level 51,024 it reaches
                // about 600 either way.
                const float noise = (float(state & 0xFF) - 127.5f) * std::sqrt(level) / 48.0f;
                f.fMosaic[size_t(y) * kWidth + x] = uint16_t(std::fmin(65535.0f, std::fmax(0.0f, level + noise)));
            }
        CLosslessJpegWriter writer(kWidth, kHeight, f.fMosaic.data(), 8, 1);
        // Sized for the worst case because the length is known only after encoding, then cut to
        // what was written. A failed encode leaves an empty stream.
        f.fSelection8.resize(size_t(writer.GetWorstCaseLength()));
        const int32_t length = writer.Encode(f.fSelection8.data(), int32_t(f.fSelection8.size()));
        f.fSelection8.resize(length > 0 ? size_t(length) : 0);
        {
            // The lock covers everything from setting the callback to taking the bytes, since
            // gProcedural is shared by the whole process. The block ends it before the DNG is
            // built.
            CLosslessHuffEncodeLock lock;
            gProcedural.clear();
            SetLosslessJpegCallbacks(nullptr, KeepBytes);
            EncodeLosslessJpeg(f.fMosaic.data(), kWidth, kHeight, 1);
            // Takes the bytes without copying them and leaves gProcedural empty.
            f.fPredictor6.swap(gProcedural);
        }
        // The DNG wraps the very stream StreamRound reads, so LibRaw and the streaming reader
        // decode the same compressed data.
        f.fDng = MakeMiniDng(kWidth, kHeight, f.fPredictor6);
        return f;
    }();
    return fixture;
}

// Reads a stream in memory.
class CMemorySource : public CLosslessReader {
public:
    // Keeps a reference only, so the vector must outlive the reader.
    explicit CMemorySource(const std::vector<uint8_t>& bytes) : fBytes(bytes) {}
    int32_t ReadData(uint8_t* buffer, int32_t count) override
    {
        // Near the end fewer bytes than asked for are copied, and once the vector is used up the
        // result is 0, which is how the caller learns that the input is over.
        const size_t n = std::min(fBytes.size() - fPosition, size_t(count));
        std::memcpy(buffer, fBytes.data() + fPosition, n);
        fPosition += n;
        return int32_t(n);
    }

private:
    const std::vector<uint8_t>& fBytes;
    size_t fPosition = 0;
};

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds its time to `seconds`, so the caller gets a total over all rounds. Setting up the reader is
// timed, the comparison with the mosaic is not.
bool StreamRound(const std::vector<uint8_t>& stream, uint16_t* out, double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    CMemorySource reader(stream);
    reader.SetExpectedFrame(kWidth, kHeight, 16, 1);
    const int64_t total = int64_t(kWidth) * kHeight;
    bool ok = true;
    // The 100,920,000 samples take 97 calls: 96 full portions and a last one of 256,704. Here 0
    // means success, and the first failure ends the loop.
    for (int64_t done = 0; done < total && ok; done += kPortion)
        ok = reader.Decode(out + done, int32_t(std::min<int64_t>(kPortion, total - done))) == 0;
    // Makes the compiler treat the samples as used, so that their stores are finished before the
    // clock is read.
    benchmark::ClobberMemory();
    seconds += Seconds(start);
    return ok && std::equal(Fixture().fMosaic.begin(), Fixture().fMosaic.end(), out);
}

// Decodes the same selection-8 stream in one call. Success is the number of samples here, not 0 as
// in the portion decode.
bool StripRound(uint16_t* out, double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    CLosslessJpegReader reader;
    reader.SetInput(Fixture().fSelection8.data(), uint32_t(Fixture().fSelection8.size()));
    reader.SetExpectedFrame(kWidth, kHeight, 16, 1);
    const int32_t decoded = reader.Decode(out, 1, -1);
    benchmark::ClobberMemory();
    seconds += Seconds(start);
    return decoded == int32_t(Fixture().fMosaic.size()) && std::equal(Fixture().fMosaic.begin(), Fixture().fMosaic.end(), out);
}

// Creating the LibRaw object, opening the DNG and unpacking are timed; comparing and destroying
// are not. On failure `seconds` stays unchanged. The comparison runs straight through the samples,
// so it needs raw rows of exactly kWidth.
bool LibRawRound(double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    auto raw = std::make_unique<LibRaw>();
    uint8_t* dng = const_cast<uint8_t*>(Fixture().fDng.data());
    if (raw->open_buffer(dng, Fixture().fDng.size()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        !raw->imgdata.rawdata.raw_image)
        return false;
    benchmark::DoNotOptimize(raw->imgdata.rawdata.raw_image);
    seconds += Seconds(start);
    return std::equal(Fixture().fMosaic.begin(), Fixture().fMosaic.end(), raw->imgdata.rawdata.raw_image);
}

// Freed large blocks stay in the heap while it lives, so that every round writes into pages
// touched before.
class CKeepFreedMemory {
public:
    CKeepFreedMemory()
    {
        // With no mappings allowed, large blocks come from the heap, and the threshold below keeps
        // the freed top of the heap from going back to the system.
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT32_MAX);
    }
    ~CKeepFreedMemory()
    {
        // These settings hold for the whole process, so glibc's defaults are put back, and the
        // trim returns what was kept.
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
    }
};

// Left by the benchmarks for the summary at the end; a value still 0 there means that its
// benchmark did not run or did not succeed.
double gSelection8Ratio = 0, gLibRawRatio = 0;
double gKeyOffRate = 0, gKeyOnRate = 0;

// Sets or removes the repair's debug key.
void SetRepairKey(bool on)
{
    std::string key = "CorrectLossLessImage";
    if (on)
        gDebugManager->SetKey(key, false, 1);
    else
        gDebugManager->RemoveKey(key, false);
}
}   // namespace

static void BM_LosslessStreamSelection8OverStrip(benchmark::State& state)
{
    sStreamFixture& f = Fixture();
    std::vector<uint16_t> out(f.fMosaic.size(), 0);
    double streamed = 0, strip = 0;
    bool exact = true;
    int64_t round = 0;
    for (auto _ : state) {
        // Round 0 streams first, round 1 decodes the strip first, and so on, so neither side
        // always follows the other. `exact` stands last so that a round still runs after an
        // earlier mismatch.
        for (int side = 0; side < 2; ++side)
            exact = ((side + round) % 2 == 0 ? StreamRound(f.fSelection8, out.data(), streamed)
                                             : StripRound(out.data(), strip)) && exact;
        ++round;
    }
    if (!exact) {
        state.SkipWithError("decoded samples differ from the mosaic");
        return;
    }
    const double megapixels = double(f.fMosaic.size()) * double(round) / 1e6;
    // A ratio of times, so lower is better: 1.5 means that streaming takes half as long again as
    // the strip decode.
    gSelection8Ratio = strip > 0 ? streamed / strip : 0;
    state.counters["stream_MP/s"] = megapixels / streamed;
    state.counters["strip_MP/s"] = megapixels / strip;
    state.counters["time_ratio"] = gSelection8Ratio;
}
BENCHMARK(BM_LosslessStreamSelection8OverStrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_LosslessStreamPredictor6OverLibRaw(benchmark::State& state)
{
    sStreamFixture& f = Fixture();
    // Must come before `out`: the buffer is then allocated under these settings and freed before
    // the destructor restores them and trims the heap.
    CKeepFreedMemory keep;
    std::vector<uint16_t> out(f.fMosaic.size(), 0);
    double unused = 0;
    if (!LibRawRound(unused)) {                  // LibRaw's block is touched once too
        state.SkipWithError("LibRaw cannot read the DNG");
        return;
    }
    double streamed = 0, libraw = 0;
    bool exact = true, read = true;
    int64_t round = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side + round) % 2 == 0)
                exact = StreamRound(f.fPredictor6, out.data(), streamed) && exact;
            else
                read = LibRawRound(libraw) && read;
        }
        ++round;
    }
    if (!exact || !read) {
        state.SkipWithError(!read ? "LibRaw's samples differ from the mosaic" : "decoded samples differ from the mosaic");
        return;
    }
    const double megapixels = double(f.fMosaic.size()) * double(round) / 1e6;
    gLibRawRatio = libraw > 0 ? streamed / libraw : 0;
    state.counters["stream_MP/s"] = megapixels / streamed;
    state.counters["LibRaw_MP/s"] = megapixels / libraw;
    state.counters["time_ratio"] = gLibRawRatio;
}
BENCHMARK(BM_LosslessStreamPredictor6OverLibRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The whole-strip selection-8 decode with the repair of damaged rows built in: the key off (the
// decoder as it always ran) against the key on over the same undamaged stream, where the repair
// only watches the margins of every row.
static void BM_LosslessSelection8RepairKey(benchmark::State& state)
{
    sStreamFixture& f = Fixture();
    std::vector<uint16_t> out(f.fMosaic.size(), 0);
    double off = 0, on = 0;
    bool exact = true;
    int64_t round = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            // The key is off first in rounds 0 and 2 and on first in round 1.
            const bool keyOn = (side + round) % 2 == 1;
            // Switched before StripRound starts its clock, so the cost of changing the key is not
            // measured.
            SetRepairKey(keyOn);
            exact = StripRound(out.data(), keyOn ? on : off) && exact;
        }
        ++round;
    }
    // The key lives in the global debug manager, so it is removed even when a round failed;
    // otherwise later decodes would run with the repair on.
    SetRepairKey(false);
    if (!exact) {
        state.SkipWithError("decoded samples differ from the mosaic");
        return;
    }
    const double megapixels = double(f.fMosaic.size()) * double(round) / 1e6;
    gKeyOffRate = megapixels / off;
    gKeyOnRate = megapixels / on;
    state.counters["key_off_MP/s"] = gKeyOffRate;
    state.counters["key_on_MP/s"] = gKeyOnRate;
}
BENCHMARK(BM_LosslessSelection8RepairKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Measures nothing itself. It has to be registered after the others, because benchmarks run in
// order of registration and it prints what they stored.
static void BM_LosslessStreamRatios(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(gSelection8Ratio);
    std::printf("Streaming reader, selection 8 in portions of %d samples over the whole-strip decode: time ratio %.2f "
                "(goal at most 1.5)\n",
                kPortion, gSelection8Ratio);
    std::printf("Streaming reader, predictor 6 over LibRaw's unpack of the DNG: time ratio %.2f (goal at most 1.0)\n",
                gLibRawRatio);
    std::printf("Whole-strip selection-8 decode with the row repair built in: %.1f MP/s with its key off, %.1f MP/s "
                "with it on over an undamaged stream\n",
                gKeyOffRate, gKeyOnRate);
}
BENCHMARK(BM_LosslessStreamRatios)->Iterations(1);
