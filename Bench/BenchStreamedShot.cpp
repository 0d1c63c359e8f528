// The streamed correction of a generated tethered 100-megapixel shot of 4192-word rows, fed in
// chunks of 1,048,576 words on one thread, against memcpy of the same bytes and against the
// tethered link's rate of 50 million samples a second.
#include "UShotGenerator.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace {
constexpr int32_t kWidth = 4096, kHeight = 24420;      // 100.0 megapixels
constexpr size_t kChunk = 1048576;
constexpr double kLinkSamplesPerSecond = 50e6;

// The generated shot: 4192-word rows, listed defects, saturated samples and a bright column, a
// calibration with knots, so that every step of the correction runs.
const sTetheredShot& Shot()
{
    static const sTetheredShot shot = [] {
        sShotParameters p;
        p.fWidth = kWidth;
        p.fHeight = kHeight;
        p.fDarkRows = 20;
        p.fTop = 24;
        p.fSaturated = p.fDefects = p.fLinearisation = true;
        p.fBrightColumns = 1;
        sTetheredShot s = MakeTetheredShot(p);
        s.fCalibration = sCalibrationBlock();       // the block's bytes are all the run needs
        return s;
    }();
    return shot;
}

void Feed(CStreamedShotCorrection& correction, const std::vector<uint16_t>& raw, std::vector<uint16_t>& buffer)
{
    correction.Reset();
    for (size_t at = 0; at < raw.size(); at += kChunk) {
        const size_t size = std::min(kChunk, raw.size() - at);
        correction.Feed(raw.data() + at, int32_t(size), buffer.data(), buffer.size(), ~0u);
    }
}

void BM_StreamedShotFeed(benchmark::State& state)
{
    const sTetheredShot& shot = Shot();
    std::vector<uint8_t> block = shot.fBlock;
    CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
    stream.SetByteOrder(false);
    CStreamedShotCorrection correction;
    if (!correction.LoadCalibration(stream, false)) {
        state.SkipWithError("calibration not usable");
        return;
    }
    std::vector<uint16_t> buffer(shot.fRaw.size());
    // memcpy of the same bytes in the same chunks, the floor of any pass over the stream.
    const auto copyStart = std::chrono::steady_clock::now();
    for (size_t at = 0; at < shot.fRaw.size(); at += kChunk)
        std::memcpy(buffer.data() + at, shot.fRaw.data() + at, std::min(kChunk, shot.fRaw.size() - at) * 2);
    benchmark::ClobberMemory();
    const double copySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - copyStart).count();
    // Wall time, and the thread's processor time, which a shared machine disturbs less.
    auto threadSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    double seconds = 0, processor = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double startProcessor = threadSeconds();
        Feed(correction, shot.fRaw, buffer);
        benchmark::DoNotOptimize(buffer.data());
        processor += threadSeconds() - startProcessor;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double samplesPerSecond = double(shot.fRaw.size()) * double(state.iterations()) / seconds;
    state.counters["samples_per_s"] = samplesPerSecond;
    state.counters["samples_per_cpu_s"] = double(shot.fRaw.size()) * double(state.iterations()) / processor;
    state.counters["x_link_rate"] = samplesPerSecond / kLinkSamplesPerSecond;
    state.counters["x_memcpy_time"] = (seconds / double(state.iterations())) / copySeconds;
}
BENCHMARK(BM_StreamedShotFeed)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace
