// The first-generation driver's image slot table: pictures waiting in the back's slots entered
// in id order, handed out and dropped, released on the camera side and discarded; against
// simulated backs whose slots fill on the virtual clock, the commands checked as they reached
// the back.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesCapture.h"
#include "UModePagesStatus.h"
#include "UMutex.h"
#include "UQuellmarinHW.h"
#include "USimPagesCapture.h"
#include "USimSlots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The virtual clock cut to 32 bits, used both as the driver's time source and to measure its
// waits. Differences are taken unsigned, so they hold across a wrap.
uint32_t ClockTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// The least a camera has to offer here: time from the virtual clock, an empty host version and no
// fallback calibration. The shutter is a rational with the numerator in the upper 16 bits and the
// denominator in the lower.
class CTestCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return ClockTicks(); }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    void SetShutter(uint32_t rational) { fShutter = rational; }
};

// The driver with its state in reach. The camera body may allow a release from the host, and the
// status poll before a release may be answered without the back (with a hook that runs first).
class CSlotsHW : public CQuellmarinHW {
public:
    explicit CSlotsHW(CCameraHW& predecessor) : CQuellmarinHW(predecessor) {}

    bool CanReleaseFromHost() override { return fAllowRelease; }
    // The hook runs first in either mode, which gives a test a point between the call and the
    // release that follows. The plain answer reports no flags and success without sending
    // anything, so the poll leaves no line in the command log; flags may be null.
    int32_t ReadCaptureStateFlags(uint32_t* flags, int32_t interval) override
    {
        if (fBeforePoll)
            fBeforePoll();
        if (fPlainPoll) {
            if (flags)
                *flags = 0;
            return 0;
        }
        return CQuellmarinHW::ReadCaptureStateFlags(flags, interval);
    }

    // Reads the SystemStatus page as the status poll does and takes its slot list.
    bool ReadSystemStatus(sSlotRecord* first = nullptr)
    {
        // Leaves the driver in the state in which later polls follow this page. The result is
        // false for a missing page or a failed read, but also when entry 0 is not done yet, so
        // callers check the table as well.
        fSystemStatusState = 1;
        if (!fSystemStatusPage || ReadModePage(*fSystemStatusPage, 0x33) != 0)
            return false;
        return TranslateSystemMemory(first);
    }
    void SetBodyType(int32_t type) { fBodyStatus.fBodyType = type; }
    void SetDeviceAndSensor(int32_t deviceType, int32_t sensorType)
    {
        fDeviceType = deviceType;
        fBackInfo.fValid = 1;
        // Both values decide how a slot counts as done, so they are set together and the back
        // information is marked valid.
        fBackInfo.fSensorType = sensorType;
    }
    // Replaces the driver's own method: the value is merely recorded, and no command goes to the
    // back.
    void SetBackExposure(uint32_t ms) override { fCaptureRecord.fBackExposure = ms; }
    void SetPictureReady() { fPictureReady = 1; }
    bool PictureReadyFlag() const { return fPictureReady != 0; }
    uint32_t ReadLocation() const { return fPollRecord.fReadLocation; }
    void SetReadLocation(uint32_t location) { fPollRecord.fReadLocation = location; }

    // Off at first, so TakePictureFromCamera refuses until a test allows it.
    bool fAllowRelease = false;
    bool fPlainPoll = true;
    // Empty unless a test sets it, and skipped while empty.
    std::function<void()> fBeforePoll;
};

// Revision 170 lies above 133, the first one at which the memory page is read. The SystemStatus
// page is left out unless asked for, which selects the other slot list.
sSimBackConfig SlotBack(uint16_t revision = 170, bool systemStatus = false)
{
    sSimBackConfig config;
    config.fFirmwareRevision = revision;
    config.fSystemStatusPage = systemStatus;
    config.fBackSerial = 4711;
    return config;
}

struct sScene {
    // The order matters: the base object gets its clock, mutex and interface, then checks the
    // device, and the driver is built from it only afterwards. Four slots are set up before the
    // test starts.
    explicit sScene(const sSimBackConfig& config = SlotBack(), CVirtualClock::eMode mode = CVirtualClock::eMode::kAuto)
        : fSim(config, mode)
    {
        fHw.SetDeviceID(CDeviceID(9, 0));
        // With the virtual clock as time source, waits of 40 s and more cost no real time.
        fBase.SetTimeSource(&ClockTicks);
        fBase.SetHWMutex(NewMutex());
        fBase.SetInterface(&fHw);
        fBase.CheckDevice(false);
        fDriver = std::make_unique<CSlotsHW>(fBase);
        fDriver->ReadDeviceInfo();
        Slots().SetSlotCount(4);
        // Done last, so Commands() shows what the test itself caused and nothing of the set-up.
        fSim.Log().Clear();
    }
    CSimSlots& Slots() { return fSim.Back().Slots(); }
    // Pictures complete at once in the next free slots, with these ids.
    void Pictures(std::initializer_list<uint32_t> ids, uint32_t bytes = 5000)
    {
        for (uint32_t id : ids) {
            // Set anew before each picture, so the ids of a list need not follow one another.
            Slots().SetNextImageId(id);
            Slots().ScriptRemoteExposure(0, bytes, 0);
            Slots().Snapshot();
        }
    }
    // Works on one copy of the table, so the count and the entries belong to the same moment.
    std::vector<int32_t> Ids()
    {
        const sImageSlotTable table = fDriver->GetImageTable();
        return std::vector<int32_t>(
            [&] {
                std::vector<int32_t> ids;
                for (int32_t i = 0; i < table.fCount; ++i)
                    ids.push_back(table.fEntries[i].fImageId);
                return ids;
            }());
    }
    // The command blocks that reached the back, in hex.
    std::vector<std::string> Commands()
    {
        std::vector<std::string> cdbs;
        for (const std::string& line : fSim.Log().Lines()) {
            std::istringstream in(line);
            // A log line starts with the time, the kind and the command block, separated by
            // spaces; only the third is kept.
            std::string ms, kind, cdb;
            in >> ms >> kind >> cdb;
            cdbs.push_back(cdb);
        }
        return cdbs;
    }
    bool Sent(const std::string& cdb)
    {
        for (const std::string& sent : Commands())
            if (sent == cdb)
                return true;
        return false;
    }

    // The driver is declared last and so destroyed first, while the base object it was built from,
    // the camera and the interface are still there.
    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CTestCamera fCamera;
    CCameraHW fBase{&fCamera};
    std::unique_ptr<CSlotsHW> fDriver;
};

void SetKey(sScene& scene, const char* name, double value = 1)
{
    std::string key = name;
    scene.fDebug.fManager.SetKey(key, false, value);
}

} // namespace

TEST(QuellmarinHWSlots, MemoryPageFillsTheTableAndNextRemoteDropsEntries)
{
    sScene scene;
    SetKey(scene, "capturetiming");
    scene.Pictures({7, 8, 9});
    // Drops what was logged during set-up, so the searches below can match this poll alone.
    TakeLogEntries();
    int32_t count = 0;
    ASSERT_TRUE(scene.fDriver->PollForRemoteExposures(false, &count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{7, 8, 9}));
    EXPECT_EQ(scene.fDriver->GetImageTable().fNewestId, 9);
    EXPECT_EQ(scene.fDriver->GetImageSlotCount(), 4);
    std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "PollForRemoteExposures(F): Time="));
    EXPECT_TRUE(LogHas(log, "slot 0: st=Holding sz=5000/5000 id=7 fin=T prv=F"));
    EXPECT_TRUE(LogHas(log, "slot 2: st=Holding sz=5000/5000 id=9 fin=T prv=F"));
    EXPECT_EQ(scene.fDriver->GetNextRemoteImageId(), 7);

    // -1 drops the first entry whatever its id. The lowest valid id becomes the dropped id plus
    // one, here 7 + 1 = 8.
    scene.fDriver->NextRemote(-1);
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{8, 9}));
    EXPECT_EQ(scene.fDriver->GetImageTable().fLowestValidId, 8);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "NextRemote(-1),7"));
    // Picture 7 still sits in its slot: it is not entered a second time.
    ASSERT_TRUE(scene.fDriver->PollForRemoteExposures(false, nullptr));
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{8, 9}));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "PollForRemoteExposures(F) cnt=2(1:8,2:9)"));

    // An id drops the entries up to and including it: 8 goes and 9 stays.
    scene.fDriver->NextRemote(8);
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{9}));
    // An id beyond the newest empties the table, but the lowest valid id follows the last entry
    // dropped: 9 + 1 = 10, not 21. Pictures 10 to 20 can therefore still be entered later.
    scene.fDriver->NextRemote(20);
    EXPECT_TRUE(scene.Ids().empty());
    EXPECT_EQ(scene.fDriver->GetImageTable().fLowestValidId, 10);
    sImageSlotEntry entry;
    EXPECT_FALSE(scene.fDriver->GetCurrentMemorySlotState(&entry));
}

TEST(QuellmarinHWSlots, FillingPicturesOnlyWithTheFlagAndNoPageBeforeRevision133)
{
    sScene scene;
    scene.Slots().SetNextImageId(3);
    // Starts now and takes 1,000,000 ms to fill, so the slot is still filling through all the
    // checks below.
    scene.Slots().ScriptRemoteExposure(uint64_t(scene.fSim.Clock().Peek()), 8000, 1000000);
    EXPECT_FALSE(scene.fDriver->PollForRemoteExposures(false, nullptr));
    EXPECT_TRUE(scene.Ids().empty());
    EXPECT_TRUE(scene.fDriver->PollForRemoteExposures(true, nullptr));
    ASSERT_EQ(scene.Ids(), (std::vector<int32_t>{3}));
    sImageSlotEntry entry;
    ASSERT_TRUE(scene.fDriver->GetCurrentMemorySlotState(&entry));
    EXPECT_FALSE(entry.fDone);
    EXPECT_FALSE(entry.fFinished);
    // Half of the filling time has gone by, so about 4,000 of the 8,000 bytes are there.
    scene.fSim.Clock().Advance(500000);
    EXPECT_TRUE(scene.fDriver->HasPendingRemoteCapture()) << "some of it is stored";
    // The entry made by the earlier call is still in the table; the result speaks of finished
    // pictures, not of entries.
    EXPECT_FALSE(scene.fDriver->PollForRemoteExposures(false, nullptr)) << "nothing done yet";

    // 132 is the last revision below the limit: a picture is waiting, but the driver returns
    // before it sends anything.
    sScene old(SlotBack(132));
    old.Pictures({5});
    EXPECT_FALSE(old.fDriver->PollForRemoteExposures(true, nullptr));
    EXPECT_TRUE(old.Commands().empty());
}

TEST(QuellmarinHWSlots, TwentyEntriesAtMostTheRestPickedUpLater)
{
    sScene scene;
    // One slot more than the table has entries, holding ids 100 to 120.
    scene.Slots().SetSlotCount(21);
    scene.Slots().SetNextImageId(100);
    for (int i = 0; i < 21; ++i)
        scene.Slots().ScriptRemoteExposure(0, 1000, 0);
    scene.fDriver->PollForRemoteExposures(true, nullptr);
    std::vector<int32_t> ids = scene.Ids();
    ASSERT_EQ(ids.size(), 20u);
    EXPECT_EQ(ids.back(), 119);
    // Dropping 100 frees one place. Picture 120 was left out before and stayed in its slot, so the
    // next poll finds it.
    scene.fDriver->NextRemote(-1);
    scene.fDriver->PollForRemoteExposures(true, nullptr);
    ids = scene.Ids();
    ASSERT_EQ(ids.size(), 20u);
    EXPECT_EQ(ids.front(), 101);
    EXPECT_EQ(ids.back(), 120);
}

// An older picture found in a holding slot between the lowest valid id and the newest id goes to
// its place in id order.
TEST(QuellmarinHWSlots, OlderHoldingPictureInsertedInIdOrder)
{
    sScene scene;
    // The first number of a slot is its state, 1 filling and 2 holding; then come the full size,
    // the bytes stored and the image id. The last number holds the flags.
    scene.Slots().SetSlots({sSimSlot{2, 10, 10, 12, 0, 1}, sSimSlot{2, 10, 10, 14, 0, 1}});
    scene.fDriver->PollForRemoteExposures(false, nullptr);
    ASSERT_EQ(scene.Ids(), (std::vector<int32_t>{12, 14}));
    // Picture 13 turns up in the last slot after 14 has already been entered, so adding new
    // entries at the end would break the order.
    scene.Slots().SetSlots({sSimSlot{2, 10, 10, 12, 0, 1}, sSimSlot{2, 10, 10, 14, 0, 1}, sSimSlot{2, 10, 10, 13, 0, 1}});
    scene.fDriver->PollForRemoteExposures(false, nullptr);
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{12, 13, 14}));
    // The entry stands at place 1 but keeps slot number 2. Slot commands need the slot, so the two
    // must not be mixed up.
    EXPECT_EQ(scene.fDriver->GetImageTable().fEntries[1].fSlot, 2);
}

TEST(QuellmarinHWSlots, SystemStatusListKeepsEntryZeroAndSkipsIdZero)
{
    sScene scene(SlotBack(170, true));
    SetKey(scene, "DebugMemorySlots", 0);
    scene.Slots().SetSlots({sSimSlot{1, 900, 300, 10, 0, 0}, sSimSlot{2, 900, 900, 12, 0, 1}});
    // False although the read worked: entry 0 is picture 10, with 300 of its 900 bytes.
    ASSERT_FALSE(scene.fDriver->ReadSystemStatus());
    ASSERT_EQ(scene.Ids(), (std::vector<int32_t>{10, 12}));
    std::vector<std::string> log = TakeLogEntries();
    // The number in brackets is the place in the table, not the slot.
    EXPECT_TRUE(LogHas(log, "TranslateSystemMemory() new imageID=10 (Pending) in slot 0 300 bytes[0]"));
    EXPECT_TRUE(LogHas(log, "TranslateSystemMemory() new imageID=12 (Done) in slot 1 900 bytes[1]"));

    // A smaller id than entry 0 goes behind it; one between goes to its place; id 0 is skipped,
    // reported once in the life of the program.
    scene.Slots().SetSlots({sSimSlot{2, 900, 900, 10, 0, 1}, sSimSlot{2, 900, 900, 12, 0, 1},
                            sSimSlot{2, 500, 500, 5, 0, 1}, sSimSlot{2, 500, 500, 11, 0, 1},
                            sSimSlot{2, 500, 500, 0, 0, 1}});
    sSlotRecord first;
    // Picture 10 is now complete, so the result turns true and its record is handed back in first.
    EXPECT_TRUE(scene.fDriver->ReadSystemStatus(&first));
    EXPECT_EQ(first.fImageId, 10u);
    EXPECT_EQ(first.fCurrentSize, 900u);
    // Step by step: 5 goes behind entry 0 to give 10, 5, 12; then 11 goes before 12. Entry 0 keeps
    // its place because it may be the picture being read.
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{10, 5, 11, 12}));
    const sImageSlotTable table = scene.fDriver->GetImageTable();
    EXPECT_TRUE(table.fEntries[0].fDone);
    EXPECT_TRUE(table.fEntries[0].fFinished);
    EXPECT_EQ(table.fEntries[0].fCurrentSize, 900u);
    EXPECT_EQ(table.fNewestId, 12);
    log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "TranslateSystemMemory() imageID=10 in slot 0 900 bytes"));
    EXPECT_TRUE(LogHas(log, "new imageID=5 (Done) in slot 2 500 bytes[1]"));
    EXPECT_TRUE(LogHas(log, "new imageID=11 (Done) in slot 3 500 bytes[2]"));
    // The id-0 line may have been written by an earlier test of this program: once in all.
    int idZero = LogHas(log, "got an image with ID=0 in slot 4") ? 1 : 0;
    // Read again with the same slots, so the line about id 0 would have to appear now if it were
    // written on each pass.
    scene.fDriver->ReadSystemStatus();
    EXPECT_FALSE(LogHas(TakeLogEntries(), "got an image with ID=0"));
    EXPECT_LE(idZero, 1);
    EXPECT_EQ(scene.Ids().size(), 4u);

    // Picture 10 handed out while its slot still shows it: not entered again.
    scene.fDriver->NextRemote(-1);
    scene.fDriver->ReadSystemStatus();
    // Picture 5 stays although its id is below the 10 just handed out: only entry 0 was dropped.
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{5, 11, 12}));
}

TEST(QuellmarinHWSlots, SlotCountBeyondThePageReadsOnlyTheEntriesSent)
{
    sScene scene(SlotBack(170, true));
    scene.Slots().SetSlots({sSimSlot{2, 900, 900, 21, 0, 1}, sSimSlot{2, 900, 900, 22, 0, 1}});
    sSimFault fault;
    fault.fOpcode = 0x5A;
    fault.fKind = eSimFaultKind::kSlotCountBeyondPage;
    // The page claims 40 slots while it carries two entries, so a loop that trusted the count
    // would run past the data received.
    fault.fValue = 40;
    fault.fCount = -1;
    scene.fSim.Back().Faults().Add(fault);
    scene.fDriver->ReadSystemStatus();
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{21, 22}));
    sScene memory;
    memory.Slots().SetSlots({sSimSlot{2, 900, 900, 21, 0, 1}});
    memory.fSim.Back().Faults().Add(fault);
    memory.fDriver->PollForRemoteExposures(true, nullptr);
    EXPECT_EQ(memory.Ids(), (std::vector<int32_t>{21}));
    // The count follows the entries actually sent, not the 40 claimed. SetSlots had left this back
    // with a single slot.
    EXPECT_EQ(memory.fDriver->GetImageSlotCount(), 1);
}

TEST(QuellmarinHWSlots, ExposureTimeOfTheFirstEntryAndTheRemainingTime)
{
    sScene scene;
    // 5 over 2 seconds, which the table has to show as 5,000 / 2 = 2,500 ms.
    scene.fCamera.SetShutter(5u << 16 | 2);     // 2.5 s
    scene.Slots().SetNextImageId(30);
    scene.Slots().ScriptRemoteExposure(uint64_t(scene.fSim.Clock().Peek()), 1000, 100000);
    ASSERT_TRUE(scene.fDriver->PollForRemoteExposures(true, nullptr));
    const sImageSlotEntry entry = scene.fDriver->GetImageTable().fEntries[0];
    EXPECT_EQ(entry.fExposureTime, 2500u);
    // Goes in as the shortest exposure of interest and comes back as the time still to run, so it
    // has to be set before each call.
    int32_t remaining = 0;
    EXPECT_EQ(scene.fDriver->CountRemoteImages(true, nullptr, &remaining), 1);
    // A range rather than an exact value, since commands take up time on the clock before the
    // remainder is worked out.
    EXPECT_GT(remaining, 2000);
    EXPECT_LE(remaining, 2500);
    // The exposure of 2,500 ms is shorter than the 3,000 asked for, so it is passed over and 0
    // comes back.
    remaining = 3000;   // asks for exposures of at least 3 s
    scene.fDriver->CountRemoteImages(true, nullptr, &remaining);
    EXPECT_EQ(remaining, 0);

    scene.Pictures({31, 32});
    // Goes in as the last id already known and comes back as the newest. Pictures 31 and 32 lie
    // above 30, so the count is 2; asked again with 32, nothing is newer and the id stays.
    int32_t id = 30;
    EXPECT_EQ(scene.fDriver->CountRemoteImages(false, &id, nullptr), 2);
    EXPECT_EQ(id, 32);
    id = 32;
    EXPECT_EQ(scene.fDriver->CountRemoteImages(true, &id, nullptr), 0);
    EXPECT_EQ(id, 32);
    // The 2,500 ms exposure is over by now, so nothing remains of it.
    scene.fSim.Clock().Advance(3000);
    remaining = 0;
    scene.fDriver->CountRemoteImages(true, nullptr, &remaining);
    EXPECT_EQ(remaining, 0);
}

TEST(QuellmarinHWSlots, SlotCommandBlocksAndWaits)
{
    struct sCase {
        int32_t fSlot;
        int32_t fBody;
        uint32_t fExposure;
        const char* fCdb;
        // Byte 2 of the command is the slot and byte 4 is 1 when a slot is named; -1 leaves both
        // at 0. The wait grows to 76,000 ms only for body type 250 with the 60,000 ms exposure.
        // The same exposure on body type 99, or 30,000 ms on 250, stays at 40,000.
        uint32_t fWait;
    } cases[] = {
        {3, 99, 60000, "E1000300010000000000", 40000},
        {-1, 99, 0, "E1000000000000000000", 40000},
        {2, 250, 60000, "E1000200010000000000", 76000},
        {2, 250, 30000, "E1000200010000000000", 40000},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fCdb);
        sScene scene;
        scene.fDriver->SetBodyType(c.fBody);
        scene.fDriver->SetBackExposure(c.fExposure);
        // The picture flag and the read position are given values first, so it can be seen which
        // of them the command resets.
        scene.fDriver->SetPictureReady();
        scene.fDriver->SetReadLocation(4096);
        // The back stays busy, so the driver's wait runs to its limit and its length can be
        // measured.
        scene.fSim.Back().SetBusyUntilFurtherNotice();
        const uint32_t before = ClockTicks();
        // No picture was put into this scene, so naming any slot is refused with -2, while -1
        // names none and succeeds.
        EXPECT_EQ(scene.fDriver->SendSlotCommand(false, c.fSlot), c.fSlot >= 0 ? -2 : 0) << "a free slot is refused";
        const uint32_t waited = ClockTicks() - before;
        ASSERT_FALSE(scene.Commands().empty());
        EXPECT_EQ(scene.Commands()[0], c.fCdb);
        EXPECT_EQ(scene.fDriver->ReadLocation(), 0u);
        // A refused command keeps the picture flag and a successful one clears it; the read
        // position above goes back to 0 in both cases.
        EXPECT_EQ(scene.fDriver->PictureReadyFlag(), c.fSlot >= 0);
        if (c.fSlot >= 0)
            continue;
        EXPECT_GE(waited, c.fWait);
        // The second of slack covers the time the commands themselves take.
        EXPECT_LT(waited, c.fWait + 1000);
    }

    // The waits, with the slot holding a picture.
    for (const sCase& c : cases) {
        if (c.fSlot < 0)
            continue;
        SCOPED_TRACE(c.fWait);
        sScene scene;
        scene.Slots().SetSlotCount(4);
        // Slots 2 and 3, the ones the cases name, hold pictures, so the command is accepted and
        // the wait begins.
        scene.Slots().SetSlots({sSimSlot{}, sSimSlot{}, sSimSlot{2, 1, 1, 1, 0, 1}, sSimSlot{2, 1, 1, 2, 0, 1}});
        scene.fDriver->SetBodyType(c.fBody);
        scene.fDriver->SetBackExposure(c.fExposure);
        scene.fSim.Back().SetBusyUntilFurtherNotice();
        const uint32_t before = ClockTicks();
        // Success even though the back never became ready: a wait that runs out is not reported as
        // an error.
        EXPECT_EQ(scene.fDriver->SendSlotCommand(false, c.fSlot), 0);
        const uint32_t waited = ClockTicks() - before;
        EXPECT_GE(waited, c.fWait);
        EXPECT_LT(waited, c.fWait + 1000);
        EXPECT_EQ(scene.Slots().CurrentImage(), c.fSlot);
        // Skipping the wait.
        const uint32_t again = ClockTicks();
        // The back is still busy, so a short return can only come from skipping the wait.
        EXPECT_EQ(scene.fDriver->SendSlotCommand(true, c.fSlot), 0);
        EXPECT_LT(ClockTicks() - again, 1000u);
    }
}

TEST(QuellmarinHWSlots, DiscardsFreeTheSlotsAndEmptyTheTable)
{
    sScene scene;
    scene.Pictures({41, 42, 43});
    // The test has not polled before this, so the pictures found below were read by DiscardImage
    // itself. An id in no slot gives false.
    EXPECT_FALSE(scene.fDriver->DiscardImage(99));
    // A picture behind entry 0 leaves the table by itself; entry 0 still waits.
    EXPECT_TRUE(scene.fDriver->DiscardImage(42));
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{41, 43}));
    EXPECT_EQ(scene.Slots().Snapshot()[1].fState, 0u);
    EXPECT_EQ(scene.Slots().Released(), 1u);
    // Slot 1 is selected first and then released with the read command checked next, because the
    // release names no slot of its own.
    EXPECT_TRUE(scene.Sent("E1000100010000000000"));
    EXPECT_TRUE(scene.Sent("28000900000000000000"));

    EXPECT_TRUE(scene.fDriver->DiscardImage(41));
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{43}));
    // Put into a slot but not polled by the test, so the call below has to read the slots afresh
    // to find it.
    scene.Pictures({44});
    scene.fDriver->DiscardPendingImages();
    EXPECT_TRUE(scene.Ids().empty());
    // 41 and 42 were released one by one, and 43 and 44 by the last call.
    EXPECT_EQ(scene.Slots().Released(), 4u);
    for (const sSimSlot& slot : scene.Slots().Snapshot())
        EXPECT_EQ(slot.fState, 0u);
}

// A slot that never finishes no longer holds the release up for ever.
TEST(QuellmarinHWSlots, ReleaseBuffersGivesUpWaitingForTheSlots)
{
    sScene scene;
    // The slot stands at 10 of 9,000 bytes with nothing scripted to fill it, so waiting for it to
    // settle could go on without end.
    scene.Slots().SetSlots({sSimSlot{1, 9000, 10, 50, 0, 0}});
    TakeLogEntries();
    const uint32_t before = ClockTicks();
    scene.fDriver->ReleaseBuffers();
    const uint32_t waited = ClockTicks() - before;
    // The limit is 40,000 ms; the release is still sent after it, as the last command shows.
    EXPECT_GE(waited, 40000u);
    EXPECT_LT(waited, 41000u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "ReleaseBuffers() slots not settled after"));
    EXPECT_EQ(scene.Commands().back(), "28000900000000000000");

    // Part of the picture read: no wait, the release at the read location.
    scene.fSim.Log().Clear();
    scene.fDriver->SetReadLocation(0x1000);
    scene.fDriver->ReleaseBuffers();
    // One command in all: no slot list was read before the release.
    ASSERT_EQ(scene.Commands().size(), 1u);
    // Bytes 3 to 5 carry the position, highest byte first: 0x1000 becomes 00 10 00.
    EXPECT_EQ(scene.Commands()[0], "28000900100000000000");
}

TEST(QuellmarinHWSlots, TakePictureFromCamera)
{
    sScene scene;
    SetKey(scene, "capturetiming");
    // The camera body does not allow a release from the host, and this is found before any command
    // is sent.
    EXPECT_EQ(scene.fDriver->TakePictureFromCamera(), -8);
    EXPECT_TRUE(scene.Commands().empty());

    scene.fDriver->fAllowRelease = true;
    EXPECT_EQ(scene.fDriver->TakePictureFromCamera(), 0);
    // Byte 5 asks the camera to release; the slot bytes stay 0.
    EXPECT_EQ(scene.Commands(), (std::vector<std::string>{"E1000000000100000000"}));
    EXPECT_EQ(scene.Slots().CameraReleases(), 1u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "TakePictureFromCamera OK, retry: 0"));

    // Another thread holds the device through all ten attempts.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, done = false;
    std::thread holder;
    // Runs from inside the driver's status poll, between the call and the release. It must run
    // once per call, because assigning to a std::thread that is still joinable ends the program.
    scene.fDriver->fBeforePoll = [&] {
        holder = std::thread([&] {
            scene.fDriver->GetHWMutex()->Lock(true);
            std::unique_lock<std::mutex> lock(mutex);
            held = true;
            changed.notify_all();
            // Waiting gives up the local mutex but keeps the hardware mutex, so the device stays
            // taken until the test sets done.
            changed.wait(lock, [&] { return done; });
            scene.fDriver->GetHWMutex()->Unlock();
        });
        std::unique_lock<std::mutex> lock(mutex);
        // The poll does not return until the other thread has the device, so the first attempt
        // already meets a held lock and the result does not depend on timing.
        changed.wait(lock, [&] { return held; });
    };
    scene.fSim.Log().Clear();
    EXPECT_EQ(scene.fDriver->TakePictureFromCamera(), 2);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changed under the mutex, so the waiting thread cannot miss it between its test and its
        // sleep.
        done = true;
        changed.notify_all();
    }
    // The thread refers to locals of this test and has to end before they go.
    holder.join();
    EXPECT_TRUE(scene.Commands().empty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "TakePictureFromCamera hwProtect was locked, retry: 10"));
}

TEST(QuellmarinHWSlots, ResetCaptureModeWaitsForLatePicturesAndPutsThePageBack)
{
    sScene scene(SlotBack(230));
    sSimCaptureSettings settings = SimCaptureSettings(scene.fSim.Back());
    // Shows that the 500 ms found at the end come from the test and are not the back's default.
    ASSERT_EQ(settings.fShotInterval, 0u);
    // Remembered: 2,000 ms exposure and 500 ms interval.
    {
        CModePageCapture2 page(true);
        // Fills the page first; the two values set afterwards change only what the test is about.
        ASSERT_TRUE(scene.fDriver->PrepareCapturePage(page));
        page.SetExposureTime(2000);
        page.SetShotInterval(500);
        ASSERT_EQ(scene.fDriver->WriteModePage(page, 0x23), 0);
    }
    const uint64_t start = uint64_t(scene.fSim.Clock().Peek());
    scene.Slots().SetNextImageId(60);
    // At 4,000 ms the picture falls inside the 2,000 + 500 + 3,000 = 5,500 ms the reset waits
    // anyway.
    scene.Slots().ScriptRemoteExposure(start + 4000, 3000, 0);
    const uint32_t before = ClockTicks();
    EXPECT_EQ(scene.fDriver->ResetCaptureMode(), 0);
    const uint32_t waited = ClockTicks() - before;
    // 5,500 ms; the picture at 4,000 ms starts 3,000 ms more.
    EXPECT_GE(waited, 7000u);
    EXPECT_LT(waited, 7600u);
    EXPECT_TRUE(scene.Ids().empty());
    // The late picture is not merely left out of the table: its slot is freed as well.
    EXPECT_EQ(scene.Slots().Released(), 1u);
    settings = SimCaptureSettings(scene.fSim.Back());
    EXPECT_EQ(settings.fExposureTime, 2000u);
    EXPECT_EQ(settings.fShotInterval, 500u);
    EXPECT_EQ(settings.fShotKind, 16u);

    // Without late pictures the wait is the exposure, the interval and 3 s.
    const uint32_t second = ClockTicks();
    EXPECT_EQ(scene.fDriver->ResetCaptureMode(), 0);
    EXPECT_GE(ClockTicks() - second, 5500u);
    EXPECT_LT(ClockTicks() - second, 6000u);

    // The read of the capture page now fails with an illegal request, and the reset passes that on
    // as -2.
    scene.fSim.Back().Faults().Add({0x5A, 0x23, -1, 0, eSimFaultKind::kCheckCondition, 5, 0x24, 0, -1});
    EXPECT_EQ(scene.fDriver->ResetCaptureMode(), -2);
}

// The controller's thread polling the status and the fetcher's thread taking pictures on one
// driver: the table stays in id order and within its size while both change it, through either
// slot list.
TEST(QuellmarinHWSlots, TwoThreadsKeepTheTableConsistent)
{
    for (const bool systemStatus : {false, true}) {
        SCOPED_TRACE(systemStatus);
        sSimBackConfig config = SlotBack(170, systemStatus);
        // Commands take no time of their own, so the pictures' progress depends on the thread that
        // moves the clock.
        config.fCommandMilliseconds = 0;
        sScene scene(config);
        if (systemStatus)
            scene.fDriver->ReadSystemStatus();
        // From here on the clock moves only when the third thread moves it.
        scene.fSim.Clock().SetMode(CVirtualClock::eMode::kManual);
        // Eight slots for sixty pictures: room comes back only as the fetching thread releases
        // them.
        scene.Slots().SetSlotCount(8);
        scene.Slots().SetNextImageId(1);
        const uint64_t start = uint64_t(scene.fSim.Clock().Peek());
        for (int i = 0; i < 60; ++i)
            scene.Slots().ScriptRemoteExposure(start + 20 * i, 4000, 30);

        std::atomic<bool> stop{false};
        std::thread mover([&] {
            while (!stop) {
                // Steps of 1 ms with a yield between them let the other two threads run at many
                // different moments of the filling.
                scene.fSim.Clock().Advance(1);
                std::this_thread::yield();
            }
        });
        std::thread fetcher([&] {
            for (int i = 0; i < 200; ++i) {
                if (scene.fDriver->PollForRemoteExposures(false, nullptr)) {
                    const int32_t id = scene.fDriver->GetNextRemoteImageId();
                    sImageSlotEntry entry;
                    // The poll's result may be out of date by now because the other thread changes
                    // the table too, so the entry is fetched again and its done flag checked.
                    if (scene.fDriver->GetCurrentMemorySlotState(&entry) && entry.fDone) {
                        scene.fDriver->SendSlotCommand(true, entry.fSlot);
                        scene.fDriver->ReleaseBuffers();
                        // Dropped by id and not with -1, so the call refers to the picture just
                        // released even if the table has changed meanwhile.
                        scene.fDriver->NextRemote(id);
                    }
                }
            }
        });
        bool consistent = true;
        for (int i = 0; i < 400 && consistent; ++i) {
            bool force = false;
            scene.fDriver->PollStatus(1, 0, &force);
            int32_t id = 0;
            scene.fDriver->CountRemoteImages(true, &id, nullptr);
            // The checks run on a copy, so the table cannot change between two comparisons.
            const sImageSlotTable table = scene.fDriver->GetImageTable();
            consistent = table.fCount >= 0 && table.fCount <= sImageSlotTable::kEntries;
            for (int32_t e = 1; e < table.fCount && consistent; ++e)
                consistent = table.fEntries[e - 1].fImageId < table.fEntries[e].fImageId;
            for (int32_t e = 0; e < table.fCount && consistent; ++e)
                consistent = table.fEntries[e].fImageId >= table.fLowestValidId && table.fEntries[e].fImageId != 0;
        }
        // The fetching thread may be waiting on the clock, so the clock has to keep moving until
        // that thread has ended. The mover is stopped after it.
        fetcher.join();
        stop = true;
        mover.join();
        // Checked after both joins: leaving the test with a thread still joinable would end the
        // program.
        EXPECT_TRUE(consistent);
        // Without at least one release the table could look consistent merely because nothing
        // happened.
        EXPECT_GT(scene.Slots().Released(), 0u);
    }
}

// With the SystemStatus page in use the table follows the status poll's slot list.
TEST(QuellmarinHWSlots, SystemStatusPathThroughTheStatusPoll)
{
    sScene scene(SlotBack(170, true));
    // This first read switches the driver to the SystemStatus list that the polls below follow.
    scene.fDriver->ReadSystemStatus();
    scene.Slots().SetNextImageId(70);
    scene.Slots().ScriptRemoteExposure(uint64_t(scene.fSim.Clock().Peek()), 6000, 10000);
    scene.fSim.Clock().Advance(5000);
    // Starts at -1, so the 0 checked below must have been written by the call.
    int32_t count = -1;
    // True because filling pictures are asked for, while the count covers finished ones only: at
    // 5,000 of 10,000 ms there is none.
    EXPECT_TRUE(scene.fDriver->PollForRemoteExposures(true, &count));
    EXPECT_EQ(count, 0) << "none finished";
    EXPECT_EQ(scene.Ids(), (std::vector<int32_t>{70}));
    scene.fSim.Clock().Advance(1000);
    EXPECT_TRUE(scene.fDriver->HasPendingRemoteCapture());
    scene.fSim.Clock().Advance(1000);
    EXPECT_EQ(scene.fDriver->GetImageSlotCount(), 4);
    // Together with the steps before, at least 13,000 ms have passed, more than the 10,000 ms the
    // picture needs.
    scene.fSim.Clock().Advance(6000);
    EXPECT_TRUE(scene.fDriver->PollForRemoteExposures(false, &count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(scene.fDriver->GetImageTable().fEntries[0].fFinished);
}

// On device type 3 with sensor type 12 or 14 a picture counts as done by its preview flag.
TEST(QuellmarinHWSlots, DoneByThePreviewFlagOnlyOnDeviceType3WithSensorTypes12And14)
{
    const struct {
        int32_t fDevice;
        int32_t fSensor;
        bool fHoldingDone;
        bool fPreviewDone;
    } cases[] = {{3, 12, false, true}, {3, 14, false, true}, {3, 8, true, false}, {1, 12, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fDevice * 100 + c.fSensor);
        sScene scene;
        scene.fDriver->SetDeviceAndSensor(c.fDevice, c.fSensor);
        // Holding without its preview flag; filling with it.
        scene.Slots().SetSlots({sSimSlot{2, 10, 10, 1, 0, 1}, sSimSlot{1, 10, 5, 2, 0, 2}});
        // Filling pictures have to be included, or the second slot would be missing from the table
        // wherever it does not count as done.
        scene.fDriver->PollForRemoteExposures(true, nullptr);
        const sImageSlotTable table = scene.fDriver->GetImageTable();
        ASSERT_EQ(table.fCount, 2);
        EXPECT_EQ(bool(table.fEntries[0].fDone), c.fHoldingDone);
        EXPECT_EQ(bool(table.fEntries[1].fDone), c.fPreviewDone);
    }
}
