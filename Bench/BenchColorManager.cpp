// The colour manager's 16-bit RGB line conversion over 100 megapixels in 12,000-pixel lines on
// one core, working space to sRGB, with a transform cache of 1 and of 20 worlds (the converting
// world last), against one lcms2 transform call (its default, optimised 16-bit transform) over
// the same pixels in the same buffer. Goal: at most 1.25 times lcms2's time.
#include "UColorSyncManagerNG.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kLineWidth = 12000;
constexpr int32_t kLines = 8334;   // 100 megapixels
constexpr size_t kSamples = size_t(kLineWidth) * kLines * 3;

// A smooth image with some noise, over the whole 16-bit range, as a developed capture is.
const std::vector<uint16_t>& Image()
{
    static const std::vector<uint16_t> image = [] {
        std::vector<uint16_t> pixels(kSamples);
        uint32_t state = 12000;
        for (int32_t y = 0; y < kLines; ++y)
            for (int32_t x = 0; x < kLineWidth; ++x) {
                state = state * 1664525u + 1013904223u;
                const int noise = int(state >> 24) - 128;
                uint16_t* pixel = pixels.data() + 3 * (size_t(y) * kLineWidth + size_t(x));
                pixel[0] = uint16_t(std::clamp(x * 65535 / kLineWidth + noise, 0, 65535));
                pixel[1] = uint16_t(std::clamp(y * 65535 / kLines + noise, 0, 65535));
                pixel[2] = uint16_t(std::clamp((x + y) * 65535 / (kLineWidth + kLines) - noise, 0, 65535));
            }
        return pixels;
    }();
    return image;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ColorManagerConvertRGB16(benchmark::State& state)
{
    const int32_t cacheSize = int32_t(state.range(0));
    CColorSyncManagerNG manager({CColorSyncManagerNG::BuiltInProfileFolder()});
    manager.BuildProfileLists();
    // Other worlds first (working spaces at each intent), so the converting world is found last.
    int32_t made = 0;
    for (int32_t intent = 0; intent < 4 && made < cacheSize - 1; ++intent)
        for (int32_t working = 1; working <= 5 && made < cacheSize - 1; ++working) {
            CColorWorld world;
            world.AddProfile(CFileSpec(kWorkingProfileNames[working]), CColorManager::eProfileInput, intent, 4);
            world.AddProfile(CFileSpec("sRGB Profile.icc"), CColorManager::eProfileRGB, intent, 4);
            if (manager.GetTransform(world))
                ++made;
        }
    const CColorWorld world(CFileSpec(kWorkingProfileNames[1]), CColorManager::eProfileInput, CFileSpec("sRGB Profile.icc"),
                            CColorManager::eProfileRGB);
    if (!manager.HasMatrixPath(world)) {
        state.SkipWithError("no exact matrix path");
        return;
    }

    const std::string folder = CColorSyncManagerNG::BuiltInProfileFolder();
    cmsHPROFILE source = cmsOpenProfileFromFile((folder + "/" + kWorkingProfileNames[1]).c_str(), "r");
    cmsHPROFILE destination = cmsOpenProfileFromFile((folder + "/sRGB Profile.icc").c_str(), "r");
    cmsHTRANSFORM anchor = cmsCreateTransform(source, TYPE_RGB_16, destination, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
    cmsHTRANSFORM precise =
        cmsCreateTransform(source, TYPE_RGB_16, destination, TYPE_RGB_16, INTENT_PERCEPTUAL, cmsFLAGS_NOOPTIMIZE);

    const std::vector<uint16_t>& image = Image();
    std::vector<uint16_t> buffer(kSamples);
    double ours = 0, lcms = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), image.data(), kSamples * 2);
        auto start = std::chrono::steady_clock::now();
        for (int32_t y = 0; y < kLines; ++y)
            manager.ConvertRGB16(world, buffer.data() + size_t(y) * kLineWidth * 3, kLineWidth);
        benchmark::DoNotOptimize(buffer.data());
        ours += Seconds(start);
        std::memcpy(buffer.data(), image.data(), kSamples * 2);
        start = std::chrono::steady_clock::now();
        cmsDoTransform(anchor, buffer.data(), buffer.data(), cmsUInt32Number(size_t(kLineWidth) * kLines));
        benchmark::DoNotOptimize(buffer.data());
        lcms += Seconds(start);
    }
    // lcms2's precise path, for comparison, on the first 10 megapixels.
    std::memcpy(buffer.data(), image.data(), kSamples * 2);
    const auto start = std::chrono::steady_clock::now();
    cmsDoTransform(precise, buffer.data(), buffer.data(), 10'000'000u);
    const double preciseSeconds = Seconds(start) * double(kLineWidth) * kLines / 10e6;

    const double n = double(state.iterations());
    state.counters["worlds"] = double(manager.CachedWorldCount());
    state.counters["ours_ms"] = 1000 * ours / n;
    state.counters["lcms2_ms"] = 1000 * lcms / n;
    state.counters["ours_per_lcms2"] = ours / lcms;
    state.counters["lcms2_precise_ms"] = 1000 * preciseSeconds;
    cmsDeleteTransform(anchor);
    cmsDeleteTransform(precise);
    cmsCloseProfile(source);
    cmsCloseProfile(destination);
}

}   // namespace

BENCHMARK(BM_ColorManagerConvertRGB16)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
