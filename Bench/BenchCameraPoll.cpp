// The camera controller's event poll on the main loop's 0.3 s tick: without a device (the
// application's case), and with an idle first-generation back on the simulated bus after its
// first events (the virtual clock moves one tick per poll, so the driver's 35 ms status dedupe
// never hides a read), against one 0xDF round trip of the simulator measured in the same run, in
// alternating rounds. Goals: the no-device poll below 1 us, the device poll at most two round
// trips per tick; printed. And the camera proxy's poll, as the capture flow calls it, on an idle
// ready back whose commands take no time: its processor time a tick against the 0.3 s tick
// (goal at most 1 %), beside the no-device tick's.
#include "InstalledDebugManager.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraProxyDirect.h"
#include "UClock.h"
#include "UDevice.h"
#include "UDeviceManagerMac.h"
#include "UHWInterface.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBodyTable.h"
#include "USimBus.h"
#include "USimStatusModel.h"
#include "USimTetheredBack.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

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

// An idle back, attached and connected by the device manager and past its first events. With
// `reportsReady` its status follows what it does (it reports ready, so capture initialisation
// reads its calibration at the first ready event); without, its status word stays 0 and capture
// initialisation is tried again at every ready event.
// With `proxied`, a direct proxy over the camera polls it, as the capture flow has it done.
struct sIdleBack {
    explicit sIdleBack(bool reportsReady, bool proxied = false)
    {
        fMessages.AddText("Device#0", "No camera back");
        CScsiTaskRegistry::Instance().Reset();
        sSimBackConfig config;
        config.fGeneration = eSimGeneration::kFirstGeneration;
        // A back past its start: it reports device value 22, without which the driver reads the
        // device information again on every status poll.
        config.fDeviceValues[2] = 1;
        fBack = std::make_unique<CSimBack>(config);
        fBack->Status().FollowModel(reportsReady);
        // A back that reports its state sits on a body it knows: on none the driver never counts
        // it initialised, and every tick would read the display set-up again.
        if (reportsReady)
            fTable = SimMountKnownBody(*fBack);
        fBack->SetTransferRate(0);
        fBus.Plug(*fBack, kGuid);
        fManager = std::make_unique<CDeviceManagerMac>(fCamera, &fBus);
        fManager->Rescan(false, nullptr);
        for (int32_t i = 0; i < fManager->DeviceCount(); ++i)
            if (CHWInterface* device = fManager->GetDevice(i)->GetInterface(); device && device->GetDeviceKey() == kGuid) {
                fManager->SelectIndex(i);
                fInterface = device;
            }
        fCamera->InitCamera(nullptr, nullptr);
        if (proxied) {
            fProxy = std::make_unique<CCameraProxyDirect>(fCamera, fManager.get(), nullptr, 0);
            fOwnCamera.release();
            for (int i = 0; i < 8 && !fProxy->IsCameraReady(); ++i) {
                fProxy->PollEvent();
                fClock->Advance(kTick);
            }
            return;
        }
        for (int i = 0; i < 6; ++i) {
            if (fCamera->PollEvent() == 2)
                fCamera->InitCamera(nullptr, nullptr);
            fClock->Advance(kTick);
        }
    }
    ~sIdleBack()
    {
        fProxy.reset();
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
    std::unique_ptr<CSimBodyTable> fTable;
    CSimBus fBus;
    std::unique_ptr<CBenchCamera> fOwnCamera = std::make_unique<CBenchCamera>();   // unless the proxy has it
    CBenchCamera* fCamera = fOwnCamera.get();
    std::unique_ptr<CDeviceManagerMac> fManager;
    std::unique_ptr<CCameraProxyDirect> fProxy;
    CHWInterface* fInterface = nullptr;
};

void BM_CameraPollNoDevice(benchmark::State& state)
{
    CInstalledDebugManager<> debug;
    CScopedVirtualClock clock;
    CBenchCamera camera;
    camera.PollEvent();
    const double start = Seconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(camera.PollEvent());
    const double perCall = (Seconds() - start) / double(state.iterations());
    std::printf("No device: %.0f ns a poll over %lld polls (goal below 1 us)\n", 1e9 * perCall,
                static_cast<long long>(state.iterations()));
}
BENCHMARK(BM_CameraPollNoDevice)->Iterations(10000000);

// The poll of the idle back, one a tick, against one 0xDF round trip of the same back, in
// alternating rounds (the first side alternates too); the medians of the rounds' means.
void BM_CameraPollIdleBackAgainstRoundTrip(benchmark::State& state)
{
    constexpr int kRounds = 21;
    constexpr int kPerRound = 200;
    const bool reportsReady = state.range(0) != 0;
    sIdleBack scene(reportsReady);
    if (!scene.fInterface) {
        state.SkipWithError("the simulated back was not found");
        return;
    }
    const uint8_t cdb[6] = {0xDF, 0x00, 0x00, 0x00, 0x02, 0x00};
    uint8_t reply[2] = {};
    std::vector<double> polls, trips;
    size_t commands = 0;
    int64_t polled = 0;
    bool failed = false;
    auto pollRound = [&] {
        const size_t before = scene.fBus.Log().Lines().size();
        double busy = 0;
        for (int i = 0; i < kPerRound; ++i) {
            const double start = Seconds();
            benchmark::DoNotOptimize(scene.fCamera->PollEvent());
            busy += Seconds() - start;
            scene.fClock->Advance(kTick);
        }
        commands += scene.fBus.Log().Lines().size() - before;
        polled += kPerRound;
        polls.push_back(busy / kPerRound);
    };
    auto tripRound = [&] {
        const double start = Seconds();
        for (int i = 0; i < kPerRound; ++i)
            failed |= scene.fInterface->SendCommand(cdb, sizeof reply, reply, false) != 0;
        trips.push_back((Seconds() - start) / kPerRound);
    };
    for (auto _ : state)
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 0) {
                pollRound();
                tripRound();
            } else {
                tripRound();
                pollRound();
            }
        }
    // With ZR_BENCH_POLL_LOG set, the device commands of one more tick are printed.
    if (getenv("ZR_BENCH_POLL_LOG")) {
        const size_t before = scene.fBus.Log().Lines().size();
        scene.fClock->Advance(kTick);
        scene.fCamera->PollEvent();
        const std::vector<std::string> lines = scene.fBus.Log().Lines();
        for (size_t i = before; i < lines.size(); ++i)
            std::printf("%s\n", lines[i].c_str());
    }
    if (failed) {
        state.SkipWithError("a 0xDF round trip failed");
        return;
    }
    std::sort(polls.begin(), polls.end());
    std::sort(trips.begin(), trips.end());
    const double poll = polls[polls.size() / 2], trip = trips[trips.size() / 2];
    const double perTick = double(commands) / double(polled ? polled : 1);
    state.counters["round_trips_per_tick"] = poll / trip;
    state.counters["commands_per_tick"] = perTick;
    std::printf("Idle back (%s, capture status 0x%x), %d rounds of %d: %.1f us a poll (one a %lld ms tick, %.2f device commands a tick), one "
                "0xDF round trip %.1f us: the poll takes %.2f round trips (goal at most 2)\n",
                reportsReady ? "reports ready" : "status word 0", unsigned(scene.fCamera->GetCaptureStatusBits()),
                kRounds, kPerRound, 1e6 * poll, static_cast<long long>(kTick), perTick, 1e6 * trip, poll / trip);
}
BENCHMARK(BM_CameraPollIdleBackAgainstRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double ProcessSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// The proxy's poll, one a tick for 10,000 ticks: the processor time of the whole process (the
// simulated back's work included) a tick, against the tick, beside a proxy without a device.
void BM_ProxyPollIdleReadyBack(benchmark::State& state)
{
    constexpr int kTicks = 10000;
    sIdleBack scene(true, true);
    if (!scene.fInterface || !scene.fProxy->IsCameraReady()) {
        state.SkipWithError("the simulated back did not get ready");
        return;
    }
    double device = 0;
    int32_t events = 0;
    const size_t before = scene.fBus.Log().Count();
    for (auto _ : state) {
        const double start = ProcessSeconds();
        for (int i = 0; i < kTicks; ++i) {
            events += scene.fProxy->PollEvent() != 0;
            scene.fClock->Advance(kTick);
        }
        device = (ProcessSeconds() - start) / kTicks;
    }
    const double commands = double(scene.fBus.Log().Count() - before) / kTicks;
    double none = 0;
    {
        CCameraProxyDirect proxy(new CBenchCamera, nullptr, nullptr, 0);
        const double start = ProcessSeconds();
        for (int i = 0; i < kTicks; ++i) {
            benchmark::DoNotOptimize(proxy.PollEvent());
            scene.fClock->Advance(kTick);
        }
        none = (ProcessSeconds() - start) / kTicks;
    }
    const double tick = double(kTick) / 1000;
    state.counters["tick_share"] = device / tick;
    std::printf("Proxy poll, idle ready back: %.1f us of processor time a tick over %d ticks (%.2f device commands "
                "a tick, %d non-zero events), %.4f %% of the %.1f s tick (goal at most 1 %%); no device: %.2f us a "
                "tick (%.5f %%)\n",
                1e6 * device, kTicks, commands, events, 100 * device / tick, tick, 1e6 * none, 100 * none / tick);
}
BENCHMARK(BM_ProxyPollIdleReadyBack)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
