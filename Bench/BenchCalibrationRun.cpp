// Correcting a 100-megapixel capture through the back calibration with the generator's "full"
// profile, fed in runs of 1,048,576 samples as a decoder delivers them, without and with the
// raw-correction worker; memcpy of the frame beside it. And the diffusion filter alone, in
// megasamples per second. The per-sample corrections run as the import asks for them (outlier
// clip and low-signal filter away).
#include "UCalibrationBlockWriter.h"
#include "UCaptureGenerator.h"
#include "UMorvaneCFCalibration.h"
#include "URawCorrection.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UWorkerTasks.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <random>
#include <memory>
#include <vector>

namespace {
constexpr int32_t kWidth = 10240, kHeight = 9792;       // 100.3 megapixels
constexpr int32_t kTopRows = 8, kOverscan = 16, kStride = kWidth + kOverscan;
constexpr int32_t kRun = 1048576;

struct sFrame {
    std::vector<uint8_t> fBlock;
    std::vector<uint16_t> fReadout;
};

const sFrame& Frame()
{
    static const sFrame frame = [] {
        sFrame f;
        sCaptureParameters p;
        p.fSensorType = 8;
        p.fCalibration = "full";
        f.fBlock = WriteCalibrationBlock(MakeCalibrationProfile(p, kWidth, kHeight, kStride, kTopRows, {}));
        f.fReadout.resize(size_t(kStride) * (kTopRows + kHeight));
        uint64_t state = 0x2545F4914F6CDD1Dull;
        for (size_t i = 0; i < f.fReadout.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const size_t x = i % kStride, y = i / kStride;
            const bool dark = y < size_t(kTopRows) || x >= size_t(kWidth);
            f.fReadout[i] = uint16_t(256 + (state & 7) + (dark ? 0 : 2000 + ((x ^ y) & 1) * 1500 + (x / 64 % 20) * 100));
        }
        return f;
    }();
    return frame;
}

std::unique_ptr<CMorvaneCFCalibration> Calibration()
{
    std::vector<uint8_t> block = Frame().fBlock;
    CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
    stream.SetByteOrder(false);
    auto calibration = std::make_unique<CMorvaneCFCalibration>(&stream, UINT32_MAX, 0, 0);
    calibration->SetCorrectionBits(kCorrectRowOutliers | kCorrectLowSignal | kCorrectChannelGains);
    return calibration;
}

void BM_CorrectRun(benchmark::State& state)
{
    const sFrame& source = Frame();
    auto calibration = Calibration();
    CTaskManagerMac manager;
    std::unique_ptr<CTaskRawCorrection> worker;
    if (state.range(0)) {
        worker = std::make_unique<CTaskRawCorrection>();
        worker->SetToThreadQueue(manager.NewMessageQueue());
        worker->SetFromThreadQueue(manager.NewMessageQueue());
        manager.StartThread(worker.get());
        CTask* tasks[1] = {worker.get()};
        calibration->SetWorkerTasks(&manager, tasks, 1);
    }
    std::vector<uint16_t> frame(source.fReadout.size());
    for (auto _ : state) {
        int32_t reached = 0;
        for (size_t at = 0; at < source.fReadout.size(); at += kRun) {
            const int32_t count = int32_t(std::min<size_t>(kRun, source.fReadout.size() - at));
            reached = calibration->CorrectRun(source.fReadout.data() + at, count, kStride, kWidth, at == 0,
                                              frame.data(), false);
        }
        benchmark::DoNotOptimize(reached);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate);
    if (worker) {
        calibration->SetWorkerTasks(nullptr, nullptr, 0);
        CThreadMessage quit(kMessageQuit);
        worker->PostToThread(quit);
        CThreadMessage message;
        do
            worker->ReceiveFromThread(message, true);
        while (message.GetType() != kMessageQuit);
    }
}
BENCHMARK(BM_CorrectRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FrameMemcpy(benchmark::State& state)
{
    const sFrame& source = Frame();
    std::vector<uint16_t> frame(source.fReadout.size());
    for (auto _ : state) {
        std::memcpy(frame.data(), source.fReadout.data(), source.fReadout.size() * sizeof(uint16_t));
        benchmark::ClobberMemory();
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DiffusionFilterRow(benchmark::State& state)
{
    auto calibration = Calibration();
    const sFrame& source = Frame();
    std::vector<uint16_t> image(size_t(kWidth) * kHeight);
    const uint16_t* const rows[3] = {source.fReadout.data() + kStride * 10, source.fReadout.data() + kStride * 11,
                                     source.fReadout.data() + kStride * 12};
    int32_t row = 1;
    for (auto _ : state) {
        calibration->FilterDiffusionRow(image.data(), rows, calibration->GetRawCorrection(), row, true);
        row = row % (kHeight - 2) + 1;
        benchmark::ClobberMemory();
    }
    state.counters["Msamples/s"] =
        benchmark::Counter(double(kWidth) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiffusionFilterRow)->Unit(benchmark::kMicrosecond);

// The diffusion kernels over the rows of a 100-megapixel frame (rows of 12,000 samples), one
// thread: the vector kernel, the portable kernel and OpenCV's filter2D with a 3 x 3 cross kernel
// on the same 16-bit rows. Argument: with (1) or without (0) a row gain table. The counters give
// the vector time over the portable time and over OpenCV's.
void BM_DiffusionVectorAgainstPortable(benchmark::State& state)
{
    constexpr int32_t kRowWidth = 12000, kRows = 8334;
    static std::vector<uint16_t> input = [] {
        std::vector<uint16_t> v(size_t(kRowWidth) * kRows);
        std::mt19937 random(5);
        for (uint16_t& x : v)
            x = uint16_t(2000 + random() % 40000);
        return v;
    }();
    std::vector<uint16_t> output(input.size());
    sDiffusionParams q;
    q.fUpEven = q.fUpOdd = 300;
    q.fDownEven = q.fDownOdd = 200;
    q.fCentreEven = q.fCentreOdd = 15884;
    std::vector<int32_t> table(452, 0);
    int32_t entries = 0;
    for (int32_t x = 0; x < kRowWidth; x += 300, entries += 2) {
        const uint32_t y = uint32_t(16000 + (x / 300 % 7) * 40);
        table[size_t(entries)] = int32_t(y << 16 | uint32_t(x));
        table[size_t(entries + 1)] = int32_t((y + 20) << 16 | uint32_t(x));
    }
    table[size_t(entries)] = int32_t(16000u << 16 | 0x7FFF);
    table[size_t(entries + 1)] = int32_t(16020u << 16 | 0x7FFF);
    const int32_t* rowTable = state.range(0) ? table.data() : nullptr;
    cv::setNumThreads(1);
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 0, 300.f / 16384, 0, 0, 15884.f / 16384, 0, 0, 200.f / 16384, 0);
    const cv::Mat in(kRows, kRowWidth, CV_16UC1, input.data());
    cv::Mat out(kRows, kRowWidth, CV_16UC1, output.data());
    using tClock = std::chrono::steady_clock;
    double vector = 0, portable = 0, opencv = 0;
    for (auto _ : state) {
        const auto run = [&](bool simd) {
            const auto start = tClock::now();
            for (int32_t y = 1; y + 1 < kRows; ++y) {
                const uint16_t* r = input.data() + size_t(y) * kRowWidth;
                uint16_t* o = output.data() + size_t(y) * kRowWidth;
                if (simd)
                    DiffusionRowKernelSSE2(o, r - kRowWidth, r, r + kRowWidth, kRowWidth, q, 14, rowTable);
                else
                    DiffusionRowKernel(o, r - kRowWidth, r, r + kRowWidth, kRowWidth, q, 14, rowTable);
            }
            benchmark::ClobberMemory();
            return std::chrono::duration<double>(tClock::now() - start).count();
        };
        vector += run(true);
        portable += run(false);
        const auto start = tClock::now();
        cv::filter2D(in, out, CV_16U, kernel);
        benchmark::ClobberMemory();
        opencv += std::chrono::duration<double>(tClock::now() - start).count();
    }
    state.counters["vector/portable"] = vector / portable;
    state.counters["vector/OpenCV"] = vector / opencv;
    state.counters["vector ms"] = 1000 * vector / double(state.iterations());
}
BENCHMARK(BM_DiffusionVectorAgainstPortable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
}   // namespace
