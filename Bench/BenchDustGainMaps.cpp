// The gain maps of 20 dust points of the 100-megapixel capture made as an import makes them
// (CCaptureFlow::BuildDustGainMaps: each point's tile developed on the calling thread, then its
// map), beside the developments of the same 20 tiles alone (CCameraImage::GetFullCrop): what the
// gain maps and their bookkeeping add. Rounds alternate the two sides. Printed: the ratio of the
// means (goal at most 1.2).
#include "BenchTable.h"
#include "LargeCapture.h"
#include "UCameraImage.h"
#include "UCaptureFlow.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UProcessParams.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kPoints = 20;
constexpr int32_t kRounds = 3;

double Seconds(const std::chrono::steady_clock::time_point& start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DustGainMapsBesideTheirTiles(benchmark::State& state)
{
    const sLargeCapture& capture = LargeCapture();
    if (!capture.Ready()) {
        state.SkipWithError(capture.fError.c_str());
        return;
    }
    CTaskManagerMac manager;
    CCaptureFlow flow(&manager);
    CCameraImage image;
    image.SetTaskManager(&manager);
    CRawImageFile document(CFileSpec(capture.fVxf.c_str()), false, 0);
    CSourceInfo* source = document.GetSourceInfo();
    const CRawCaptureInfo* record = source ? source->GetCaptureInfo() : nullptr;

    // Twenty points of radius 4 to 23 spread over the image, none overlapping another.
    CImageCorrection correction;
    correction.SetApplyDustRemoval(true);
    for (int32_t i = 0; i < kPoints; ++i)
        correction.GetDustPoints().emplace_back(0, capture.fWidth * (0.1 + 0.8 * (i % 5) / 4.0),
                                                capture.fHeight * (0.1 + 0.8 * (i / 5) / 3.0), 4 + i, 1);
    // The tiles alone: the records the gain maps are made from.
    sProcessParams filled;
    flow.UpdateProcessParams(filled, source, &correction, document.GetFileSpec(), nullptr);
    if (filled.fDustPoints.size() != size_t(kPoints)) {
        state.SkipWithError("the development drops dust points");
        return;
    }
    std::vector<std::unique_ptr<sProcessParams>> records;
    for (size_t i = 0; i < size_t(kPoints); ++i) {
        records.push_back(std::make_unique<sProcessParams>(filled));
        flow.PrepareGainMapParams(*records.back(), correction.GetDustPoints(), i, record);
    }
    double maps = 0, tiles = 0;
    bool failed = false;
    for (auto _ : state) {
        for (int32_t round = 0; round < kRounds; ++round) {
            for (const bool mapsFirst : {round % 2 == 0, round % 2 != 0}) {
                const auto start = std::chrono::steady_clock::now();
                if (mapsFirst) {
                    CImageCorrection fresh(correction);
                    flow.BuildDustGainMaps(&document, &fresh);
                    uint32_t count = 0;
                    failed |= fresh.GetDustPoints().back().GetGainMap(count) == nullptr;
                    maps += Seconds(start);
                } else {
                    for (const auto& tile : records) {
                        std::vector<uint16_t> pixels(size_t(tile->fRect.Area()) * 3);
                        failed |= !image.GetFullCrop(&flow, pixels.data(), &document, *tile);
                    }
                    tiles += Seconds(start);
                }
            }
        }
    }
    if (failed) {
        state.SkipWithError("a tile or a gain map was not made");
        return;
    }
    const double runs = double(state.iterations()) * kRounds;
    state.counters["maps_s"] = maps / runs;
    state.counters["tiles_s"] = tiles / runs;
    state.counters["ratio"] = maps / tiles;
    BenchTable::Add("20 dust gain maps / their tiles", BenchTable::Format("%.3f s", maps / runs),
                    BenchTable::Format("%.3f s GetFullCrop of the 20 tiles", tiles / runs),
                    BenchTable::Format("%.2f", maps / tiles), "<= 1.2");
    std::printf("dust gain maps: %.3f s, their tiles alone: %.3f s, ratio %.2f (goal <= 1.2)\n", maps / runs,
                tiles / runs, maps / tiles);
}

}   // namespace

BENCHMARK(BM_DustGainMapsBesideTheirTiles)->Unit(benchmark::kMillisecond)->Iterations(1);
