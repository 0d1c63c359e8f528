// Converting a 100-megapixel lossless capture (decode and correction, nothing stored) with one
// processor, where the decode runs before the correction, and with four, where the decode task
// runs beside it and the calibration hands row stages to the owner's raw-correction worker; the
// lossless decode alone beside both. The rounds interleave the three, and
// the medians are printed with the ratio of the four-processor to the one-processor time.
#include "CaptureInMemory.h"
#include "UCameraData.h"
#include "ULosslessJpegReader.h"
#include "UMorvaneCFCalibration.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UWorkerTasks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
constexpr int32_t kWidth = 10240, kHeight = 9792;   // 100.3 megapixels

sCaptureInMemory& Capture()
{
    static sCaptureInMemory capture = [] {
        sCaptureInMemory c;
        MakeCaptureInMemory(c, 8, kWidth, kHeight);
        return c;
    }();
    return capture;
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One conversion; nothing is stored (a calibration shot kind only sets the data format).
double Convert(CTaskManager& manager, int32_t processors, CTask* worker)
{
    sCaptureInMemory& c = Capture();
    CRawImageFileData data(c.fHeader.get(), c.fStream.get());
    std::unique_ptr<CMorvaneCFCalibration> calibration(data.CreateCalibration(c.fFlags, 0));
    CRawTiffHeader target;
    target.CreateIFD(1);
    CCameraData conversion(nullptr, nullptr, false, &target);
    conversion.fSourceFileRaw = c.fHeader.get();
    conversion.fSourceBuffer = c.fResult.fBytes.data();
    conversion.fSourceLength = int32_t(c.fResult.fBytes.size());
    conversion.fConversion = calibration.get();
    conversion.fShotKind = 2;
    conversion.SetupCalibration(c.fFlags, 0x1800);
    // The owner hands its raw-correction worker either way; one processor leaves it unused.
    CTask* workers[1] = {worker};
    conversion.SetTaskList(&manager, processors, workers, 1);
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t result = conversion.Run(3);
    const double seconds = Seconds(std::chrono::steady_clock::now() - t0);
    if (result != 0)
        std::printf("conversion failed: %08X\n", result);
    return seconds;
}

double DecodeAlone()
{
    sCaptureInMemory& c = Capture();
    uint32_t offset = 0, bytes = 0;
    CRawImageFileData::GetRawDataLocation(c.fHeader.get(), offset, &bytes);
    std::vector<uint16_t> samples(size_t(c.fResult.fRawWidth) * size_t(c.fResult.fRawHeight));
    const auto t0 = std::chrono::steady_clock::now();
    CLosslessJpegReader reader;
    reader.SetExpectedFrame(uint16_t(c.fResult.fRawWidth), uint16_t(c.fResult.fRawHeight), 16, 1);
    reader.SetInput(c.fResult.fBytes.data() + offset, uint32_t(c.fResult.fBytes.size()) - offset);
    const int32_t decoded = reader.Decode(samples.data(), 1, -1);
    benchmark::DoNotOptimize(decoded);
    return Seconds(std::chrono::steady_clock::now() - t0);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_CaptureConversion(benchmark::State& state)
{
    Capture();
    CTaskManagerMac manager;
    CTaskRawCorrection worker;
    worker.SetToThreadQueue(manager.NewMessageQueue());
    worker.SetFromThreadQueue(manager.NewMessageQueue());
    manager.StartThread(&worker);
    std::vector<double> one, four, decode;
    for (auto _ : state) {
        for (int32_t round = 0; round < 3; ++round) {
            one.push_back(Convert(manager, 1, &worker));
            four.push_back(Convert(manager, 4, &worker));
            decode.push_back(DecodeAlone());
        }
    }
    CThreadMessage quit(kMessageQuit);
    worker.PostToThread(quit);
    CThreadMessage message;
    do
        worker.ReceiveFromThread(message, true);
    while (message.GetType() != kMessageQuit);
    const double t1 = Median(one), t4 = Median(four), td = Median(decode);
    std::printf("100 MP lossless capture: 1 processor %.3f s, 4 processors %.3f s, decode alone %.3f s, "
                "4 / 1 = %.2f\n",
                t1, t4, td, t4 / t1);
    state.counters["one_s"] = t1;
    state.counters["four_s"] = t4;
    state.counters["decode_s"] = td;
    state.counters["four_over_one"] = t4 / t1;
}
BENCHMARK(BM_CaptureConversion)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
}   // namespace
