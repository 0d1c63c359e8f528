// Streaming resamplers on a 100-megapixel 14-bit RGB image, one core: the half-size reduction
// (an exact multiple, box stage only) and a reduction that needs both stages, each against one
// summing pass over the same samples. The three run in turn in every round, so that the machine's
// state is shared alike; the figures are source nanoseconds per pixel and the two ratios.
#include "UResize.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {
constexpr uint32_t kWidth = 12000;
constexpr uint32_t kHeight = 8334;

const std::vector<uint16_t>& Image()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> p(size_t(kWidth) * kHeight * 3);
        std::mt19937 random(7);
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = uint16_t((i / 3 % kWidth + i / (size_t(kWidth) * 3)) % 12000 + random() % 4096);
        return p;
    }();
    return image;
}

// The caller's loop of the line path, into one reused output line.
uint64_t Resize(const std::vector<uint16_t>& image, uint32_t outputWidth, uint32_t outputHeight)
{
    CResize resize(kWidth, kHeight, outputWidth, outputHeight, false);
    std::vector<uint16_t> line(size_t(outputWidth) * 3);
    uint64_t check = 0;
    for (uint32_t y = 0; y < kHeight;) {
        bool consumed, produced;
        resize.ResizeLine(image.data() + size_t(y) * kWidth * 3, line.data(), consumed, produced);
        if (produced)
            check += line[line.size() / 2];
        if (consumed || resize.GetLinesOut() >= outputHeight)
            ++y;
    }
    return check + resize.GetLinesOut();
}

// The anchor: every sample read once and added up.
uint64_t Sum(const std::vector<uint16_t>& image)
{
    uint64_t total = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        const uint16_t* line = image.data() + size_t(y) * kWidth * 3;
        uint32_t lineSum = 0;   // 36,000 samples of 14 bits fit
        for (uint32_t i = 0; i < kWidth * 3; ++i)
            lineSum += line[i];
        total += lineSum;
    }
    return total;
}

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}   // namespace

static void BM_ResizeOverSummingPass(benchmark::State& state)
{
    const std::vector<uint16_t>& image = Image();
    double sum = 0, half = 0, both = 0;
    for (auto _ : state) {
        sum += Seconds([&] { return Sum(image); });
        half += Seconds([&] { return Resize(image, kWidth / 2, kHeight / 2); });
        // Box by 4 to 3000 x 2083, then the cubic to 2800 x 1944.
        both += Seconds([&] { return Resize(image, 2800, 1944); });
    }
    const double pixels = double(kWidth) * kHeight * double(state.iterations());
    const double nsSum = sum * 1e9 / pixels, nsHalf = half * 1e9 / pixels, nsBoth = both * 1e9 / pixels;
    state.counters["sum ns/px"] = nsSum;
    state.counters["half ns/px"] = nsHalf;
    state.counters["both ns/px"] = nsBoth;
    state.counters["half/sum"] = nsHalf / nsSum;
    state.counters["both/sum"] = nsBoth / nsSum;
    std::printf("100 MP RGB, one core: summing pass %.3f ns/px, half size %.3f ns/px (ratio %.2f, goal <= 2), "
                "box + cubic to 2800 x 1944 %.3f ns/px (ratio %.2f)\n",
                nsSum, nsHalf, nsHalf / nsSum, nsBoth, nsBoth / nsSum);
}
BENCHMARK(BM_ResizeOverSummingPass)->Unit(benchmark::kMillisecond)->Iterations(4);
