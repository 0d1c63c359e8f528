// The tethered road of a 100-megapixel capture (a calibration without its two multi-row filters,
// so that rows are corrected as they arrive): (1) its bytes released at a tethered link's
// 100 MB/s with PreRun after each mebibyte, the time from the link's last byte to the converted
// target against a plain Run of the same capture, both with the processors the process may run
// on, with the owner's raw-correction worker and without it (the road before PreRun lent the
// worker), interleaved (and both on one processor, where PreRun decodes and corrects on the
// caller alone); (2) RunAndSave with the background compressor
// against RunAndSave storing the mosaic for the writer to compress, on four processors; (3) the
// raw-correction path's row correction of the frame in ring mode on one thread against the
// calibration's run with the same stages, memcpy of the frame printed as the floor. Each figure
// is the median of three rounds; the ratios are printed.
#include "UCalibrationBlockWriter.h"
#include "CaptureInMemory.h"
#include "UCameraData.h"
#include "ULosslessJpegWriter.h"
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
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {
constexpr int32_t kWidth = 10240, kHeight = 9792;   // 100.3 megapixels
constexpr double kLinkBytesPerSecond = 100e6;
constexpr uint32_t kStep = 1 << 20;

using tClock = std::chrono::steady_clock;

double Seconds(tClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

uint32_t Milliseconds()
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now().time_since_epoch()).count());
}

// Where the conversion's time went: its timing accumulators, in seconds.
void PrintParts(const char* what, const CCameraData& d)
{
    std::printf("  %s: conversion %.3f s (row correction %.3f, decode %.3f), save %.3f s (pixels %.3f, preview %.3f)\n",
                what, d.fTimes[1] / 1e3, d.fTimes[2] / 1e3, (d.fTimes[3] + d.fTimes[4]) / 1e3, d.fTimes[5] / 1e3,
                d.fTimes[7] / 1e3, d.fTimes[6] / 1e3);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

sCaptureInMemory& Capture()
{
    static sCaptureInMemory capture = [] {
        sCaptureInMemory c;
        MakeCaptureInMemory(c, 6, kWidth, kHeight);
        return c;
    }();
    return capture;
}

// One conversion of the capture into a target of its own; the calibration lives as long.
struct sConversion {
    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
    CRawTiffHeader fTarget;
    std::unique_ptr<CCameraData> fData;
    std::vector<uint8_t> fBytes;
};

std::unique_ptr<sConversion> Prepare(CTaskManager& manager, int32_t processors, bool arriving, CTask* worker)
{
    sCaptureInMemory& c = Capture();
    auto v = std::make_unique<sConversion>();
    CRawImageFileData data(c.fHeader.get(), c.fStream.get());
    v->fCalibration.reset(data.CreateCalibration(c.fFlags, 0));
    // Without its two multi-row filters the calibration corrects rows as they arrive.
    v->fCalibration->ClearCorrectionBits(0x1800);
    v->fTarget.CreateIFD(1);
    CRawImageFileData::SetRawSize(&v->fTarget, c.fResult.fRawWidth, c.fResult.fRawHeight);
    v->fBytes.assign(c.fResult.fBytes.size(), arriving ? 0xA5 : 0);
    if (!arriving)
        std::memcpy(v->fBytes.data(), c.fResult.fBytes.data(), v->fBytes.size());
    v->fData = std::make_unique<CCameraData>(nullptr, nullptr, false, &v->fTarget);
    CCameraData& d = *v->fData;
    d.fSourceFileRaw = c.fHeader.get();
    d.fSourceBuffer = v->fBytes.data();
    d.fSourceLength = int32_t(v->fBytes.size());
    d.fConversion = v->fCalibration.get();
    d.SetupCalibration(c.fFlags, 0x1800);
    CTask* workers[1] = {worker};
    d.SetTaskList(&manager, processors, workers, worker ? 1 : 0);
    d.fClock = Milliseconds;
    return v;
}

// (1): the bytes released on the link's clock, PreRun after each step; the time from the link's
// last byte to the end of RunAndSave.
double Tethered(CTaskManager& manager, int32_t processors, CTask* worker)
{
    sCaptureInMemory& c = Capture();
    auto v = Prepare(manager, processors, true, worker);
    CCameraData& d = *v->fData;
    std::vector<uint16_t> corrected(size_t(c.fResult.fRawWidth) * c.fResult.fRawHeight * 2, 0);
    d.fTempPixels = corrected.data();
    const uint32_t total = uint32_t(v->fBytes.size());
    const auto start = tClock::now();
    for (uint32_t arrived = 0; arrived < total;) {
        const uint32_t step = std::min(kStep, total - arrived);
        std::this_thread::sleep_until(start + std::chrono::duration_cast<tClock::duration>(std::chrono::duration<double>(
                                                  (arrived + step) / kLinkBytesPerSecond)));
        std::memcpy(v->fBytes.data() + arrived, c.fResult.fBytes.data() + arrived, step);
        arrived += step;
        d.fSourceLength = int32_t(arrived);
        if (arrived < total)
            d.PreRun(arrived, false);
    }
    const auto last = tClock::now();
    d.PreRun(total, true);
    const uint32_t result = d.RunAndSave(3, false);
    const auto end = tClock::now();
    if (result != 0)
        std::printf("tethered conversion failed: %08X\n", result);
    PrintParts("after the steps", d);
    // Where the work that follows the bytes falls behind the link, its steps end after the
    // link's last byte: the figure counts from that byte, the lag is printed.
    const double link = total / kLinkBytesPerSecond;
    std::printf("  %d processor(s)%s: the steps ended %.3f s after the link's last byte (the link alone %.3f s), "
                "RunAndSave %.3f s\n",
                processors, worker ? " with the worker" : "", Seconds(last - start) - link, link, Seconds(end - last));
    return Seconds(end - start) - link;
}

double Plain(CTaskManager& manager, int32_t processors, CTask* compressor, CTask* worker = nullptr)
{
    auto v = Prepare(manager, processors, false, worker);
    CCameraData& d = *v->fData;
    if (compressor) {
        d.fOnePass = false;
        d.fCompressorTask = compressor;
    }
    const auto t0 = tClock::now();
    const uint32_t result = d.Run(3);
    const double seconds = Seconds(tClock::now() - t0);
    if (result != 0)
        std::printf("conversion failed: %08X\n", result);
    if (!compressor)
        PrintParts(processors == 1 ? "plain Run, one processor" : worker ? "plain Run with the worker" : "plain Run", d);
    delete[] d.fCorrectedPixels;   // kept for the owner when not one pass
    d.fCorrectedPixels = nullptr;
    return seconds;
}

void BM_TetheredArrival(benchmark::State& state)
{
    Capture();
    CTaskManagerMac manager;
    CTaskRawCorrection worker;
    worker.SetToThreadQueue(manager.NewMessageQueue());
    worker.SetFromThreadQueue(manager.NewMessageQueue());
    manager.StartThread(&worker);
    const int32_t processors = manager.GetProcessorCount();
    std::vector<double> tethered, plain, tetheredAlone, plainAlone, tetheredOne, plainOne;
    for (auto _ : state)
        for (int32_t round = 0; round < 3; ++round) {
            tethered.push_back(Tethered(manager, processors, &worker));
            tetheredAlone.push_back(Tethered(manager, processors, nullptr));
            plain.push_back(Plain(manager, processors, nullptr, &worker));
            plainAlone.push_back(Plain(manager, processors, nullptr));
            tetheredOne.push_back(Tethered(manager, 1, &worker));
            plainOne.push_back(Plain(manager, 1, nullptr, &worker));
        }
    CThreadMessage quit(kMessageQuit);
    worker.PostToThread(quit);
    CThreadMessage message;
    do
        worker.ReceiveFromThread(message, true);
    while (message.GetType() != kMessageQuit);
    const double t = Median(tethered), p = Median(plain), t1 = Median(tetheredOne), p1 = Median(plainOne);
    const double ta = Median(tetheredAlone), pa = Median(plainAlone);
    std::printf("100 MP lossless capture at 100 MB/s, %d processors: link's last byte to target %.3f s, plain Run "
                "%.3f s, ratio %.2f (goal at most 0.3); against the plain Run on one processor %.2f\n",
                processors, t, p, t / p, t / p1);
    std::printf("  without the worker: link's last byte to target %.3f s, plain Run %.3f s, ratio %.2f\n", ta, pa,
                ta / pa);
    std::printf("  on one processor: link's last byte to target %.3f s, plain Run %.3f s, ratio %.2f\n", t1, p1,
                t1 / p1);
    state.counters["tethered_s"] = t;
    state.counters["plain_s"] = p;
    state.counters["ratio"] = t / p;
    state.counters["ratio_one"] = t1 / p1;
    state.counters["ratio_without_worker"] = ta / pa;
}
BENCHMARK(BM_TetheredArrival)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_BackgroundCompressor(benchmark::State& state)
{
    Capture();
    CTaskManagerMac manager;
    CTaskCaptureCompressor compressor;
    compressor.SetToThreadQueue(manager.NewMessageQueue());
    compressor.SetFromThreadQueue(manager.NewMessageQueue());
    manager.StartThread(&compressor);
    std::vector<double> with, without;
    for (auto _ : state)
        for (int32_t round = 0; round < 3; ++round) {
            with.push_back(Plain(manager, 4, &compressor));
            without.push_back(Plain(manager, 4, nullptr));
        }
    CThreadMessage quit(kMessageQuit);
    compressor.PostToThread(quit);
    CThreadMessage message;
    for (int32_t ends = 0; ends < 2;) {
        compressor.ReceiveFromThread(message, true);
        ends += message.GetType() == kMessageQuit;
    }
    const double w = Median(with), o = Median(without);
    std::printf("100 MP RunAndSave on 4 processors: with the background compressor %.3f s, without %.3f s, "
                "ratio %.2f (goal at most 1.1)\n",
                w, o, w / o);
    state.counters["with_s"] = w;
    state.counters["without_s"] = o;
    state.counters["ratio"] = w / o;
}
BENCHMARK(BM_BackgroundCompressor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// (3): a block of the frame's size with the stages both corrections run.
std::vector<uint8_t> FrameBlock()
{
    sCalibrationBlock b;
    b.fVersion = 30;
    b.fWidth = kWidth;
    b.fHeight = kHeight;
    b.fFrameRight = kWidth;
    b.fFrameBottom = kHeight;
    b.fCcdType = 7;
    b.fChannelGain[0] = b.fChannelGain[1] = b.fChannelGain[2] = 8192;
    b.fDiffusionLayout = eDiffusionLayout::kHeaded;
    b.fDiffusionPerRow = 10;
    b.fDiffusion.assign(size_t(kHeight) * 10, 0);
    for (size_t y = 0; y < size_t(kHeight); ++y)
        b.fDiffusion[10 * y] = b.fDiffusion[10 * y + 2] = -60;
    b.fDefectColumns = {{100, 4, 0, 0}, {2000, 7, 10, 0}, {5000, 6, 0, 0}, {9000, 7, 0, 0}};
    return WriteCalibrationBlock(b);
}

void BM_RawCorrectionRingMode(benchmark::State& state)
{
    std::vector<uint8_t> block = FrameBlock();
    CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
    stream.SetByteOrder(false);
    const uint64_t stages = 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000000 | 0x10000000 | 0x20000000;
    CMorvaneCFCalibration calibration(&stream, UINT32_MAX, 0, 0);
    CStreamDirectMemory stream2(block.data(), uint32_t(block.size()));
    stream2.SetByteOrder(false);
    CMorvaneCFCalibration run(&stream2, UINT32_MAX, 0, 0);
    run.SetCorrectionBits(kCorrectionBitsOfBlock & ~stages);
    std::vector<uint16_t> frame(size_t(kWidth) * kHeight), corrected(frame.size());
    std::mt19937 random(3);
    for (uint16_t& v : frame)
        v = uint16_t(1000 + random() % 3000);
    std::vector<double> rows, calibrated, copy;
    for (auto _ : state)
        for (int32_t round = 0; round < 3; ++round) {
            CCameraData data(nullptr, nullptr, false, nullptr);
            data.fConversion = &calibration;
            data.fRawCorrectionBits = stages;
            data.fFullRawCorrection = true;
            data.fRawCorrection.SetNoiseLevel(30);
            data.SetCorrectedBuffer(corrected.data(), kWidth, kHeight);
            auto t0 = tClock::now();
            for (size_t at = 0; at < frame.size(); at += 1048576)
                data.RawCorrection(frame.data() + at, int32_t(std::min<size_t>(1048576, frame.size() - at)), at == 0,
                                   corrected.data());
            rows.push_back(Seconds(tClock::now() - t0));
            t0 = tClock::now();
            for (size_t at = 0; at < frame.size(); at += 1048576)
                run.CorrectRun(frame.data() + at, int32_t(std::min<size_t>(1048576, frame.size() - at)), 0, 0, at == 0,
                               corrected.data(), false);
            calibrated.push_back(Seconds(tClock::now() - t0));
            t0 = tClock::now();
            std::memcpy(corrected.data(), frame.data(), frame.size() * 2);
            benchmark::DoNotOptimize(corrected.data());
            copy.push_back(Seconds(tClock::now() - t0));
        }
    const double r = Median(rows), c = Median(calibrated), m = Median(copy);
    std::printf("100 MP row correction in ring mode %.3f s, the calibration's run with the same stages %.3f s, "
                "ratio %.2f (goal at most 1.0); memcpy of the frame %.3f s\n",
                r, c, r / c, m);
    state.counters["raw_correction_s"] = r;
    state.counters["calibration_s"] = c;
    state.counters["ratio"] = r / c;
    state.counters["memcpy_s"] = m;
}
BENCHMARK(BM_RawCorrectionRingMode)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
}   // namespace
