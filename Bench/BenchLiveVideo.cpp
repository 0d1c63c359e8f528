// CCD live video on a 9,216 x 6,732 sensor, one thread: RenderFrame (frame processing, demosaic
// of the window, colour and tone, exposure steering) of an overview frame at the default sampling
// and of a detail frame of two 256 x 256 windows, against the sensor's shortest frame interval
// ((active height - 2048) / 15 + 150 ms) and against OpenCV's bilinear demosaic, 3 x 3 colour
// transform and 16-bit lookup of a mosaic of the same output size, in alternating rounds. Goals:
// overview within a third of the interval and at most 100 ms, detail within 10 ms, and at most
// twice the anchor.
#include "UGradation.h"
#include "UVideoCamera.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int32_t kSensorWidth = 9216, kSensorHeight = 6732;
constexpr int32_t kTopRows = 8, kReferenceRows = 8;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The calling thread's processor time: on a loaded machine the time either side waits for a core
// stays out of it.
double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct sSeconds {
    double fWall = 0, fThread = 0;
};

template <typename tWork>
sSeconds Measure(tWork&& work)
{
    const double wall = Now(), thread = ThreadSeconds();
    work();
    return {Now() - wall, ThreadSeconds() - thread};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A processor holding one frame of the given block, as the reading leaves it.
class CBenchVideo : public CVideoCamera {
public:
    explicit CBenchVideo(const sLiveVideoParameters& block) : CVideoCamera(nullptr, 0)
    {
        fMode = uint16_t(block.fSamplingFactor == 1 ? kDetail : kOverview);
        fModes[fMode].fParameters = block;
        fModes[fMode].fColorMatrix = DefaultLiveVideoColorMatrix();
        fColorBorder = 1;
        AllocateFrameBuffer(block);
        uint16_t* frame = reinterpret_cast<uint16_t*>(fDataStart + fLeadingSkip);
        std::mt19937 random(1);
        std::uniform_int_distribution<int32_t> noise(0, 300);
        const int32_t rows = block.fFrameBytes / block.fRowWidth / 2;
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < block.fRowWidth; ++x) {
                const bool image = y >= block.fFirstImageRow && y < block.fFirstImageRow + block.fRowCount;
                frame[size_t(y) * block.fRowWidth + x] =
                    uint16_t(image ? 2000 + ((x / 64 + y / 48) & 1) * 9000 + noise(random) : 250 + noise(random) / 3);
            }
        fSize = CXPoint(block.fWindowWidths[0], block.fWindowHeights[0]);
    }
    // The next frame signal: the frame counts as newly read.
    void NextFrame()
    {
        ++fFramesRead;
        fStatus = kRunning | kFrameAvailable | kUpperHalf;
    }
    CXPoint GetFrameSize() override { return fSize; }

    CXPoint fSize;
};

sLiveVideoParameters OverviewBlock()
{
    const double area = double(kSensorWidth) * kSensorHeight;
    const int32_t s = 2 * int32_t(0.5 * std::sqrt(area / 450000) + 0.5) + 1;
    sLiveVideoParameters p;
    p.fWindowCount = 1;
    p.fWindowWidths[0] = kSensorWidth / s;
    p.fWindowHeights[0] = kSensorHeight / s;
    p.fFirstSamplingFactor = p.fSamplingFactor = s;
    p.fRowWidth = kSensorWidth;
    p.fRowCount = p.fWindowHeights[0];
    p.fFirstImageRow = kTopRows;
    p.fReferenceRowCount = kReferenceRows;
    p.fReadoutPattern = 1;
    p.fFrameBytes = p.fRowWidth * (kTopRows + p.fRowCount + kReferenceRows) * 2;
    return p;
}

sLiveVideoParameters DetailBlock()
{
    sLiveVideoParameters p;
    p.fWindowCount = 2;
    for (int32_t w = 0; w < 2; ++w) {
        p.fWindowLefts[w] = 3000 + 1000 * w;
        p.fWindowTops[w] = 2000 + 256 * w;
        p.fWindowWidths[w] = p.fWindowHeights[w] = 256;
    }
    p.fZoneCount = 1;
    p.fZoneStarts[0] = 2000;
    p.fZoneEnds[0] = 2512;
    p.fFirstSamplingFactor = p.fSamplingFactor = 1;
    p.fRowWidth = kSensorWidth;
    p.fRowCount = 512;
    p.fFirstImageRow = kTopRows;
    p.fReferenceRowCount = kReferenceRows;
    p.fReadoutPattern = 1;
    p.fFrameBytes = p.fRowWidth * (kTopRows + p.fRowCount + kReferenceRows) * 2;
    return p;
}

// OpenCV's road for a mosaic of width x height: bilinear demosaic, 3 x 3 transform, 16-bit lookup.
// Its outputs are kept from round to round, as ours are: fresh ones would time the kernel's page
// clearing, which the allocator's changing thresholds make come and go with what ran before.
void Anchor(const cv::Mat& mosaic, const std::vector<uint16_t>& table, cv::Mat& rgb, cv::Mat& transformed)
{
    cv::demosaicing(mosaic, rgb, cv::COLOR_BayerRG2RGB);
    const cv::Matx33f matrix(1.6f, -0.2f, -0.4f, -0.1f, 1.2f, -0.1f, -0.2f, -0.4f, 1.6f);
    cv::transform(rgb, transformed, matrix);
    uint16_t* values = transformed.ptr<uint16_t>();
    const size_t count = transformed.total() * 3;
    for (size_t i = 0; i < count; ++i)
        values[i] = table[values[i]];
    benchmark::DoNotOptimize(values);
}

void BM_LiveVideoRenderFrame(benchmark::State& state)
{
    const bool detail = state.range(0) == 1;
    cv::setNumThreads(1);
    const sLiveVideoParameters block = detail ? DetailBlock() : OverviewBlock();
    CBenchVideo video(block);
    const int32_t width = video.fSize.fX, height = video.fSize.fY;
    std::vector<float> rgb(size_t(width) * height * 3), second(detail ? rgb.size() : 0);
    const uint16_t* tone = GetToneTable(eToneTable::kStrong);
    const std::vector<uint16_t> table(tone, tone + 65536);
    // The anchor's mosaic has the output's size (both windows for the detail frame).
    cv::Mat mosaic(detail ? 2 * height : height, width, CV_16UC1);
    cv::randu(mosaic, 1000, 20000);

    cv::Mat anchorRgb, anchorTransformed;
    Anchor(mosaic, table, anchorRgb, anchorTransformed);
    std::vector<double> ours, anchor, oursThread, anchorThread;
    for (auto _ : state) {
        video.NextFrame();
        int32_t w = 0, h = 0;
        const sSeconds mine = Measure([&] {
            video.RenderFrame(rgb.data(), &w, &h, detail ? second.data() : nullptr);
            benchmark::DoNotOptimize(rgb.data());
        });
        const sSeconds theirs = Measure([&] { Anchor(mosaic, table, anchorRgb, anchorTransformed); });
        ours.push_back(mine.fWall);
        oursThread.push_back(mine.fThread);
        anchor.push_back(theirs.fWall);
        anchorThread.push_back(theirs.fThread);
    }
    const double median = Median(ours) * 1000, anchorMedian = Median(anchor) * 1000;
    const double threadMedian = Median(oursThread) * 1000, anchorThreadMedian = Median(anchorThread) * 1000;
    const double interval = (kSensorHeight - 2048) / 15 + 150;
    const double goal = detail ? 10.0 : std::min(interval / 3, 100.0);
    state.counters["ms"] = median;
    state.counters["x anchor"] = median / anchorMedian;
    state.counters["thread x anchor"] = threadMedian / anchorThreadMedian;
    double load[1] = {0};
    if (getloadavg(load, 1) != 1)
        load[0] = -1;
    std::printf("Live video %s frame (%d x %d output%s, sampling %d): %.2f ms, frame interval %.0f ms (%.3f of it; goal "
                "at most %.0f ms), OpenCV demosaic + transform + lookup %.2f ms: %.2f x the anchor (goal at most 2); "
                "%zu interleaved rounds, medians, load %.1f; processor time %.2f ms against %.2f ms: %.2f x\n",
                detail ? "detail" : "overview", width, height, detail ? " per window, two windows" : "",
                block.fFirstSamplingFactor, median, interval, median / interval, goal, anchorMedian,
                median / anchorMedian, ours.size(), load[0], threadMedian, anchorThreadMedian,
                threadMedian / anchorThreadMedian);
}
BENCHMARK(BM_LiveVideoRenderFrame)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(15);

}   // namespace
