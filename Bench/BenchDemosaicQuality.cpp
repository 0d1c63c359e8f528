// The correlation demosaic's pictures of the shared test scenes against their truth, beside
// LibRaw's demosaics of the same mosaics through `dcraw_emu` on minimal DNG files
// (`-q N -o 0 -4 -S 65535 -r 1 1 1 1` for bilinear, VNG, PPG, AHD, DCB, DHT and AAHD): CPSNR over
// the interior, 32 pixels from the scene's edges, per scene and as the mean. A comparison, not a speed figure; the
// tests (DemosaicCorrelatQuality) hold the goals, with false colour and zipper beside CPSNR.
#include "DcrawEmuDemosaic.h"
#include "DemosaicScenes.h"
#include "UDemosaicCorrelat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {
constexpr int32_t kQualityMargin = 16;

// CPSNR of a picture whose (0, 0) is the scene's (top, top), over the scene's interior: 16 pixels
// inside our picture, which itself lies 16 pixels inside the mosaic.
double Cpsnr(const tScene& scene, int32_t size, const uint16_t* rgb, int32_t width, int32_t top)
{
    double squares = 0;
    int64_t count = 0;
    for (int32_t r = 2 * kQualityMargin; r < size - 2 * kQualityMargin; ++r)
        for (int32_t c = 2 * kQualityMargin; c < size - 2 * kQualityMargin; ++c) {
            const sRgb t = scene(r, c);
            const int32_t truth[3] = {t.fRed, t.fGreen, t.fBlue};
            const uint16_t* p = rgb + (size_t(r - top) * width + (c - top)) * 3;
            for (int32_t k = 0; k < 3; ++k) {
                const double e = double(p[k]) - std::clamp(truth[k], 1, 65535);
                squares += e * e;
            }
            ++count;
        }
    return squares > 0 ? 10 * std::log10(65535.0 * 65535.0 * 3 * double(count) / squares) : 200.0;
}

void BM_DemosaicQuality(benchmark::State& state)
{
    struct sMethod {
        const char* fName;
        int32_t fQuality;   // dcraw_emu's, or -1 - the moire level for ours
    };
    const sMethod methods[] = {{"ours 0", -1}, {"ours 3", -4}, {"bilinear", 0}, {"VNG", 1}, {"PPG", 2},
                               {"AHD", 3},     {"DCB", 4},     {"DHT", 11},     {"AAHD", 12}};
    constexpr int32_t kMethods = int32_t(std::size(methods));
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::pair<int32_t, tScene>>> scenes;
        for (const auto& [name, scene] : DemosaicScenes())
            scenes.push_back({name, {kSceneSize, scene}});
        for (const auto& more : {MoreDemosaicScenes(256), FineDemosaicScenes(256)})
            for (const auto& [name, scene] : more)
                scenes.push_back({name, {256, scene}});
        std::vector<double> sums(kMethods, 0);
        std::printf("%-16s", "CPSNR (dB)");
        for (const sMethod& method : methods)
            std::printf(" %8s", method.fName);
        std::printf("\n");
        for (const auto& [name, sized] : scenes) {
            const int32_t size = sized.first;
            const tScene& scene = sized.second;
            const std::vector<uint16_t> mosaic = Mosaic(scene, size, size);
            std::printf("%-16s", name.c_str());
            for (int32_t k = 0; k < kMethods; ++k) {
                double figure = 0;
                if (methods[k].fQuality < 0) {
                    const int32_t m = size - 2 * kQualityMargin;
                    std::vector<uint16_t> copy = mosaic, rgb(size_t(m) * m * 3);
                    const double gains[3] = {1, 1, 1};
                    CDemosaicCorrelat demosaic(size, size, copy.data(), CXRect(0, 0, m, m), kQualityMargin, 1.0, 0,
                                               kQualityMargin, 0, -1 - methods[k].fQuality, gains, rgb.data(), 0,
                                               65535, nullptr, false, nullptr);
                    if (demosaic.Run())
                        figure = Cpsnr(scene, size, rgb.data(), m, kQualityMargin);
                } else {
                    const std::vector<uint16_t> rgb = DcrawEmuDemosaic(mosaic, size, methods[k].fQuality);
                    if (!rgb.empty())
                        figure = Cpsnr(scene, size, rgb.data(), size, 0);
                }
                sums[k] += figure;
                std::printf(" %8.2f", figure);
            }
            std::printf("\n");
        }
        std::printf("%-16s", "mean");
        for (int32_t k = 0; k < kMethods; ++k)
            std::printf(" %8.2f", sums[k] / double(scenes.size()));
        std::printf("\n");
    }
}
BENCHMARK(BM_DemosaicQuality)->Name("DemosaicQuality/Scenes")->Iterations(1)->Unit(benchmark::kSecond);
}   // namespace
