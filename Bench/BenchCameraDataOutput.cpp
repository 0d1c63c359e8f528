// The preview of a converted capture: CCameraData::WritePreview (the 16-bit preview of directory
// 0 and the preview directory, and the thumbnail) over a 100-megapixel corrected mosaic, against
// memcpy of the same mosaic into memory touched before. The two run in alternating rounds; the
// medians are printed with the ratio of the preview to the copy (goal: at most 4).
#include "UCameraData.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {
constexpr int32_t kWidth = 12000, kHeight = 8400;   // 100.8 megapixels
constexpr int32_t kRounds = 7;

const std::vector<uint16_t>& Mosaic()
{
    static const std::vector<uint16_t> mosaic = [] {
        std::vector<uint16_t> m(size_t(kWidth) * kHeight);
        std::mt19937 random(5);
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = uint16_t(800 + (i % kWidth) / 2 + random() % 1024);
        return m;
    }();
    return mosaic;
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One preview and thumbnail into a fresh target header, as the import writes them.
double Preview(int32_t& previewWidth)
{
    CRawTiffHeader target;
    CRawImageFileData::SetRawSize(&target, kWidth, kHeight);
    CRawImageFileData::SetRawCrop(&target, CXRect(0, 0, kWidth, kHeight));
    CRawImageFileData::SetWhiteLevel(&target, 16383);
    CCameraData data(nullptr, nullptr, false, &target);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = data.SetPreviewDimensions() && data.WritePreview(Mosaic().data(), true);
    const double seconds = Seconds(std::chrono::steady_clock::now() - t0);
    if (!ok)
        std::printf("WritePreview failed\n");
    target.GetIntegerTag(kIfd0, kImageWidth, previewWidth);
    return seconds;
}

double Copy(std::vector<uint16_t>& destination)
{
    const std::vector<uint16_t>& mosaic = Mosaic();
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(destination.data(), mosaic.data(), mosaic.size() * sizeof(uint16_t));
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
    return Seconds(std::chrono::steady_clock::now() - t0);
}

void BM_WritePreviewAgainstMemcpy(benchmark::State& state)
{
    Mosaic();
    std::vector<uint16_t> destination(Mosaic().size(), 1);   // touched before the rounds
    std::vector<double> preview, copy;
    int32_t previewWidth = 0;
    for (auto _ : state) {
        for (int32_t round = 0; round < kRounds; ++round) {
            preview.push_back(Preview(previewWidth));
            copy.push_back(Copy(destination));
        }
    }
    const double tp = Median(preview), tc = Median(copy);
    std::printf("100 MP corrected mosaic: WritePreview (preview %d wide, thumbnail) %.3f s, memcpy %.3f s, "
                "WritePreview / memcpy = %.2f (goal <= 4)\n",
                previewWidth, tp, tc, tp / tc);
    state.counters["preview_s"] = tp;
    state.counters["memcpy_s"] = tc;
    state.counters["preview_over_memcpy"] = tp / tc;
}
BENCHMARK(BM_WritePreviewAgainstMemcpy)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
}   // namespace
