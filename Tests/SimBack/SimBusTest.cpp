// The bus that plugs simulated backs into the device registry, the determinism of a scripted
// exchange, and the captures a back will serve.
#include "SimExchange.h"
#include "SimFixture.h"
#include "USimCdbLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// Takes the fixture's back through unplug and replug while a second one stays connected, to show
// that an id belongs to the device and is kept for its return.
TEST(SimBus, BacksComeGoAndReturnUnderTheirIds)
{
    CSimFixture sim;
    CSimBack second;
    const uint64_t handle2 = sim.Bus().Plug(second, 0x2002, 0, true);
    EXPECT_TRUE(sim.Listener().ViaThunderbolt());
    EXPECT_EQ(sim.Bus().DeviceID(sim.Handle()), CDeviceID(9, 0));
    EXPECT_EQ(sim.Bus().DeviceID(handle2), CDeviceID(9, 1));
    ASSERT_EQ(sim.Bus().Devices().size(), 2u);
    ASSERT_EQ(sim.PassThrough().Open(), 0);

    // Holding the shared pointer keeps the old channel alive past the unplug, so it can still be
    // sent a command and compared with its successor.
    std::shared_ptr<CSimPassThrough> old = sim.Bus().PassThrough(sim.Handle());
    ASSERT_TRUE(sim.Bus().Unplug(sim.Handle()));
    // The handle outlives the unplug: a second Unplug reports false, and Replug below takes the
    // same handle.
    EXPECT_FALSE(sim.Bus().Unplug(sim.Handle()));
    // Whoever still holds the old channel finds the device not present.
    EXPECT_EQ(SendIn(*old, {0x12, 0, 0, 0, 96, 0}, 96).Status(), 4);
    EXPECT_FALSE(sim.Registry().IsRegistered(CDeviceID(9, 0)));
    EXPECT_EQ(sim.Bus().Devices().size(), 1u);

    ASSERT_TRUE(sim.Bus().Replug(sim.Handle()));
    EXPECT_FALSE(sim.Bus().Replug(sim.Handle()));
    // The unplug gives both the gone and the terminated event, and the replug gives returned
    // rather than a second arrived.
    EXPECT_EQ(sim.Listener().Events(), (std::vector<std::string>{"arrived 9-0", "arrived 9-1", "gone 9-0",
                                                                 "terminated 1", "returned 9-0"}));
    EXPECT_EQ(sim.Bus().DeviceID(handle2), CDeviceID(9, 1));
    sScsiEntry entry;
    ASSERT_TRUE(sim.Registry().Find(CDeviceID(9, 0), entry));
    EXPECT_EQ(entry.fDevice.get(), sim.Bus().PassThrough(sim.Handle()).get());
    // The old channel is still held, so its address can't have been reused: a different pointer
    // means replugging made a new channel.
    EXPECT_NE(entry.fDevice.get(), old.get());
    EXPECT_EQ(entry.fGuid, CSimFixture::kGuid);
}

// Checks which units the bus gives an id, under which numbers, and which of them the listener
// hears about.
TEST(SimBus, OtherVendorsInterconnectsAndUnits)
{
    CSimFixture sim;
    // Drops the arrival of the fixture's own back, so that the empty list below speaks for the two
    // backs plugged here.
    sim.Listener().ClearEvents();
    sSimBackConfig foreign;
    foreign.fVendor = "ACMEDISK";
    CSimBack other(foreign);
    // The id -1, -1 stands for a device that was not taken into the registry.
    EXPECT_EQ(sim.Bus().DeviceID(sim.Bus().Plug(other, 0x3003)), CDeviceID(-1, -1));

    CSimBack parallel;
    EXPECT_EQ(sim.Bus().DeviceID(sim.Bus().Plug(parallel, 0x4004, 3, false, "SCSI Parallel Interface")),
              CDeviceID(0, 0));
    EXPECT_TRUE(sim.Listener().Events().empty());

    // Each pair is the unit given to Plug and the unit expected in the registry entry: 0 to 7 are
    // kept, 8 and 9 become 0.
    const int32_t units[][2] = {{0, 0}, {1, 1}, {2, 2}, {7, 7}, {8, 0}, {9, 0}};
    // Each back has its own allocation, so the reference handed to Plug stays valid when the
    // vector grows.
    std::vector<std::unique_ptr<CSimBack>> backs;
    for (const auto& unit : units) {
        backs.push_back(std::make_unique<CSimBack>());
        const CDeviceID id = sim.Bus().DeviceID(sim.Bus().Plug(*backs.back(), 0x5000 + unit[0], unit[0]));
        sScsiEntry entry;
        ASSERT_TRUE(sim.Registry().Find(id, entry));
        EXPECT_EQ(entry.fID.GetUnit(), unit[1]) << "unit " << unit[0];
    }
}

// Works with a bare bus instead of the fixture, because the backs have to be plugged before Start
// is called.
TEST(SimBus, BacksPluggedBeforeStartAreReportedOnStart)
{
    CScopedVirtualClock clock;
    // The registry is one instance for the whole process, so it is emptied here and again at the
    // end to keep tests apart.
    CScsiTaskRegistry::Instance().Reset();
    CRecordingRegistryListener listener;
    CScsiTaskRegistry::Instance().SetListener(&listener);
    CSimBack first, second;
    {
        // The inner scope destroys the bus before the backs it was given and before the final
        // Reset.
        CSimBus bus;
        bus.Plug(first, 0x10);
        bus.Plug(second, 0x20);
        // Plug alone registers nothing; Start then reports the waiting backs in the order they
        // were plugged.
        EXPECT_EQ(CScsiTaskRegistry::Instance().Count(), 0);
        bus.Start(CScsiTaskRegistry::Instance());
        EXPECT_EQ(listener.Events(), (std::vector<std::string>{"arrived 9-0", "arrived 9-1"}));
        bus.Stop();
        bus.Unplug(1);                       // a stopped bus reports nothing
        // Both entries remain: neither Stop nor an unplug after it withdraws anything from the
        // registry.
        EXPECT_EQ(CScsiTaskRegistry::Instance().Count(), 2);
    }
    CScsiTaskRegistry::Instance().Reset();
}

namespace {

// INQUIRY, the status poll, the identity page, a data read, a reboot and the host's wait for the
// back to come back, as the first minutes with a back go.
std::string ScriptedExchange()
{
    // Each call builds its own fixture, so two runs share neither back nor log.
    CSimFixture sim;
    CSimPassThrough& device = sim.PassThrough();
    EXPECT_EQ(device.Open(), 0);
    // Each byte depends on its address alone, which keeps the data the same from run to run. The
    // read at 0x001000 below gives 0, 7, 14 and so on.
    sim.Back().RegisterReadSelector(2, [](CSimBack&, uint32_t address, uint8_t* bytes, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            bytes[i] = uint8_t((address + i) * 7);
        return sSimReply::Good(n);
    });
    SendIn(device, {0x12, 0, 0, 0, 96, 0}, 96);
    SendIn(device, {0xDF, 0, 0, 0, 2, 0}, 2);
    SendIn(device, {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x0C, 0}, 12);
    SendIn(device, {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 46);
    // Selector 2 in byte 2, address 0x001000 in bytes 3 to 5, length 0x000100 (256) in bytes 6 to
    // 8.
    SendIn(device, {0x28, 0, 2, 0, 0x10, 0, 0, 1, 0, 0}, 256);
    SendIn(device, {0xD0, 0, 0, 0, 0, 0}, 0);
    // Up to 30 INQUIRYs, 1000 ms apart. A '0' in byte 32, the first character of the revision,
    // means the back is not up yet.
    for (int attempt = 0; attempt < 30; ++attempt) {
        const sSimSent sent = SendIn(device, {0x12, 0, 0, 0, 96, 0}, 96);
        if (sent.fData[32] != '0')
            break;
        CurrentClock().Sleep(1000);
    }
    SendIn(device, {0x12, 0, 0, 0, 96, 0}, 96);
    return sim.Log().Text();
}

} // namespace

TEST(SimDeterminism, ScriptedExchangeMatchesTheGoldenLog)
{
    const std::string first = ScriptedExchange();
    // Comparing two runs first reports an exchange that varies even when the golden log is being
    // rewritten.
    EXPECT_EQ(ScriptedExchange(), first);
    const std::string path = std::string(ZR_SIM_GOLDEN_DIR) + "/ScriptedExchange.log";
    // Only a value starting with '1' rewrites the log. The test is then skipped, since comparing
    // with a file just written would prove nothing.
    if (const char* update = getenv("ZR_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(path, std::ios::binary) << first;
        GTEST_SKIP() << "golden log written to " << path;
    }
    // Binary mode here and in the writer keeps line ends untranslated, so the comparison is byte
    // for byte.
    std::ifstream golden(path, std::ios::binary);
    ASSERT_TRUE(golden.good()) << path;
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(first, expected.str());
}

// Ties a back's expected capture to the generator, so a test can work out what a back will serve
// without asking it.
TEST(SimScene, ExpectedCaptureIsTheGeneratorsCaptureOfTheBack)
{
    sSimBackConfig config;
    config.fSensorType = 8;
    config.fBackSerial = 4321;
    config.fScene.Parameters().fSeed = 40;
    CSimBack first(config), second(config);
    const sCaptureResult three = first.ExpectedCapture(3);
    ASSERT_FALSE(three.fBytes.empty());
    EXPECT_EQ(second.ExpectedCapture(3).fBytes, three.fBytes);
    const sCaptureResult four = first.ExpectedCapture(4);
    EXPECT_NE(four.fSamples, three.fSamples);

    // The scene's parameters lack the back's sensor type and serial, so both are filled in by
    // hand. The seed is the scene's plus the capture number: 40 + 3 = 43.
    sCaptureParameters parameters = config.fScene.Parameters();
    parameters.fSeed = 43;
    parameters.fSensorType = 8;
    parameters.fSerial = 4321;
    sCaptureResult made;
    ASSERT_EQ(MakeCapture(parameters, made), 0);
    EXPECT_EQ(made.fSamples, three.fSamples);
    EXPECT_EQ(made.fBytes, three.fBytes);
}
