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

#include <cstdio>
#include <cstring>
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
}   // namespace
