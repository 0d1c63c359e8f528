// The first-generation driver's live-video commands against a simulated back on the virtual
// clock: the parameter block against an independent model, the refusals without a live-video
// body, the run and stop with the run's averages, and the frame latch.
#include "DriverTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePage.h"
#include "UModePagesAux.h"
#include "UQuellmarinHW.h"
#include "USensorTables.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"
#include "USimStatusModel.h"
#include "USystemHelpers.h"
#include "UVideoCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Widens the access of the driver's running state with using-declarations, so a test can preset a
// flag and read a counter without going through a command. Nothing is overridden, so the
// live-video commands run exactly as in the base class.
class CLiveVideoDriver : public CQuellmarinHW {
public:
    using CQuellmarinHW::CQuellmarinHW;
    using CQuellmarinHW::fBody;
    using CQuellmarinHW::fBodyStatus;
    using CQuellmarinHW::fCaptureRecord;
    using CQuellmarinHW::fLiveVideoFrameLatched;
    using CQuellmarinHW::fLiveVideoFrames;
    using CQuellmarinHW::fLiveVideoPicturePending;
    using CQuellmarinHW::fLiveVideoPictures;
    using CQuellmarinHW::fLiveVideoRunning;
    using CQuellmarinHW::fLiveVideoStart;
    using CQuellmarinHW::fReady;
    using CQuellmarinHW::fRemotePolling;
    using CQuellmarinHW::fShortPolling;
    using CQuellmarinHW::fSingleFrameLiveVideo;

    // Writes the identity fields directly, so sensor, back type and revision are the test's choice
    // and no identification runs first. It can be called again on the same driver: the model test
    // changes only the back type this way.
    void Attach(int32_t sensorType, int32_t backType, uint32_t revision)
    {
        fConnectionMode = 1;
        fDeviceType = 1;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = revision;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = sensorType;
        fBackInfo.fBackProductCode = backType;
    }
    // Bit 0 of lvCap is what the support cases turn on: 1 and 5 give live video on body type 143,
    // 0 and 6 do not.
    void SetBody(int32_t type, uint32_t lvCap)
    {
        fBodyStatus.SetType(type);
        fBody.fLvCap = lvCap;
    }
};

sSimBackConfig LiveConfig(int32_t sensorType)
{
    sSimBackConfig config;
    config.fSensorType = sensorType;
    config.fSystemStatusPage = false;
    return config;
}

// A camera whose protocol object is the driver, on a back with a live-video body.
struct sLiveScene {
    // The driver is installed first, then given its identity and a body, because the live-video
    // commands refuse without a fitting body. The clock then moves on 1,000 ms, so no test sends
    // its first command at time zero.
    explicit sLiveScene(int32_t sensorType = 8, int32_t backType = 20, uint32_t revision = 140)
        : fSim(LiveConfig(sensorType))
    {
        SetDebugKey(fDebug.fManager, "livevideotimer");
        fDriver = InstallDriver<CLiveVideoDriver>(fCamera, fHw);
        fDriver->Attach(sensorType, backType, revision);
        fDriver->SetBody(143, 1);
        Back().Status().FollowModel(true);
        fSim.Clock().Advance(1000);
    }
    CSimBack& Back() { return fSim.Back(); }
    const sSimLiveVideo& Page() { return SimAux(Back()).fLiveVideo; }
    uint64_t Now() { return uint64_t(fSim.Clock().Peek()); }
    // Takes an absolute time. A time already passed leaves the clock alone: at = 900 with Now() =
    // 1,000 would otherwise hand Advance a step of -100.
    void AdvanceTo(uint64_t at)
    {
        if (at > Now())
            fSim.Clock().Advance(int64_t(at - Now()));
    }

    // Members are built in this order and destroyed in reverse, so the debug manager and the
    // simulated back outlive the interface and the camera that use them.
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    // Set by InstallDriver in the constructor; the scene does not delete it.
    CLiveVideoDriver* fDriver = nullptr;
};

// The count is stored as given while at most three windows are copied, so an empty list yields a
// block with a count of 0. All windows share the width 640.
sLiveVideoParameters Block(int32_t sampling, std::vector<std::pair<int32_t, int32_t>> windows, int32_t interval = 250)
{
    sLiveVideoParameters p;
    p.fSamplingFactor = sampling;
    p.fInterval = interval;
    p.fWindowCount = int32_t(windows.size());
    for (size_t i = 0; i < windows.size() && i < 3; ++i) {
        p.fWindowTops[i] = windows[i].first;
        p.fWindowHeights[i] = windows[i].second;
        p.fWindowWidths[i] = 640;
    }
    return p;
}

// One block handed to the driver and what came of it.
struct sLiveCase {
    // The driver fills in its block in place, so the block as asked is kept in fIn and the driver
    // works on fOut; the model has to be given the former.
    int32_t fSensor = 0, fBackType = 0;
    sLiveVideoParameters fIn, fOut;
    int32_t fGeometry[5] = {};          // the whole sensor as the driver reports it
    // Taken from the page as the back holds it after the write, not from the driver's block.
    int32_t fFirst = 0, fLast = 0, fRowStep = 0;
};

// Fifteen numbers: sensor, back type, sampling and count, three pairs of top and height, then the
// five geometry values. The same line is the model's input and the label of a failed check, so a
// failure can be replayed by hand. Windows beyond the count are still printed to keep the number
// of fields fixed.
std::string CaseLine(const sLiveCase& c)
{
    std::ostringstream line;
    line << c.fSensor << ' ' << c.fBackType << ' ' << c.fIn.fSamplingFactor << ' ' << c.fIn.fWindowCount;
    for (int32_t i = 0; i < 3; ++i)
        line << ' ' << c.fIn.fWindowTops[i] << ' ' << c.fIn.fWindowHeights[i];
    for (int32_t g : c.fGeometry)
        line << ' ' << g;
    return line.str();
}

}  // namespace

// Works in two passes: first every block goes through the driver and the results are collected,
// then the model runs once over all of them and the answers are compared in the same order. Ten
// blocks for each of twelve pairs of sensor and back type make 120 cases.
TEST(QuellmarinHWLiveVideo, ParametersAgreeWithAnIndependentModel)
{
    if (!HasProgram(kSystemPython))
        GTEST_SKIP() << "python3 is needed for the model";
    std::vector<sLiveCase> cases;
    // The sensor is part of the simulated back's configuration, so each one needs a scene of its
    // own; the back type is changed on the driver alone.
    for (int32_t sensor : {4, 6, 8, 12}) {
        sLiveScene scene(sensor);
        CLiveVideoDriver& d = *scene.fDriver;
        // The last shape is placed from this height. At sampling 1 it starts 20 rows above the end
        // and is 120 high, so 100 rows hang over.
        const int32_t bottom = d.GetWindowBottom(true) - d.GetWindowTop(1);
        for (int32_t backType : {20, 34, 40}) {
            d.Attach(sensor, backType, 140);
            for (int32_t sampling : {1, 3, 9}) {
                std::vector<std::vector<std::pair<int32_t, int32_t>>> shapes = {
                    {{40, 300}},
                    {{101, 180}},
                    // Reaches below the sensor: moved up to end on the bottom row.
                    {{bottom - 20 * sampling, 120}},
                };
                // Three windows are tried at sampling 1 alone, since several windows at sampling 3
                // are refused. Their tops are out of order and one height is odd, so the merge
                // cannot rely on a tidy list.
                if (sampling == 1)
                    shapes.push_back({{900, 100}, {101, 150}, {500, 51}});
                for (const auto& windows : shapes) {
                    sLiveCase c;
                    c.fSensor = sensor;
                    c.fBackType = backType;
                    c.fIn = Block(sampling, windows);
                    c.fOut = c.fIn;
                    c.fGeometry[0] = d.GetWindowTop(1);
                    c.fGeometry[1] = d.GetWindowLeft(1);
                    c.fGeometry[2] = d.GetWindowBottom(true);
                    c.fGeometry[3] = d.GetWindowRight(1);
                    c.fGeometry[4] = d.GetLineLength();
                    ASSERT_EQ(d.WriteLiveVideoParameters(c.fOut), 0) << CaseLine(c);
                    c.fFirst = scene.Page().fFirstRow;
                    c.fLast = scene.Page().fLastRow;
                    c.fRowStep = scene.Page().fRowStep;
                    EXPECT_EQ(scene.Page().fIntervalMs, 250u);
                    // What the back computed comes back into the block.
                    CModePageLiveVideoCF page;
                    // The page is read again after the write, so the block is compared with what
                    // the back reports now.
                    ASSERT_EQ(d.ReadModePage(page, kModePageLiveVideo), 0);
                    EXPECT_EQ(uint32_t(c.fOut.fFrameBytes), page.GetFrameBytes());
                    EXPECT_EQ(c.fOut.fRowWidth, page.GetFrameWidth());
                    EXPECT_EQ(c.fOut.fRowCount, page.GetFrameRows());
                    // Two zeros would pass the comparison above, so the row count must also be
                    // positive.
                    EXPECT_GT(c.fOut.fRowCount, 0);
                    EXPECT_EQ(c.fOut.fFirstImageRow, page.GetFirstImageRow());
                    EXPECT_EQ(c.fOut.fDeviceValue, c.fOut.fFirstImageRow);
                    // A fixed expectation beside the model's: a mistake shared by the driver and
                    // the model would still show here.
                    if (backType >= 34 && sampling == 3)
                        EXPECT_EQ(c.fOut.fPhaseFlags, 0) << CaseLine(c);
                    cases.push_back(c);
                }
            }
        }
    }

    // The process id in the name keeps test programs running side by side from writing to one
    // file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("live-video-cases-" + std::to_string(getpid()) + ".txt");
    {
        // The enclosing block closes the stream, so all lines are on disk before the model opens
        // the file.
        std::ofstream out(file);
        for (const sLiveCase& c : cases)
            out << CaseLine(c) << '\n';
    }
    const sCommandResult model =
        RunCommand(std::string(kSystemPython) + " '" ZR_LIVE_VIDEO_MODEL "' '" + file.string() + "'");
    // Removed before the status is checked, because a failed ASSERT leaves the test at once and
    // the file would stay behind.
    std::filesystem::remove(file);
    ASSERT_EQ(model.fStatus, 0) << model.fOutput;
    std::istringstream lines(model.fOutput);
    bool movedUp = false;
    for (const sLiveCase& c : cases) {
        // The model answers thirteen numbers for each case, in the order the cases were written.
        // Only the position ties an answer to its case.
        int32_t geometry[5], split, flags, pattern, first, last, rowStep, phase, top0;
        lines >> geometry[0] >> geometry[1] >> geometry[2] >> geometry[3] >> geometry[4] >> split >> flags >>
            pattern >> first >> last >> rowStep >> phase >> top0;
        // Tested after the read: the stream turns false as soon as one of the thirteen numbers is
        // missing.
        ASSERT_TRUE(lines) << "the model answered fewer cases";
        const sLiveVideoParameters& p = c.fOut;
        const std::string where = CaseLine(c);
        EXPECT_EQ(p.fSensorGeometry[0], geometry[0]) << where;
        EXPECT_EQ(p.fSensorGeometry[1], geometry[1]) << where;
        EXPECT_EQ(p.fSensorGeometry[2], geometry[2]) << where;
        EXPECT_EQ(p.fSensorGeometry[3], geometry[3]) << where;
        EXPECT_EQ(p.fSensorGeometry5, geometry[4]) << where;
        EXPECT_EQ(p.fSplitPosition, split) << where;
        EXPECT_EQ(p.fDeviceFlags, flags) << where;
        EXPECT_EQ(p.fReadoutPattern, pattern) << where;
        EXPECT_EQ(c.fFirst, first) << where;
        EXPECT_EQ(c.fLast, last) << where;
        EXPECT_EQ(c.fRowStep, rowStep) << where;
        EXPECT_EQ(p.fPhaseFlags, phase) << where;
        EXPECT_EQ(p.fWindowTops[0], top0) << where;
        EXPECT_EQ(p.fVerticalTrim, 0);
        EXPECT_EQ(p.fQuadrantSplitRow, 0);
        // True once a case ends exactly on the sensor's bottom row, which shows that the
        // overhanging shape did reach the code that moves a window.
        movedUp = movedUp || c.fLast == c.fGeometry[2];
    }
    EXPECT_TRUE(movedUp) << "some window reached below the sensor";
}

TEST(QuellmarinHWLiveVideo, NothingWithoutALiveVideoBody)
{
    const struct {
        int32_t fBodyType;
        uint32_t fLvCap;
        bool fBackValid;
        int32_t fSupport;
    } cases[] = {{250, 1, true, 0}, {143, 0, true, 0}, {143, 6, true, 0}, {143, 5, false, 0}, {143, 5, true, 1}};
    for (const auto& c : cases) {
        sLiveScene scene;
        CLiveVideoDriver& d = *scene.fDriver;
        d.SetBody(c.fBodyType, c.fLvCap);
        d.GetBackInfo()->fValid = c.fBackValid;
        EXPECT_EQ(d.GetLiveVideoSupport(), c.fSupport) << c.fBodyType << " " << c.fLvCap;
        EXPECT_EQ(d.GetLiveVideoFormat(), c.fSupport ? 65 : 0);
        EXPECT_EQ(d.SupportsLiveVideoMode(4), c.fSupport != 0);
        EXPECT_FALSE(d.SupportsLiveVideoMode(2));
        // Commands are tried only where the body itself rules live video out; the two cases with
        // capability 5 end with the queries.
        if ((c.fLvCap & 1) && c.fBodyType != 250)
            continue;
        sLiveVideoParameters p = Block(1, {{40, 300}});
        // The count is taken before both calls, so an unchanged log shows that the refusal comes
        // before any command.
        const size_t commands = scene.fSim.Log().Count();
        EXPECT_EQ(d.WriteLiveVideoParameters(p), -4);
        EXPECT_EQ(d.RunStopLiveVideo(true), -8);
        EXPECT_EQ(scene.fSim.Log().Count(), commands) << "nothing is sent";
        EXPECT_EQ(scene.Page().fRunning, 0);
        EXPECT_EQ(d.fLiveVideoRunning, 0);
    }
}

// While a run lasts the two counters count upwards; the stop replaces them with milliseconds per
// item. With 40 pictures in 10,000 ms, 40 becomes 250.
TEST(QuellmarinHWLiveVideo, StoppingTurnsTheCountersIntoAverages)
{
    sLiveScene scene;
    CLiveVideoDriver& d = *scene.fDriver;
    d.fCaptureRecord.fMinimumInterval = 500;
    // The time a start or stop took on the clock, from the capture start it sets.
    auto commandTime = [&d] { return uint64_t(d.fCaptureRecord.fLastCaptureStart) - 1500; };
    sLiveVideoParameters p = Block(3, {{40, 300}}, 240);
    ASSERT_EQ(d.WriteLiveVideoParameters(p), 0);

    // A run without pictures keeps the count at 0; it also shows how long a stop takes.
    ASSERT_EQ(d.RunStopLiveVideo(true), 0);
    // A rehearsal: the time from here to the moment the stop is noted is needed below to place the
    // real stop.
    const uint64_t before = scene.Now();
    ASSERT_EQ(d.RunStopLiveVideo(false), 0);
    const uint64_t stopTakes = commandTime() - before;
    EXPECT_EQ(d.fLiveVideoPictures, 0u);

    // Throws away the lines of the rehearsal, whose start would otherwise satisfy the search
    // below.
    TakeLogEntries();
    ASSERT_EQ(d.RunStopLiveVideo(true), 0);
    EXPECT_EQ(scene.Page().fRunning, 1);
    EXPECT_EQ(d.fLiveVideoRunning, 1);
    // Also checks the 1500 in commandTime: the capture start has to lie exactly that far past the
    // start of the run.
    EXPECT_EQ(commandTime(), d.fLiveVideoStart);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CQuellmarinHW::RunStopLiveVideo(T) Time="));
    EXPECT_EQ(d.fLiveVideoPictures, 0u);
    const uint64_t start = d.fLiveVideoStart;

    // One status poll after each frame of the 240 ms interval, 40 in all.
    for (uint64_t k = 1; k <= 40; ++k) {
        // Each poll comes 5 ms after its frame, the last at 9,605 ms. Frame 41 is due at 9,840 ms,
        // before the stop, but no poll picks it up.
        scene.AdvanceTo(start + 240 * k + 5);
        ASSERT_EQ(d.PollStatus(0, 100, nullptr), 0);
    }
    EXPECT_EQ(d.fLiveVideoPictures, 40u);
    EXPECT_EQ(d.fLiveVideoFrames, 40u);

    // Stopped 10,000 ms after the start.
    d.fReady = 1;
    d.fRemotePolling = 1;
    d.fShortPolling = 0;
    // The stop is sent early by its own duration, so the time it notes lands on 10,000 ms.
    scene.AdvanceTo(start + 10000 - stopTakes);
    ASSERT_EQ(d.RunStopLiveVideo(false), 0);
    ASSERT_GE(commandTime() - start, 10000u);
    // Forty milliseconds of slack is what the whole-number division allows: 10,039 / 40 is still
    // 250, while 10,040 / 40 is 251.
    ASSERT_LT(commandTime() - start, 10040u);
    EXPECT_EQ(d.fLiveVideoPictures, 250u) << "ms per picture";
    EXPECT_EQ(d.fLiveVideoFrames, 250u) << "ms per status poll";
    EXPECT_EQ(scene.Page().fRunning, 0);
    EXPECT_EQ(d.fLiveVideoRunning, 0);
    EXPECT_EQ(d.fShortPolling, 1) << "back to short-status polling";
    EXPECT_EQ(d.fRemotePolling, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CQuellmarinHW::RunStopLiveVideo(F) Time="));
}

TEST(QuellmarinHWLiveVideo, ARefusedPageIsTheCallersToSee)
{
    const struct {
        uint8_t fOpcode;             // MODE SENSE or MODE SELECT of the live-video page
        // A failed read of the page gives the same -4 and -8 as a body without live video; a
        // failed write gives -2 from both commands.
        int32_t fParameters, fRun;   // what the two commands answer
    } cases[] = {{0x5A, -4, -8}, {0x55, -2, -2}};
    for (const auto& c : cases) {
        sLiveScene scene;
        CLiveVideoDriver& d = *scene.fDriver;
        sSimFault fault;
        fault.fOpcode = c.fOpcode;
        fault.fPage = kModePageLiveVideo;
        fault.fKind = eSimFaultKind::kCheckCondition;
        fault.fSenseKey = kSimSenseIllegalRequest;
        fault.fAsc = kSimAscInvalidField;
        // Both commands below have to meet the fault, so it must not be used up by the first.
        fault.fCount = -1;
        scene.Back().Faults().Add(fault);
        sLiveVideoParameters p = Block(1, {{40, 300}});
        // Each capture has to be ended before the next pass begins one, since GoogleTest allows a
        // single capture of stderr at a time. The checks in between are EXPECTs, so the end is
        // reached even when one fails.
        testing::internal::CaptureStderr();
        EXPECT_EQ(d.WriteLiveVideoParameters(p), c.fParameters) << int(c.fOpcode);
        EXPECT_EQ(p.fFrameBytes, 0) << "nothing came back";
        EXPECT_EQ(d.RunStopLiveVideo(true), c.fRun);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(scene.Page().fRunning, 0);
        // Only a page that was read is written: then the running flag is as asked.
        EXPECT_EQ(d.fLiveVideoRunning, c.fOpcode == 0x55 ? 1 : 0);
    }
}

TEST(QuellmarinHWLiveVideo, TheFirstFrameOfARunOnlyArmsTheLatch)
{
    sLiveScene scene;
    CLiveVideoDriver& d = *scene.fDriver;
    sLiveVideoParameters p = Block(3, {{40, 300}}, 250);
    ASSERT_EQ(d.WriteLiveVideoParameters(p), 0);
    ASSERT_EQ(d.RunStopLiveVideo(true), 0);
    EXPECT_FALSE(d.LiveVideoReady()) << "no frame yet";

    // The first frame is due 250 ms after the start; the extra 10 ms put the clock past it.
    scene.fSim.Clock().Advance(260);
    EXPECT_FALSE(d.LiveVideoReady()) << "the first frame is not reported";
    EXPECT_EQ(d.fLiveVideoFrameLatched, 1);
    EXPECT_EQ(d.fLiveVideoPicturePending, 0);
    EXPECT_FALSE(d.LiveVideoReady()) << "no second frame yet";

    TakeLogEntries();
    scene.fSim.Clock().Advance(250);
    EXPECT_TRUE(d.LiveVideoReady());
    EXPECT_EQ(d.GetDataSource(), 2);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CQuellmarinHW::LiveVideoReady() Time="));
    // Asking does not use the picture up: the answer stays true with no new frame until ReadData
    // takes it.
    EXPECT_TRUE(d.LiveVideoReady()) << "pending until the frame is read";

    // The first block read of the frame takes it (the frame's samples do not matter here).
    scene.Back().RegisterReadSelector(83, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t length) {
        std::fill(bytes, bytes + length, uint8_t(0));
        return sSimReply::Good(length);
    });
    std::vector<uint8_t> block(4096);
    int32_t length = int32_t(block.size());
    bool last = false;
    EXPECT_EQ(d.ReadData(block.data(), &length, true, &last, false, false), 0);
    EXPECT_EQ(d.fLiveVideoPicturePending, 0);
    // The latch is still set here, so this answer comes from the lack of a new frame and not from
    // arming.
    EXPECT_FALSE(d.LiveVideoReady());

    // Another sampling arms the latch anew.
    sLiveVideoParameters detail = Block(1, {{40, 300}}, 250);
    // The run is not stopped in between. Going from sampling 3 to 1 is enough to clear the latch,
    // so the next frame is swallowed and the one after it is reported.
    ASSERT_EQ(d.WriteLiveVideoParameters(detail), 0);
    EXPECT_EQ(d.fLiveVideoFrameLatched, 0);
    scene.fSim.Clock().Advance(250);
    EXPECT_FALSE(d.LiveVideoReady());
    scene.fSim.Clock().Advance(250);
    EXPECT_TRUE(d.LiveVideoReady());
}

TEST(QuellmarinHWLiveVideo, SingleFrameOnlyAtFullResolutionOnSomeRevisions)
{
    const struct {
        uint32_t fRevision;
        int32_t fSampling;
        // 179 and 197 are the outermost revisions that pass, with 178 and 198 just outside; 190
        // lies between them but fails on its sampling of 3.
        bool fSingle;
    } cases[] = {{178, 1, false}, {179, 1, true}, {190, 3, false}, {197, 1, true}, {198, 1, false}};
    for (const auto& c : cases) {
        sLiveScene scene(8, 20, c.fRevision);
        CLiveVideoDriver& d = *scene.fDriver;
        sLiveVideoParameters p = Block(c.fSampling, {{40, 300}});
        TakeLogEntries();
        ASSERT_EQ(d.WriteLiveVideoParameters(p), 0);
        EXPECT_EQ(d.IsSingleFrameLiveVideo(), c.fSingle) << c.fRevision << " " << c.fSampling;
        char line[160];
        // Built after the write, because width, row count and bytes are filled in by the driver.
        // It stops at "Time=" since the duration is not known beforehand.
        std::snprintf(line, sizeof line,
                      "CQuellmarinHW::WriteLiveVideoParameters(%d x %d bytes=%d ms=250 sample=%d) Time=", p.fRowWidth,
                      p.fRowCount, p.fFrameBytes, c.fSampling);
        EXPECT_TRUE(LogHas(TakeLogEntries(), line)) << line;
    }
}

TEST(QuellmarinHWLiveVideo, WindowCountsOutsideTheMergeAreRefused)
{
    sLiveScene scene;
    // Both windows would be fine by themselves; more than one is accepted at sampling 1 but not
    // here.
    sLiveVideoParameters p = Block(3, {{40, 100}, {400, 100}});
    EXPECT_EQ(scene.fDriver->WriteLiveVideoParameters(p), -4);
    sLiveVideoParameters none = Block(1, {});
    for (int32_t count : {0, 4, -1}) {
        // Set by hand, because Block takes the count from its list and could not produce -1.
        none.fWindowCount = count;
        EXPECT_EQ(scene.fDriver->WriteLiveVideoParameters(none), -4) << count;
    }
}

TEST(SimLiveVideo, AFrameSignalEveryIntervalOnceRunning)
{
    sSimBackConfig config;
    config.fSensorType = 11;
    CSimBack back(config);
    CSimLiveVideo* live = SimLiveVideo(back);
    ASSERT_NE(live, nullptr);
    sSimLiveVideo& v = SimAux(back).fLiveVideo;
    v.fIntervalMs = 100;
    // A row step of 6 counts as sampling 3 on this sensor.
    v.fRowStep = 6;
    EXPECT_EQ(live->Sampling(back), 3u) << "row pairs on this sensor";
    EXPECT_FALSE(live->FrameSignal(1000, true)) << "stopped";
    live->NoteRunFlag(1, 1000);
    EXPECT_FALSE(live->FrameSignal(1099, true));
    // With false as the second argument the signal is only looked at. The frame of 1,100 ms is
    // therefore still there at 1,150, where true takes it.
    EXPECT_TRUE(live->FrameSignal(1100, false));
    EXPECT_TRUE(live->FrameSignal(1150, true));
    EXPECT_FALSE(live->FrameSignal(1199, true)) << "reported once";
    // The frames of 1,200, 1,300 and 1,400 ms have all passed by now, yet one call uses them all
    // up.
    EXPECT_TRUE(live->FrameSignal(1450, true)) << "frames missed come as one signal";
    EXPECT_FALSE(live->FrameSignal(1450, true));
    // Were the start moved to 1,460 here, the later frames would shift with it.
    live->NoteRunFlag(1, 1460);
    EXPECT_EQ(live->StartTime(), 1000u) << "a write while running keeps the run";
    live->NoteRunFlag(0, 1500);
    EXPECT_FALSE(live->FrameSignal(2000, true));
}
