// The raw colour correction's line kernel over a 100-megapixel image on one thread: the
// four-pixel single-precision path against the one-pixel double path.
#include "UColorCorrection.h"
#include "UVectorMethods.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {
constexpr int32_t kWidth = 11608, kHeight = 8708;   // 101 megapixels

const std::vector<uint16_t>& Image()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> pixels(size_t(kWidth) * kHeight * 3);
        uint32_t state = 12345;
        for (uint16_t& v : pixels) {
            state = state * 1664525u + 1013904223u;
            v = uint16_t(state >> 16);
        }
        return pixels;
    }();
    return image;
}

CColorCorrection Record(bool allowVector)
{
    CColorCorrection cc;
    cc.fToYCbCr = Matrix3x3(0.299, 0.587, 0.114, -0.169, -0.331, 0.5, 0.5, -0.419, -0.081);
    cc.fFromYCbCr = Matrix3x3(1, 0, 1.402, 1, -0.344, -0.714, 1, 1.772, 0);
    cc.fCbStart = -20, cc.fCbEnd = 84, cc.fCrStart = -32, cc.fCrEnd = 56, cc.fDivFactor = 32;
    for (int32_t cr = cc.fCrStart; cr <= cc.fCrEnd; ++cr)
        for (int32_t cb = cc.fCbStart; cb <= cc.fCbEnd; ++cb) {
            cc.fChromaGrid.push_back(cb * 1.05);
            cc.fChromaGrid.push_back(cr * 0.95);
        }
    cc.fDesatFull = 2000, cc.fDesatKnee = 400, cc.fDesatSlope = 1.0 / 800;
    cc.fDesatA = -1.0 / 2.56e6, cc.fDesatB = 1.0 / 640;
    cc.fAllowVector = allowVector;
    return cc;
}

void BM_ColorCorrectImage(benchmark::State& state)
{
    const bool fourPixels = state.range(0) != 0;
    const CColorCorrection cc = Record(fourPixels);
    const std::vector<uint16_t>& image = Image();
    std::vector<uint16_t> out(size_t(kWidth) * 3);
    for (auto _ : state) {
        for (int32_t row = 0; row < kHeight; ++row) {
            gVectorMethods->ColorCorrectLine(cc, out.data(), image.data() + size_t(row) * kWidth * 3, kWidth, false);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
    state.SetLabel(fourPixels ? "four-pixel path" : "one-pixel path");
}
}   // namespace

BENCHMARK(BM_ColorCorrectImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
