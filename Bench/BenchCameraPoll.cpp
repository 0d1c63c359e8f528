// The camera controller's event poll on the main loop's 0.3 s tick: without a device (the
// application's case), and with an idle first-generation back on the simulated bus after its
// first events (the virtual clock moves one tick per poll, so the driver's 35 ms status dedupe
// never hides a read), against one 0xDF round trip of the simulator measured in the same run.
// Goals: the no-device poll below 1 us, the device poll at most two round trips per tick.
#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr uint64_t kGuid = 0x0050C50000005001ull;
constexpr int64_t kTick = 300;

uint32_t Ticks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

class CBenchCamera : public CCamera {
public:
    CBenchCamera()
    {
        fHW->SetTimeSource(&Ticks);
        fStartTime = Ticks();
        SetupSensorGeometry(6, 0);
    }
    uint32_t GetMilliseconds() override { return Ticks(); }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An idle back, attached and connected by the device manager and past its first events.
struct sIdleBack {
    sIdleBack()
    {
        fMessages.AddText("Device#0", "No camera back");
        CScsiTaskRegistry::Instance().Reset();
        sSimBackConfig config;
        config.fGeneration = eSimGeneration::kFirstGeneration;
        fBack = std::make_unique<CSimBack>(config);
        fBus.Plug(*fBack, kGuid);
        fManager = std::make_unique<CDeviceManagerMac>(&fCamera, &fBus);
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == kGuid) {
                fManager->SelectIndex(i);
                fInterface = device;
            }
        fCamera.InitCamera(nullptr, nullptr);
        for (int i = 0; i < 6; ++i) {
            if (fCamera.PollEvent() == 2)
                fCamera.InitCamera(nullptr, nullptr);
            fClock->Advance(kTick);
        }
    }
    ~sIdleBack()
    {
        fManager.reset();
        fBus.Stop();
        CScsiTaskRegistry::Instance().Reset();
    }
    sIdleBack(const sIdleBack&) = delete;
    sIdleBack& operator=(const sIdleBack&) = delete;

    CInstalledDebugManager<> fDebug;
    CTestMessageFactory fMessages;
    CScopedVirtualClock fClock;
    std::unique_ptr<CSimBack> fBack;
    CSimBus fBus;
    CBenchCamera fCamera;
    std::unique_ptr<CDeviceManagerMac> fManager;
    CHWInterface* fInterface = nullptr;
};

void BM_CameraPollNoDevice(benchmark::State& state)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CBenchCamera camera;
    camera.PollEvent();
    for (auto _ : state)
        benchmark::DoNotOptimize(camera.PollEvent());
}
BENCHMARK(BM_CameraPollNoDevice);

void BM_CameraPollIdleBack(benchmark::State& state)
{
    sIdleBack scene;
    const size_t before = scene.fBus.Log().Lines().size();
    int64_t polls = 0;
    double busy = 0;
    for (auto _ : state) {
        const double start = Seconds();
        benchmark::DoNotOptimize(scene.fCamera.PollEvent());
        busy += Seconds() - start;
        ++polls;
        state.PauseTiming();
        scene.fClock->Advance(kTick);
        state.ResumeTiming();
    }
    const double commands = double(scene.fBus.Log().Lines().size() - before) / double(polls ? polls : 1);
    state.counters["commands_per_poll"] = commands;
    std::printf("Idle back: %.1f us a poll, %.2f device commands a tick\n", 1e6 * busy / double(polls ? polls : 1),
                commands);
}
BENCHMARK(BM_CameraPollIdleBack)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SimRoundTrip0xDF(benchmark::State& state)
{
    sIdleBack scene;
    const uint8_t cdb[6] = {0xDF, 0x00, 0x00, 0x00, 0x02, 0x00};
    uint8_t reply[2] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(scene.fInterface->SendCommand(cdb, sizeof reply, reply, false));
}
BENCHMARK(BM_SimRoundTrip0xDF)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
