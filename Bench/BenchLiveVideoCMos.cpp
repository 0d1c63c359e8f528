// CMOS live video, one thread: RenderFrame (bilinear demosaic less the rows' dark level, then the
// square-root tone) of a 1,200 x 900 detail window, against the 150 ms frame interval and against
// OpenCV's bilinear demosaic of the same 16-bit mosaic followed by a square root on float, in
// alternating rounds. Goals: at most 30 ms, and at most 1.5 times the anchor.
#include "UVideoCameraCMos.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace {

constexpr int32_t kWindowWidth = 1200, kWindowHeight = 900, kDark = 48;

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The calling thread's processor time, which leaves out the waits of a loaded machine.
double ProcessorSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct sTimes {
    double fWall = 0, fThread = 0;
};

template <typename tWork>
sTimes Time(tWork&& work)
{
    const double wall = WallSeconds(), thread = ProcessorSeconds();
    work();
    return {WallSeconds() - wall, ProcessorSeconds() - thread};
}

double MedianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A processor in detail mode holding one frame, as the reading leaves it.
class CBenchCMos : public CVideoCameraCMos {
public:
    CBenchCMos() : CVideoCameraCMos(nullptr, 0)
    {
        fMode = kDetail;
        sLiveVideoParameters& p = fModes[kDetail].fParameters;
        p.fWindowWidths[0] = kWindowWidth;
        p.fWindowHeights[0] = kWindowHeight;
        p.fRowWidth = kWindowWidth + kDark;
        p.fRowCount = kWindowHeight;
        p.fFrameBytes = p.fRowWidth * p.fRowCount * 2;
        AllocateFrameBuffers();
        fStatus = kRunning | kFrameAvailable;
        uint16_t* frame = reinterpret_cast<uint16_t*>(fHalves[1]);
        std::mt19937 random(1);
        std::uniform_int_distribution<int32_t> dark(380, 420), image(1000, 20000);
        for (int32_t r = 0; r < p.fRowCount; ++r)
            for (int32_t k = 0; k < p.fRowWidth; ++k)
                frame[size_t(r) * size_t(p.fRowWidth) + size_t(k)] = uint16_t(k < kDark ? dark(random) : image(random));
    }
};

void Anchor(const cv::Mat& mosaic, cv::Mat& rgb, cv::Mat& floats, cv::Mat& rooted)
{
    cv::demosaicing(mosaic, rgb, cv::COLOR_BayerRG2RGB);
    rgb.convertTo(floats, CV_32F, 1.0 / 65535.0);
    cv::sqrt(floats, rooted);
    benchmark::DoNotOptimize(rooted.data);
}

void BM_LiveVideoCMosRenderFrame(benchmark::State& state)
{
    cv::setNumThreads(1);
    CBenchCMos video;
    std::vector<float> rgb(size_t(kWindowWidth) * kWindowHeight * 3);
    cv::Mat mosaic(kWindowHeight, kWindowWidth, CV_16UC1);
    cv::randu(mosaic, 1000, 20000);
    cv::Mat anchorRgb, anchorFloats, anchorRooted;
    Anchor(mosaic, anchorRgb, anchorFloats, anchorRooted);
    int32_t w = 0, h = 0;
    video.RenderFrame(rgb.data(), &w, &h, nullptr);
    std::vector<double> ours, anchor, oursThread, anchorThread;
    for (auto _ : state) {
        const sTimes mine = Time([&] {
            video.RenderFrame(rgb.data(), &w, &h, nullptr);
            benchmark::DoNotOptimize(rgb.data());
        });
        const sTimes theirs = Time([&] { Anchor(mosaic, anchorRgb, anchorFloats, anchorRooted); });
        ours.push_back(mine.fWall);
        oursThread.push_back(mine.fThread);
        anchor.push_back(theirs.fWall);
        anchorThread.push_back(theirs.fThread);
    }
    const double median = MedianOf(ours) * 1000, anchorMedian = MedianOf(anchor) * 1000;
    const double thread = MedianOf(oursThread) * 1000, anchorThreadMedian = MedianOf(anchorThread) * 1000;
    state.counters["ms"] = median;
    state.counters["x anchor"] = median / anchorMedian;
    state.counters["thread x anchor"] = thread / anchorThreadMedian;
    double load[1] = {0};
    if (getloadavg(load, 1) != 1)
        load[0] = -1;
    std::printf("CMOS live video detail frame (%d x %d): %.2f ms, frame interval 150 ms (%.3f of it; goal at most 30 ms), "
                "OpenCV demosaic + square root %.2f ms: %.2f x the anchor (goal at most 1.5); %zu interleaved rounds, "
                "medians, load %.1f; processor time %.2f ms against %.2f ms: %.2f x\n",
                w, h, median, median / 150.0, anchorMedian, median / anchorMedian, ours.size(), load[0], thread,
                anchorThreadMedian, thread / anchorThreadMedian);
}
BENCHMARK(BM_LiveVideoCMosRenderFrame)->Unit(benchmark::kMillisecond)->Iterations(15);

}   // namespace
