// The per-row correction sequence of a capture on one core: fetch with saturation marks, the
// outlier clip two rows behind, the nine-row low-signal filter six rows behind, the defect-column
// repair and the markers eight rows behind, on a 9216 x 7170 frame. Beside it, memcpy of the
// same frame. Prints megapixels per second; the lossless decoder's rate on one core comes from
// its own benchmark.
#include "URawDefectKernels.h"
#include "URawRowKernels.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 9216, kHeight = 7170;
constexpr int32_t kRingRows = 16, kMaskRows = 32;
constexpr uint16_t kNoiseLevel = 10;
constexpr int16_t kTolerance = 200;

// A Bayer scene with a dark quarter (where the low-signal filter works), noise, a few hot
// pixels and saturated highlights.
const std::vector<uint16_t>& Source()
{
    static const std::vector<uint16_t> frame = [] {
        std::vector<uint16_t> f(size_t(kWidth) * kHeight);
        uint64_t state = 0x2545F4914F6CDD1Dull;
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const bool dark = x < kWidth / 2 && y < kHeight / 2;
                const double level = dark ? 120 + 40 * ((x ^ y) & 1)
                                          : 800 + 30000 * (0.5 + 0.5 * std::sin(x / 700.0) * std::cos(y / 500.0));
                double v = level + double(int64_t(state & 0x3F) - 32) * (dark ? 0.5 : 2.0);
                if ((state >> 20) % 100000 == 0)
                    v = 60000;                  // hot pixel
                if (v > 30000)
                    v = 65535;                  // clipped highlight
                f[size_t(y) * kWidth + x] = uint16_t(std::fmin(65535.0, std::fmax(0.0, v)));
            }
        }
        return f;
    }();
    return frame;
}

// Small-offset columns over the whole frame, as a back's defect list names them.
std::vector<uint16_t> DefectEntries()
{
    std::vector<uint16_t> entries;
    for (uint16_t column : {17, 1203, 2048, 4099, 6001, 9000})
        entries.insert(entries.end(), {column, 4, 0, 0});
    return entries;
}

// The argument selects the stages after the fetch: 1 the outlier clip, 2 the low-signal filter,
// 4 the defect columns and markers; 7 is the whole sequence.
void BM_RawRowSequence(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Source();
    std::vector<uint16_t> output(source.size());
    std::vector<uint16_t> ring(size_t(kRingRows) * kWidth);
    std::vector<uint32_t> masks(size_t(kMaskRows) * ((kWidth + 31) / 32));
    const std::vector<uint16_t> entries = DefectEntries();
    const int32_t entryCount = int32_t(entries.size() / 4);
    auto ringRow = [&ring](int32_t y) { return ring.data() + size_t(y % kRingRows) * kWidth; };
    auto maskRow = [&masks](int32_t y) { return masks.data() + size_t(y % kMaskRows) * ((kWidth + 31) / 32); };
    auto outRow = [&output](int32_t y) { return output.data() + size_t(y) * kWidth; };

    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y) {
            CopyRowMarkSaturated(ringRow(y), source.data() + size_t(y) * kWidth, maskRow(y), kWidth, 0);
            if (y >= 4 && (state.range(0) & 1))
                ClipOutliersBetweenRows(ringRow(y - 2), ringRow(y - 2), ringRow(y - 4), ringRow(y), maskRow(y - 2),
                                        kWidth);
            if (y >= 10 && (state.range(0) & 2)) {
                const uint16_t* rows[9];
                for (int32_t r = 0; r < 9; ++r)
                    rows[r] = ringRow(y - 10 + r);
                FilterLowSignalRows(outRow(y - 6), rows, kWidth, kNoiseLevel);
            }
            if (y >= 12 && (state.range(0) & 4)) {
                const int32_t row = y - 8;
                RepairDefectColumns(outRow(row), outRow(row - 2), outRow(row + 2), entries.data(), entryCount,
                                    kTolerance, kWidth, row, true);
                MarkSaturatedPixels(outRow(row), maskRow(row), kWidth);
            }
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawRowSequence)->ArgName("stages")->Arg(7)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRowMemcpy(benchmark::State& state)
{
    const std::vector<uint16_t>& source = Source();
    std::vector<uint16_t> output(source.size());
    for (auto _ : state) {
        std::memcpy(output.data(), source.data(), source.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.counters["MP/s"] = benchmark::Counter(double(kWidth) * kHeight / 1e6 * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawRowMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
