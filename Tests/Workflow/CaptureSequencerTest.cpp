// Capture sequences on a manual clock: a scripted camera records every code it is sent and
// delivers each capture a second after it was asked for; the flow's task manager drives the
// rounds, countdowns and retries through the manual run-loop timers.
#include "FlowTestCamera.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "ManualRunLoopTimers.h"
#include "PlistTestSupport.h"
#include "TemporarySupportFolder.h"
#include "TestMessageFactory.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlow.h"
#include "UCaptureSequencer.h"
#include "UClock.h"
#include "UKeyCoder.h"
#include "UPreferences.h"
#include "UPresetHandler.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>

namespace {

constexpr uint32_t Packed(uint32_t numerator, uint32_t denominator)
{
    return numerator << 16 | denominator;
}

std::string Text(uint32_t rational)
{
    return std::to_string(rational >> 16) + "/" + std::to_string(rational & 0xFFFF);
}

// A camera whose answers the test sets; it records every aperture ("A") and shutter ("S") sent.
class CSequenceProxy : public CCameraProxyDirect {
public:
    CSequenceProxy() : CCameraProxyDirect(new CFlowTestCamera, nullptr, nullptr, 0) {}
    bool CanCaptureType(bool remote, int32_t) override
    {
        fAskedRemote = fAskedRemote || remote;
        if (fYesFirst > 0) {
            --fYesFirst;
            return true;
        }
        if (fBusyAnswers > 0) {
            --fBusyAnswers;
            return false;
        }
        return fCanCapture;
    }
    bool IsReadyForCapture(bool) override { return fReady; }
    int32_t GetCameraAperture() override { return int32_t(fAperture); }
    int32_t SetCameraAperture(int32_t value) override
    {
        fAperture = uint32_t(value);
        fSent.push_back("A " + Text(fAperture));
        return 0;
    }
    int32_t GetCameraExposure() override { return int32_t(fShutter); }
    int32_t SetCameraExposure(int32_t value) override
    {
        fShutter = uint32_t(value);
        fSent.push_back("S " + Text(fShutter));
        return 0;
    }

    uint32_t fAperture = Packed(8, 1);    // code 72
    uint32_t fShutter = Packed(1, 125);   // code 84
    bool fCanCapture = true;
    bool fReady = true;
    int32_t fYesFirst = 0;      // this many "can capture" answers first,
    int32_t fBusyAnswers = 0;   // then this many "cannot capture" answers
    bool fAskedRemote = false;
    std::vector<std::string> fSent;
};

class CSequenceFlow : public CCaptureFlow {
public:
    CSequenceFlow(CTaskManager* manager, CCameraProxy* proxy) : CCaptureFlow(manager) { fCameraProxy = proxy; }
};

struct sStatus {
    uint64_t fStep;
    int32_t fRoundsLeft;
    int32_t fState;
    uint64_t fTime;
    std::string fText;
};

struct sShot {
    uint64_t fTime;
    std::string fCodes;
};

class CaptureSequencerTest : public testing::Test {
protected:
    CaptureSequencerTest()
    {
        gRunLoopTimers = &fTimers;
        fMessages.fEnglishFile = std::string(ZR_TEST_SOURCE_DIR) + "/../../Resources/English.lproj/Localizable.strings";
        fMessages.LoadTables();
        fFlow = std::make_unique<CSequenceFlow>(&fManager, &fProxy);
        fSequencer = fFlow->GetCaptureSequencer();
        fSequencer->SetStatusCallback(Status, this);
        fSequencer->SetCaptureCallback(Capture, this);
        TakeLogEntries();
    }
    ~CaptureSequencerTest() override
    {
        fFlow.reset();
        gRunLoopTimers = nullptr;
    }

    static void Status(void* data, uint64_t step, int32_t roundsLeft, int32_t state)
    {
        auto* test = static_cast<CaptureSequencerTest*>(data);
        test->fStatus.push_back(
            {step, roundsLeft, state, test->fTimers.GetMilliseconds(), test->fSequencer->StatusText()});
    }

    // Takes the shot with the camera's codes of the moment; unless told otherwise the capture
    // arrives a second later.
    static int32_t Capture(void* data)
    {
        auto* test = static_cast<CaptureSequencerTest*>(data);
        const int32_t answer = test->fAnswers.empty() ? 0 : test->fAnswers.front();
        if (!test->fAnswers.empty())
            test->fAnswers.pop_front();
        test->fShots.push_back(
            {test->fTimers.GetMilliseconds(), Text(test->fProxy.fAperture) + " " + Text(test->fProxy.fShutter)});
        if (answer >= 0 && test->fArrives)
            test->fTimers.ScheduleTimer(1.0, false, [test] { test->fSequencer->CaptureFinished(test->fArrival); });
        return answer;
    }

    void SetSequence(std::vector<sCaptureStep> steps, int32_t rounds, uint32_t interval, uint32_t preDelay = 0)
    {
        fSequencer->ClearSteps();
        for (const sCaptureStep& step : steps)
            fSequencer->InsertStep(step, -1);
        fSequencer->SetRepeatCount(rounds);
        fSequencer->SetRepeatInterval(interval);
        fSequencer->SetPreDelay(preDelay);
        fStatus.clear();
    }

    // The status callbacks that report a move: the countdown's repeat what was reported (its
    // last tick, a second after a round started, reports the running round once and stops).
    std::vector<std::string> Moves() const
    {
        std::vector<std::string> moves;
        for (size_t i = 0; i < fStatus.size(); ++i) {
            const sStatus& s = fStatus[i];
            const sStatus* before = i > 0 ? &fStatus[i - 1] : nullptr;
            if (before && before->fState == s.fState && before->fStep == s.fStep &&
                before->fRoundsLeft == s.fRoundsLeft)
                continue;
            moves.push_back(std::to_string(s.fTime) + ": " + std::to_string(s.fStep) + " " +
                            std::to_string(s.fRoundsLeft) + " " + std::to_string(s.fState));
        }
        return moves;
    }

    // The sequencer reads "now" from the installed clock, which the timers move with them.
    CScopedVirtualClock fClock{CVirtualClock::kDefaultStart, CVirtualClock::eMode::kManual};
    CManualRunLoopTimers fTimers;
    CTemporarySupportFolder fSupport;
    CInstalledStreamFactory fFactory;
    CTestMessageFactory fMessages;
    CTaskManagerMac fManager;
    CSequenceProxy fProxy;
    std::unique_ptr<CSequenceFlow> fFlow;
    CCaptureSequencer* fSequencer = nullptr;
    std::vector<sStatus> fStatus;
    std::vector<sShot> fShots;
    std::deque<int32_t> fAnswers;   // the capture callback's answers in turn; then 0
    bool fArrives = true;
    int32_t fArrival = 0;   // what each arriving capture reports
};

}   // namespace

TEST_F(CaptureSequencerTest, TwoRoundsOfThreeStepsAtAMinute)
{
    // The second step opens a stop and lengthens a stop; the third keeps that aperture.
    SetSequence({{0, 0}, {12, 12}, {12, -12}}, 2, 60);
    ASSERT_EQ(fSequencer->StartOrPause(), 0);
    fTimers.Advance(200000);

    EXPECT_EQ(Moves(), (std::vector<std::string>{"0: 0 1 2", "1000: 1 1 2", "2000: 2 1 2", "3000: 3 0 3",
                                                 "60000: 0 0 2", "61000: 1 0 2", "62000: 2 0 2", "63000: 3 0 7"}));
    // The interval counts down once a second until the next round starts.
    uint64_t last = 3000;
    int32_t ticks = 0;
    for (const sStatus& s : fStatus)
        if (s.fState == 3 && s.fTime > 3000) {
            EXPECT_EQ(s.fTime, last + 1000);
            last = s.fTime;
            ++ticks;
        }
    EXPECT_EQ(ticks, 57);
    // A shift equal to the one applied is not sent again; each round ends on the start codes.
    const std::vector<std::string> round = {"A 56/10", "S 1/60", "S 1/250", "A 8/1", "S 1/125"};
    std::vector<std::string> twice = round;
    twice.insert(twice.end(), round.begin(), round.end());
    EXPECT_EQ(fProxy.fSent, twice);
    ASSERT_EQ(fShots.size(), 6u);
    EXPECT_EQ(fShots[0].fCodes, "8/1 1/125");
    EXPECT_EQ(fShots[1].fCodes, "56/10 1/60");
    EXPECT_EQ(fShots[2].fCodes, "56/10 1/250");
    EXPECT_EQ(fShots[3].fTime, 60000u);
    EXPECT_FALSE(fProxy.fAskedRemote);
    // The texts of a run of two rounds.
    EXPECT_EQ(fStatus[0].fText, "Capture sequence running: round 1 of 2");
    EXPECT_EQ(fStatus[3].fText, "Next round in 57s");
    EXPECT_EQ(fStatus.back().fText, "Capture sequence done");
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kDone);
    EXPECT_EQ(fTimers.CountTimers(), 0u);
}

TEST_F(CaptureSequencerTest, PreDelayCountsDownToTheFirstRound)
{
    SetSequence({{0, 0}}, 1, 0, 5);
    ASSERT_EQ(fSequencer->StartOrPause(), 0);
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kWaitingFirstRound);
    fTimers.Advance(600);
    EXPECT_EQ(fSequencer->StatusText(), "Sequence starts in 4s");   // 4.4 s left
    EXPECT_EQ(fSequencer->ShortStatusText(), "4s");
    fTimers.Advance(4200);
    EXPECT_EQ(fSequencer->StatusText(), "Sequence starts in 1s");   // 0.2 s left
    fTimers.Advance(10000);
    std::vector<uint64_t> countdown;
    for (const sStatus& s : fStatus)
        if (s.fState == 1)
            countdown.push_back(s.fTime);
    EXPECT_EQ(countdown, (std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000}));
    ASSERT_EQ(fShots.size(), 1u);
    EXPECT_EQ(fShots[0].fTime, 5000u);
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kDone);
    EXPECT_EQ(fTimers.CountTimers(), 0u);
}

TEST_F(CaptureSequencerTest, PauseAndResume)
{
    SetSequence({{6, 0}}, 2, 10);
    ASSERT_EQ(fSequencer->StartOrPause(), 0);
    fTimers.Advance(2000);
    ASSERT_EQ(fSequencer->GetState(), CCaptureSequencer::kWaitingNextRound);
    EXPECT_EQ(fSequencer->ShortStatusText(), "2/2 8s");
    ASSERT_EQ(fSequencer->StartOrPause(), 0);
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kPaused);
    EXPECT_EQ(fSequencer->StatusText(), "Capture sequence paused");
    EXPECT_EQ(fTimers.CountTimers(), 0u);
    // Resumed after the planned start, the round starts at once.
    fTimers.Advance(18000);
    EXPECT_EQ(fShots.size(), 1u);
    fSequencer->StartOrPause();
    ASSERT_EQ(fShots.size(), 2u);
    EXPECT_EQ(fShots[1].fTime, 20000u);

    // A capture that ends while paused clears the pending flag and goes no further until resumed.
    fTimers.Advance(5000);
    ASSERT_EQ(fSequencer->GetState(), CCaptureSequencer::kDone);
    SetSequence({{0, 0}, {0, 12}}, 1, 0);
    fArrives = false;
    fShots.clear();
    ASSERT_EQ(fSequencer->StartOrPause(), 0);
    fSequencer->SetCapturePending(true);
    fSequencer->StartOrPause();
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kPaused);
    fSequencer->CaptureFinished(0);
    EXPECT_FALSE(fSequencer->IsCapturePending());
    fTimers.Advance(1000);
    EXPECT_EQ(fShots.size(), 1u);
    fSequencer->StartOrPause();
    EXPECT_EQ(fShots.size(), 2u);
    EXPECT_EQ(fSequencer->GetCurrentStep(), 1u);
}

TEST_F(CaptureSequencerTest, BusyOrUnreadyCameraIsRetried)
{
    struct sCase {
        const char* fName;
        int32_t fYesFirst;   // "can capture" answers before the camera turns busy
        int32_t fBusyAnswers;
        size_t fStepCount;
        int32_t fCaptureType;
        bool fReady;
        std::deque<int32_t> fAnswers;
        uint64_t fShotTime;     // of the shot that was taken, from the start
        size_t fBusyMessages;   // of StartStep or NextStep
    };
    const sCase cases[] = {
        {"busy camera", 1, 3, 1, 0, true, {}, 900, 3},
        {"busy between steps", 2, 2, 2, 0, true, {}, 1600, 2},
        {"camera not ready", 1, 0, 1, 0, false, {}, 300, 0},
        {"multi-shot type 1", 1, 0, 1, 1, true, {}, 300, 0},
        {"multi-shot type 2", 1, 0, 1, 2, true, {}, 300, 0},
        {"multi-shot type 7", 1, 0, 1, 7, true, {}, 300, 0},
        {"capture not taken yet", 1, 0, 1, 0, true, {kErrCaptureNotTaken, kErrCaptureNotTaken}, 600, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        SetSequence(std::vector<sCaptureStep>(c.fStepCount), 1, 0);
        fShots.clear();
        fProxy.fCaptureType = c.fCaptureType;
        fProxy.fReady = c.fReady;
        fProxy.fYesFirst = c.fYesFirst;
        fProxy.fBusyAnswers = c.fBusyAnswers;
        fAnswers = c.fAnswers;
        TakeLogEntries();
        const uint64_t start = fTimers.GetMilliseconds();
        fSequencer->StartOrPause();
        fTimers.Advance(200);
        fProxy.fReady = true;   // an unready camera becomes ready; multi-shot still retries
        fTimers.Advance(3000);
        size_t busy = 0;
        for (const std::string& entry : TakeLogEntries())
            busy += entry.find("CCaptureSequencer::StartStep busy") != std::string::npos ||
                    entry.find("CCaptureSequencer::NextStep busy") != std::string::npos;
        EXPECT_EQ(busy, c.fBusyMessages);
        const size_t expectedShots = c.fAnswers.size() + c.fStepCount;
        ASSERT_EQ(fShots.size(), expectedShots);
        EXPECT_EQ(fShots.back().fTime - start, c.fShotTime);
        EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kDone);
        EXPECT_EQ(fTimers.CountTimers(), 0u);
    }
}

TEST_F(CaptureSequencerTest, FailuresEndTheSequenceOnTheStartCodes)
{
    struct sCase {
        const char* fName;
        bool fCallback;
        int32_t fAnswer;    // of the capture callback
        int32_t fArrival;   // what the capture's end reports
        bool fCancel;       // cancelled while the first capture is under way
        int32_t fState;
    };
    const sCase cases[] = {
        {"no capture callback", false, 0, 0, false, CCaptureSequencer::kFailed},
        {"failing callback", true, kErrFailed, 0, false, CCaptureSequencer::kFailed},
        {"failed capture", true, 0, kErrFailed, false, CCaptureSequencer::kFailed},
        {"cancelled capture", true, 0, kErrNotNow, false, CCaptureSequencer::kCancelled},
        {"cancel", true, 0, 0, true, CCaptureSequencer::kCancelled},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        SetSequence({{12, 12}, {0, 0}}, 3, 60);
        fSequencer->SetCaptureCallback(c.fCallback ? Capture : nullptr, this);
        fAnswers = {c.fAnswer};
        fArrival = c.fArrival;
        fProxy.fSent.clear();
        fSequencer->StartOrPause();
        fTimers.Advance(500);
        if (c.fCancel)
            EXPECT_EQ(fSequencer->Cancel(), 0);
        fTimers.Advance(100000);
        EXPECT_EQ(fSequencer->GetState(), c.fState);
        EXPECT_EQ(fSequencer->GetRepeatsLeft(), 0);
        EXPECT_EQ(fSequencer->GetCurrentStep(), 2u);
        EXPECT_EQ(fProxy.fSent, (std::vector<std::string>{"A 56/10", "S 1/60", "A 8/1", "S 1/125"}));
        EXPECT_EQ(fStatus.back().fState, c.fState);
        EXPECT_EQ(fTimers.CountTimers(), 0u);
    }
    fSequencer->SetCaptureCallback(Capture, this);
    EXPECT_EQ(fSequencer->StatusText(), "Capture sequence cancelled");
    // A camera that cannot capture, or no steps: nothing starts.
    fProxy.fCanCapture = false;
    EXPECT_EQ(fSequencer->StartOrPause(), kErrFailed);
    fProxy.fCanCapture = true;
    fSequencer->ClearSteps();
    EXPECT_EQ(fSequencer->StartOrPause(), kErrFailed);
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kCancelled);
}

TEST_F(CaptureSequencerTest, CancelBeforeAnyRunSendsNothing)
{
    SetSequence({{12, 12}}, 1, 0);
    EXPECT_EQ(fSequencer->Cancel(), 0);
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kCancelled);
    EXPECT_TRUE(fProxy.fSent.empty());
    // A camera that reports no aperture keeps it through the run; the shutter still moves.
    fProxy.fAperture = 0;
    SetSequence({{12, 12}}, 1, 0);
    TakeLogEntries();
    fSequencer->StartOrPause();
    fTimers.Advance(2000);
    EXPECT_EQ(fProxy.fSent, (std::vector<std::string>{"S 1/60", "S 1/125"}));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "the camera reports no aperture"));
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kDone);
}

TEST_F(CaptureSequencerTest, EditingSteps)
{
    fSequencer->ClearSteps();   // the flow may have loaded a factory preset
    fSequencer->InsertStep({1, 2}, -1);
    fSequencer->InsertStep({3, 4}, 0);
    fSequencer->InsertStep({5, 6}, 2);   // the count: nothing
    fSequencer->SetStep(5, {9, 9});
    fSequencer->RemoveStep(-1);
    ASSERT_EQ(fSequencer->GetStepCount(), 2u);
    EXPECT_EQ(fSequencer->GetStep(0).fDeltaAperture, 3);
    EXPECT_EQ(fSequencer->GetStep(1).fDeltaShutter, 2);
    EXPECT_EQ(fSequencer->GetStep(2).fDeltaAperture, 0);
    EXPECT_EQ(fSequencer->GetStep(-1).fDeltaShutter, 0);
    EXPECT_TRUE(fStatus.empty());   // idle: no callback

    // Editing a running sequence is logged and kept; editing an ended one makes it idle.
    SetSequence({{0, 0}, {0, 0}}, 1, 0);
    fSequencer->StartOrPause();
    TakeLogEntries();
    fSequencer->SetStep(1, {0, 6});
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Sequence changed during execution"));
    fTimers.Advance(5000);
    EXPECT_EQ(fProxy.fSent.front(), "S 1/90");
    ASSERT_EQ(fSequencer->GetState(), CCaptureSequencer::kDone);
    fStatus.clear();
    fSequencer->RemoveStep(0);
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kIdle);
    ASSERT_EQ(fStatus.size(), 1u);
    EXPECT_EQ(fStatus[0].fState, CCaptureSequencer::kIdle);
    fSequencer->ClearSteps();
    EXPECT_EQ(fSequencer->GetStepCount(), 0u);
    EXPECT_EQ(fStatus.size(), 1u);
}

TEST_F(CaptureSequencerTest, PresetsRoundTrip)
{
    SetSequence({{12, 0}, {0, 0}, {-12, 24}}, 4, 90, 7);
    const int32_t index = fSequencer->SavePreset("Bracket");
    ASSERT_GE(index, 0);
    const std::string path = fSupport.Path() + "/Settings/Capture Sequences/Bracket.xml";
    ASSERT_TRUE(std::filesystem::exists(path));
    std::string parsed;
    ASSERT_TRUE(RunPlistScript(R"(
d = plistlib.load(open(sys.argv[1], 'rb'))
print(d['Name'], d['PreDelay'], d['RepeatCount'], d['RepeatInterval'],
      [(s['DeltaAperture'], s['DeltaShutter']) for s in d['Steps']])
)",
                               "'" + path + "'", parsed));
    EXPECT_EQ(parsed, "Bracket 7 4 90 [(12, 0), (0, 0), (-12, 24)]");

    // Read back by name and by index into a sequencer of another flow.
    CSequenceFlow other(&fManager, &fProxy);
    CCaptureSequencer& copy = *other.GetCaptureSequencer();
    EXPECT_EQ(copy.LoadPreset("Bracket"), 0);
    EXPECT_EQ(copy.GetName(), "Bracket");
    EXPECT_EQ(copy.GetStepCount(), 3u);
    EXPECT_EQ(copy.GetStep(2).fDeltaShutter, 24);
    EXPECT_EQ(copy.GetPreDelay(), 7u);
    EXPECT_EQ(copy.GetRepeatCount(), 4);
    EXPECT_EQ(copy.GetRepeatInterval(), 90u);
    EXPECT_EQ(copy.LoadPreset("Missing"), kErrFailed);
    copy.ClearSteps();
    copy.LoadPreset(index);
    EXPECT_EQ(copy.GetStepCount(), 3u);
    copy.LoadPreset(index + 1);   // no such preset: nothing
    EXPECT_EQ(copy.GetStepCount(), 3u);

    // Replacing the user preset rewrites its file; a factory or missing index is refused.
    fSequencer->SetRepeatCount(2);
    EXPECT_EQ(fSequencer->ReplacePreset(index), 0);
    ASSERT_TRUE(
        RunPlistScript("print(plistlib.load(open(sys.argv[1], 'rb'))['RepeatCount'])", "'" + path + "'", parsed));
    EXPECT_EQ(parsed, "2");
    EXPECT_EQ(fSequencer->ReplacePreset(index + 1), kErrInvalidArgument);
    {
        const std::string factory = fSupport.Path() + "/Factory";
        std::filesystem::create_directories(factory + "/Settings/Capture Sequences");
        std::filesystem::copy_file(path, factory + "/Settings/Capture Sequences/Bracket.xml");
        const CFileSpec saved = gResourcesFolderSpec;
        gResourcesFolderSpec = CFileSpec(factory.c_str());
        CSequenceFlow withFactory(&fManager, &fProxy);
        ASSERT_EQ(withFactory.GetCaptureSequencer()->GetPresets()->GetFactoryCount(), 1);
        EXPECT_EQ(withFactory.GetCaptureSequencer()->ReplacePreset(0), kErrInvalidArgument);
        gResourcesFolderSpec = saved;
    }

    // A repeat count of 0 reads as 1; no record only reports the change.
    std::unique_ptr<CKeyCoder> record(fSequencer->MakeKeyCoder());
    record->PutInt("RepeatCount", 0);
    copy.Decode(record.get());
    EXPECT_EQ(copy.GetRepeatCount(), 1);
    SetSequence({{0, 0}}, 1, 0);
    fSequencer->StartOrPause();
    fTimers.Advance(2000);
    ASSERT_EQ(fSequencer->GetState(), CCaptureSequencer::kDone);
    fSequencer->Decode(nullptr);
    EXPECT_EQ(fSequencer->GetState(), CCaptureSequencer::kIdle);
    EXPECT_EQ(fSequencer->GetStepCount(), 1u);
}

TEST_F(CaptureSequencerTest, FlowLoadsTheStoredSequenceOrTheFirstPreset)
{
    const std::string factory = fSupport.Path() + "/Factory";
    std::filesystem::create_directories(factory + "/Settings/Capture Sequences");
    const CFileSpec savedResources = gResourcesFolderSpec;
    gResourcesFolderSpec = CFileSpec(factory.c_str());
    CPreferences preferences;
    CPreferences* savedPreferences = gPreferences;
    gPreferences = &preferences;

    // The first preset when the preferences hold no sequence.
    SetSequence({{0, 0}, {0, 12}}, 3, 0);
    fSequencer->SavePreset("Two shots");
    std::filesystem::copy_file(fSupport.Path() + "/Settings/Capture Sequences/Two shots.xml",
                               factory + "/Settings/Capture Sequences/Two shots.xml");
    {
        CSequenceFlow flow(&fManager, &fProxy);
        EXPECT_EQ(flow.GetCaptureSequencer()->GetName(), "Two shots");
        EXPECT_EQ(flow.GetCaptureSequencer()->GetRepeatCount(), 3);
    }
    // The stored sequence when there is one.
    SetSequence({{6, 6}}, 1, 30);
    fSequencer->SavePreset("Stored");
    preferences.SetCaptureSequence(std::unique_ptr<CKeyCoder>(fSequencer->MakeKeyCoder()));
    {
        CSequenceFlow flow(&fManager, &fProxy);
        EXPECT_EQ(flow.GetCaptureSequencer()->GetName(), "Stored");
        EXPECT_EQ(flow.GetCaptureSequencer()->GetStepCount(), 1u);
        EXPECT_EQ(flow.GetCaptureSequencer()->GetRepeatInterval(), 30u);
    }
    gPreferences = savedPreferences;
    gResourcesFolderSpec = savedResources;
}
