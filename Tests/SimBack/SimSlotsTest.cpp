// The simulated back's image slots: pictures filling on the clock, scripted camera-side
// exposures, the 0xE1 command and the selector-9 release, as the pages and the commands show them.
#include "SimExchange.h"
#include "SimFixture.h"

#include "USimPagesStatus.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

namespace {

// The clock stands still unless a test moves it: commands take no time.
sSimBackConfig Instant(sSimBackConfig config = sSimBackConfig())
{
    config.fCommandMilliseconds = 0;
    return config;
}

struct sSlotScene {
    CSimFixture fSim;
    explicit sSlotScene(const sSimBackConfig& config = sSimBackConfig())
        : fSim(Instant(config), CVirtualClock::eMode::kManual)
    {
        EXPECT_EQ(fSim.PassThrough().Open(), 0);
        Slots().SetSlotCount(3);
    }
    CSimSlots& Slots() { return fSim.Back().Slots(); }
    uint64_t Now() { return uint64_t(fSim.Clock().Peek()); }
    sSimSent Send(std::initializer_list<uint8_t> cdb, uint32_t length = 0)
    {
        return SendIn(fSim.PassThrough(), cdb, length);
    }
};

} // namespace

TEST(SimSlots, ScriptedExposuresFillOverTheirTimeAndWaitForAFreeSlot)
{
    sSlotScene scene;
    const uint64_t start = scene.Now();
    scene.Slots().SetNextImageId(40);
    for (uint64_t at : {100, 200, 300, 400})
        scene.Slots().ScriptRemoteExposure(start + at, 10000, 1000);
    EXPECT_EQ(scene.Slots().Snapshot(), std::vector<sSimSlot>(3, sSimSlot{0, 0, 0, 0, 0, 0}));

    scene.fSim.Clock().Advance(350);
    std::vector<sSimSlot> slots = scene.Slots().Snapshot();
    EXPECT_EQ(slots[0], (sSimSlot{1, 10000, 2500, 40, 0, 0}));
    EXPECT_EQ(slots[1], (sSimSlot{1, 10000, 1500, 41, 0, 0}));
    EXPECT_EQ(slots[2], (sSimSlot{1, 10000, 500, 42, 0, 0}));

    // Complete after the fill time, finished; the fourth waits for a slot.
    scene.fSim.Clock().Advance(900);
    slots = scene.Slots().Snapshot();
    EXPECT_EQ(slots[0], (sSimSlot{2, 10000, 10000, 40, 0, CSimSlots::kFinishedFlag}));
    EXPECT_EQ(slots[1].fState, 2u);
    EXPECT_EQ(slots[2].fState, 1u);

    // The host takes slot 1 as its current image and frees it with a zero-length read.
    EXPECT_EQ(scene.Send({0xE1, 0, 1, 0, 1, 0, 0, 0, 0, 0}).Status(), 0);
    EXPECT_EQ(scene.Slots().CurrentImage(), 1);
    EXPECT_EQ(scene.Send({0x28, 0, 9, 0, 0, 0, 0, 0, 0, 0}).Status(), 0);
    EXPECT_EQ(scene.Slots().CurrentImage(), -1);
    EXPECT_EQ(scene.Slots().Released(), 1u);
    scene.fSim.Clock().Advance(500);
    slots = scene.Slots().Snapshot();
    EXPECT_EQ(slots[1], (sSimSlot{1, 10000, 5000, 43, 0, 0}));

    // The pages report the same slots.
    CSimStatusPages& pages = scene.fSim.Back().StatusPages();
    EXPECT_EQ(pages.Values().fSlots, slots);
    EXPECT_EQ(pages.MemoryLength(), 6u + 3 * 20);
}

TEST(SimSlots, SlotCommandForms)
{
    sSlotScene scene;
    // A free slot cannot become the current image; a short block is refused.
    const sSimSent free = scene.Send({0xE1, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    EXPECT_EQ(free.Status(), kScsiStatusCheckCondition);
    EXPECT_EQ(free.SenseKey(), kSimSenseIllegalRequest);
    EXPECT_EQ(scene.Send({0xE1, 0, 0, 0, 0, 1}).Status(), kScsiStatusCheckCondition);

    // A camera-side release starts an exposure at once; a host release is only counted.
    scene.Slots().SetReleaseExposure(6000, 600);
    scene.Slots().SetNextImageId(7);
    EXPECT_EQ(scene.Send({0xE1, 0, 0, 0, 0, 1, 0, 0, 0, 0}).Status(), 0);
    EXPECT_EQ(scene.Send({0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Status(), 0);
    EXPECT_EQ(scene.Slots().CameraReleases(), 1u);
    EXPECT_EQ(scene.Slots().HostExposures(), 1u);
    scene.fSim.Clock().Advance(700);
    EXPECT_EQ(scene.Slots().Snapshot()[0], (sSimSlot{2, 6000, 6000, 7, 0, CSimSlots::kFinishedFlag}));
    EXPECT_EQ(scene.Slots().NextImageId(), 8u);

    // Image data through selector 9 is not served here; a release with no current image is
    // accepted and frees nothing.
    EXPECT_EQ(scene.Send({0x28, 0, 9, 0, 0, 0, 0, 0, 16, 0}, 16).Status(), kScsiStatusCheckCondition);
    EXPECT_EQ(scene.Send({0x28, 0, 9, 0, 0, 0, 0, 0, 0, 0}).Status(), 0);
    EXPECT_EQ(scene.Slots().Snapshot()[0].fState, 2u);
}

// A picture whose storing stops stays at half its size for good. The first generation reports it
// filling; a second-generation back hands it over held (with the preview flag where that marks a
// held picture) but never finished.
TEST(SimSlots, APictureWhoseStoringStopsIsNeverFinished)
{
    const struct {
        eSimGeneration fGeneration;
        int32_t fSensorType;
        uint32_t fState;
        uint8_t fFlags;
    } cases[] = {
        {eSimGeneration::kFirstGeneration, 6, 1, 0},
        {eSimGeneration::kR36, 8, 2, 0},
        {eSimGeneration::kR36, 12, 2, CSimSlots::kPreviewFlag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSensorType);
        sSimBackConfig config;
        config.fGeneration = c.fGeneration;
        config.fSensorType = c.fSensorType;
        sSlotScene scene(config);
        sSimFault stops;
        stops.fKind = eSimFaultKind::kStoringStops;
        scene.fSim.Back().Faults().Add(stops);
        scene.Slots().ScriptRemoteExposure(scene.Now(), 1000, 100);
        scene.Slots().ScriptRemoteExposure(scene.Now(), 1000, 100);
        scene.fSim.Clock().Advance(20);
        EXPECT_EQ(scene.Slots().Snapshot()[0].fCurrentSize, 200u);
        scene.fSim.Clock().Advance(100000);
        const std::vector<sSimSlot> slots = scene.Slots().Snapshot();
        EXPECT_EQ(slots[0], (sSimSlot{c.fState, 1000, 500, 1, 0, c.fFlags}));
        // Only the next picture: the one after it is stored whole.
        EXPECT_EQ(slots[1].fState, 2u);
        EXPECT_EQ(slots[1].fCurrentSize, 1000u);
        EXPECT_NE(slots[1].fFlags & CSimSlots::kFinishedFlag, 0);
    }
}

TEST(SimSlots, PreviewFlagIdZeroFaultAndFixedEntries)
{
    struct sCase {
        eSimGeneration fGeneration;
        int32_t fSensorType;
        uint8_t fFlags;
    } cases[] = {
        {eSimGeneration::kR36, 12, CSimSlots::kFinishedFlag | CSimSlots::kPreviewFlag},
        {eSimGeneration::kR36, 14, CSimSlots::kFinishedFlag | CSimSlots::kPreviewFlag},
        {eSimGeneration::kR36, 8, CSimSlots::kFinishedFlag},
        {eSimGeneration::kFirstGeneration, 12, CSimSlots::kFinishedFlag},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fSensorType);
        sSimBackConfig config;
        config.fGeneration = c.fGeneration;
        config.fSensorType = c.fSensorType;
        sSlotScene scene(config);
        scene.Slots().ScriptRemoteExposure(scene.Now(), 100, 0);
        EXPECT_EQ(scene.Slots().Snapshot()[0].fFlags, c.fFlags);
    }

    sSlotScene scene;
    sSimFault zero;
    zero.fKind = eSimFaultKind::kSlotIdZero;
    scene.fSim.Back().Faults().Add(zero);
    scene.Slots().SetNextImageId(5);
    scene.Slots().ScriptRemoteExposure(scene.Now(), 100, 0);
    scene.Slots().ScriptRemoteExposure(scene.Now(), 100, 0);
    std::vector<sSimSlot> slots = scene.Slots().Snapshot();
    EXPECT_EQ(slots[0].fImageId, 0u);
    EXPECT_EQ(slots[1].fImageId, 5u);
    // The fault answers no command of its own.
    EXPECT_EQ(scene.Send({0x5A, 0, 0x22, 0, 0, 0, 0, 0, 255, 0}, 255).Status(), 0);

    // Fixed entries stay as set, at the count set (at most 32).
    scene.Slots().SetSlots({sSimSlot{1, 900, 300, 3, 0x41, 0}});
    scene.fSim.Clock().Advance(100000);
    EXPECT_EQ(scene.Slots().Snapshot(), std::vector<sSimSlot>{(sSimSlot{1, 900, 300, 3, 0x41, 0})});
    scene.Slots().SetSlotCount(40);
    EXPECT_EQ(scene.Slots().SlotCount(), CSimSlots::kMaxSlots);
}
