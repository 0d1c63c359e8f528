// The simulated back's FireWire side: the boot state that 0xF1 brings, seen from SCSI, from the
// bus and from the sysfs tree the Linux bus reads; the JEDEC flash cycle by cycle; and the boot of
// a flashed image after a bus reset.
#include "FixtureFolder.h"
#include "SimExchange.h"
#include "SimFixture.h"
#include "UFireWireCdev.h"
#include "USimFireWire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kHigh = uint64_t(0xFFFF) << 32;
constexpr uint16_t kNode = CSimFireWireBus::kDefaultBackNode;

uint8_t InquiryStatus(CSimFixture& sim)
{
    return SendIn(sim.PassThrough(), {0x12, 0, 0, 0, 96, 0}, 96).Status();
}

// What the Linux bus reads from the simulated bus's sysfs tree (no node is opened).
bool CdevSeesSbp2Unit(CSimFireWireBus& bus)
{
    return CFireWireCdev(bus.SysfsRoot(), bus.SysfsRoot()).IsSbp2UnitPresent();
}

TEST(SimFireWire, BootStateAnswersOnlyOverFireWire)
{
    CSimFixture sim;
    ASSERT_EQ(sim.PassThrough().Open(), 0);
    CSimFireWireBus bus(&sim.Back());
    CFixtureFolder sysfs;
    bus.UseSysfsTree(sysfs.Path());
    uint32_t identity = 0;

    // Running normally: an SBP-2 unit, SCSI answers, the node refuses the registers.
    EXPECT_EQ(InquiryStatus(sim), kScsiStatusGood);
    EXPECT_TRUE(bus.IsSbp2UnitPresent());
    EXPECT_TRUE(CdevSeesSbp2Unit(bus));
    EXPECT_NE(bus.ReadQuadlet(kNode, kHigh | kFireWireIdentityRegister, 1, identity), 0);

    EXPECT_EQ(SendIn(sim.PassThrough(), {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).Status(), kScsiStatusGood);
    EXPECT_TRUE(sim.Back().FireWireNode().InBootState());
    EXPECT_EQ(InquiryStatus(sim), kScsiDeviceNotPresent);
    EXPECT_FALSE(bus.IsSbp2UnitPresent());
    EXPECT_FALSE(CdevSeesSbp2Unit(bus));
    EXPECT_EQ(bus.ListNodes(), std::vector<uint16_t>{kNode});
    EXPECT_EQ(bus.ReadQuadlet(kNode, kHigh | kFireWireIdentityRegister, 1, identity), 0);
    EXPECT_EQ(identity, kFireWireBackIdentity);
    EXPECT_EQ(bus.ReadQuadlet(kNode, kHigh | kFireWireIdentityRegister, 0, identity),
              kFireWireStaleGeneration);

    // A bus reset with nothing sound in the flash leaves the back where it is.
    bus.ResetBus();
    EXPECT_EQ(bus.BusGeneration(), 2u);
    EXPECT_TRUE(sim.Back().FireWireNode().InBootState());
    EXPECT_EQ(InquiryStatus(sim), kScsiDeviceNotPresent);

    // Another model of the back may take it out of the boot state.
    sim.Back().FireWireNode().SetBootState(false);
    EXPECT_EQ(InquiryStatus(sim), kScsiStatusGood);
    EXPECT_TRUE(bus.IsSbp2UnitPresent());
}

// One x16 bus cycle: data at a byte address, at a time on the flash's own clock.
struct sCycle {
    uint32_t fAddress;
    uint16_t fData;
    int64_t fNow = 0;
};

TEST(SimJedecFlash, CommandCycles)
{
    const sCycle unlock[] = {{0xAAAA, 0xAA}, {0x5554, 0x55}};
    struct sCase {
        const char* fName;
        std::vector<sCycle> fCycles;
        uint16_t fWord4;                        // the word at byte address 8 afterwards
        uint16_t fWord0;
        uint32_t fIgnored;
    };
    auto withUnlock = [&](std::vector<sCycle> rest) {
        std::vector<sCycle> cycles(std::begin(unlock), std::end(unlock));
        cycles.insert(cycles.end(), rest.begin(), rest.end());
        return cycles;
    };
    const std::vector<sCycle> erase = withUnlock({{0xAAAA, 0x80}, {0xAAAA, 0xAA}, {0x5554, 0x55}, {0xAAAA, 0x10}});
    auto afterErase = [&](std::vector<sCycle> rest) {
        std::vector<sCycle> cycles = erase;
        cycles.insert(cycles.end(), rest.begin(), rest.end());
        return cycles;
    };
    const sCase cases[] = {
        {"program clears bits only", withUnlock({{0xAAAA, 0xA0}, {8, 0x0F0F}}), 0x1234 & 0x0F0F, 0x1234, 0},
        {"program without unlock", {{0xAAAA, 0xA0}, {8, 0x0000}}, 0x1234, 0x1234, 0},
        {"unlock at the wrong address", {{0xAAAA, 0xAA}, {0x5555, 0x55}, {0xAAAA, 0xA0}, {8, 0}}, 0x1234, 0x1234, 0},
        {"the high byte of a command is not looked at", withUnlock({{0xAAAA, 0x77A0}, {8, 0x00FF}}), 0x0034, 0x1234, 0},
        {"chip erase", erase, 0xFFFF, 0xFFFF, 0},
        {"programming while erasing is ignored",
         afterErase(withUnlock({{0xAAAA, 0xA0}, {0, 0x0001, 99}})), 0xFFFF, 0xFFFF, 4},
        {"programming once the erase is done",
         afterErase({{0xAAAA, 0xAA, 100}, {0x5554, 0x55, 100}, {0xAAAA, 0xA0, 100}, {0, 0x0001, 100}}), 0xFFFF,
         0x0001, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CSimJedecFlash flash(16);
        for (const sCycle& cycle : c.fCycles)
            flash.Cycle(cycle.fAddress, cycle.fData, cycle.fNow);
        EXPECT_EQ(flash.Words()[4], c.fWord4);
        EXPECT_EQ(flash.Words()[0], c.fWord0);
        EXPECT_EQ(flash.IgnoredCycles(), c.fIgnored);
    }
}

// The boot image's check: the mark, its version values and its sum.
TEST(SimFireWire, BootImageIsReadOnlyWhenWhole)
{
    sSimBootImage version;
    version.fFirmwareNumber = 77;
    version.fFirmwareRevision = 4242;
    const std::vector<uint8_t> image = SimBootImage(version);
    sSimBootImage read;
    ASSERT_TRUE(SimReadBootImage(image, read));
    EXPECT_EQ(read.fFirmwareNumber, 77u);
    EXPECT_EQ(read.fFirmwareRevision, 4242u);
    std::vector<uint8_t> changed = image;
    changed[70000] ^= 1;
    EXPECT_FALSE(SimReadBootImage(changed, read));
    EXPECT_FALSE(SimReadBootImage(std::vector<uint8_t>(image.begin(), image.end() - 1), read));
}

}  // namespace
