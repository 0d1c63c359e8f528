// The streamed correction of a tethered 100-megapixel shot of 4192-word rows, fed in chunks of
// 1,048,576 words on one thread, against memcpy of the same bytes and against the tethered
// link's rate of 50 million samples a second.
#include "UCalibrationBlockWriter.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {
constexpr int32_t kRowWords = 4192, kWidth = 4096, kHeight = 24420;      // 100.0 megapixels
constexpr int32_t kTop = 8, kLeft = 8, kDarkRows = 4, kDarkStart = 2;
constexpr int32_t kRawRows = kTop + kHeight + 16;
constexpr size_t kChunk = 1048576;
constexpr double kLinkSamplesPerSecond = 50e6;

struct sShot {
    std::vector<uint8_t> fBlock;
    std::vector<uint16_t> fRaw;
};

const sShot& Shot()
{
    static const sShot shot = [] {
        sShot s;
        sCalibrationBlock b;
        b.fVersion = 10;
        b.fWidth = kWidth;
        b.fHeight = kHeight;
        b.fFrameRight = kRowWords;
        b.fFrameBottom = kRawRows;
        b.fImageLeft = kLeft;
        b.fImageTop = kTop;
        b.fDarkRowsStart = kDarkStart;
        b.fFixedPointShift = 14;
        b.fChannelGainShift = 15;
        b.fChannelGain[0] = b.fChannelGain[1] = b.fChannelGain[2] = 32768;
        b.fDarkRows.assign(size_t(kWidth) * kDarkRows, 4);
        b.fPixelDark.assign(size_t(kWidth) * kHeight, 3);
        b.fPixelGain.assign(size_t(kWidth) * kHeight, 33000);
        b.fColumnOffsets.assign(kWidth, 1);
        b.fDiffusionLayout = eDiffusionLayout::kOld;
        b.fDiffusionPerRow = 15;
        b.fDiffusion.assign(size_t(kHeight) * 15, -200);
        b.fDefectPixels.assign(kHeight, {});
        for (int32_t y = 8; y < kHeight - 8; y += 50)
            b.fDefectPixels[size_t(y)] = {uint32_t(100 + y % 3000) | 0x011Au << 16};
        b.fDefectColumns = {{300, 4, 0, 0}};
        s.fBlock = WriteCalibrationBlock(b);
        s.fRaw.resize(size_t(kRawRows) * kRowWords);
        uint64_t state = 0x2545F4914F6CDD1Dull;
        for (size_t i = 0; i < s.fRaw.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const size_t x = i % kRowWords, y = i / kRowWords;
            const bool image = y >= size_t(kTop) && x >= size_t(kLeft) && x < size_t(kLeft + kWidth);
            s.fRaw[i] = uint16_t(256 + (state & 7) + (image ? 300 + (x / 64 % 20) * 100 + ((x ^ y) & 1) * 700 : 0));
        }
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
    const sShot& shot = Shot();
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
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Feed(correction, shot.fRaw, buffer);
        benchmark::DoNotOptimize(buffer.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double samplesPerSecond = double(shot.fRaw.size()) * double(state.iterations()) / seconds;
    state.counters["samples_per_s"] = samplesPerSecond;
    state.counters["x_link_rate"] = samplesPerSecond / kLinkSamplesPerSecond;
    state.counters["x_memcpy_time"] = (seconds / double(state.iterations())) / copySeconds;
}
BENCHMARK(BM_StreamedShotFeed)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace
