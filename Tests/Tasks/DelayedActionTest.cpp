/*
 * Drives the task manager's delayed actions through hand-advanced run-loop timers, so delays are
 * exact and no test sleeps. The fixture installs the timers as the global gRunLoopTimers, each
 * test adds actions with Count as callback and an sCalls as its context, and Advance moves the
 * time on. The checks then look at the call count, the log lines and what CancelDelayedAction
 * returns, which tells whether an action is still registered.
 */
#include "LogCapture.h"
#include "ManualRunLoopTimers.h"
#include "UResultCodes.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

namespace {
struct sCalls {
    int fCount = 0;
    int fStopAfter = 0;         // clears the continue flag on this call; 0: never
    bool fAskToContinue = false;
};

// The flag is written only when sCalls asks for it, and otherwise keeps the value the manager
// passed in. That way the tests also see the manager's defaults: a one-shot ends and a repeating
// action goes on.
void Count(void* refCon, bool* keepGoing)
{
    auto* calls = static_cast<sCalls*>(refCon);
    ++calls->fCount;
    if (calls->fStopAfter != 0 && calls->fCount >= calls->fStopAfter)
        *keepGoing = false;
    if (calls->fAskToContinue)
        *keepGoing = true;
}

class DelayedActions : public testing::Test {
protected:
    DelayedActions()
    {
        // Members are built before this body runs, so fManager is constructed while the timers are
        // not yet installed. The tests therefore rely on the manager looking at the global later,
        // when an action is added.
        gRunLoopTimers = &fTimers;
        TakeLogEntries();
    }
    ~DelayedActions() override { gRunLoopTimers = nullptr; }

    CManualRunLoopTimers fTimers;
    CTaskManagerMac fManager;       // destroyed before the timers it scheduled on
};
}   // namespace

TEST_F(DelayedActions, OneShotRunsOnceAfterItsDelay)
{
    sCalls calls;
    const int32_t token = fManager.AddDelayedAction(250, false, Count, &calls);
    EXPECT_EQ(token, 1);
    fTimers.Advance(249);
    EXPECT_EQ(calls.fCount, 0);
    fTimers.Advance(1);
    EXPECT_EQ(calls.fCount, 1);
    fTimers.Advance(1000);
    EXPECT_EQ(calls.fCount, 1);
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Added delay action 1 delay 250 repeat N"));
    EXPECT_TRUE(LogHas(log, "Executed 1 continue N"));
    EXPECT_EQ(fManager.CancelDelayedAction(token), kErrNoSuchDelayedAction);
}

TEST_F(DelayedActions, RepeatingActionRunsUntilItsCallbackStops)
{
    sCalls calls;
    calls.fStopAfter = 3;
    const int32_t token = fManager.AddDelayedAction(100, true, Count, &calls);
    // Calls fall due at 100 and 200, so 250 gives two. The third, at 300, clears the flag and ends
    // the repetition.
    fTimers.Advance(250);
    EXPECT_EQ(calls.fCount, 2);
    fTimers.Advance(1000);
    EXPECT_EQ(calls.fCount, 3);
    EXPECT_EQ(fTimers.CountTimers(), 0u);
    const auto log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "Added delay action 1 delay 100 repeat Y"));
    EXPECT_TRUE(LogHas(log, "Executed 1 continue Y"));
    EXPECT_TRUE(LogHas(log, "Executed 1 continue N"));
    EXPECT_EQ(fManager.CancelDelayedAction(token), kErrNoSuchDelayedAction);
}

TEST_F(DelayedActions, CancelledActionsNeverRunAgain)
{
    sCalls repeating, once;
    const int32_t first = fManager.AddDelayedAction(100, true, Count, &repeating);
    const int32_t second = fManager.AddDelayedAction(500, false, Count, &once);
    EXPECT_EQ(second, first + 1);
    // By 150 the repeating action has run once and the one-shot, due at 500, not at all.
    fTimers.Advance(150);
    EXPECT_EQ(fManager.CancelDelayedAction(first), 0);
    EXPECT_EQ(fManager.CancelDelayedAction(second), 0);
    fTimers.Advance(1000);
    EXPECT_EQ(repeating.fCount, 1);
    EXPECT_EQ(once.fCount, 0);
    EXPECT_EQ(fManager.CancelDelayedAction(first), kErrNoSuchDelayedAction);
    EXPECT_EQ(fManager.CancelDelayedAction(77), kErrNoSuchDelayedAction);
}

TEST_F(DelayedActions, OneShotThatAsksToContinueStaysUntilCancelled)
{
    sCalls calls;
    calls.fAskToContinue = true;
    const int32_t token = fManager.AddDelayedAction(10, false, Count, &calls);
    fTimers.Advance(1000);
    EXPECT_EQ(calls.fCount, 1);
    // Cancelling succeeds because the action is still registered, although its timer fired only
    // once in 1000.
    EXPECT_EQ(fManager.CancelDelayedAction(token), 0);
}

TEST_F(DelayedActions, DeletedManagerLeavesNoTimerBehind)
{
    sCalls calls;
    {
        CTaskManagerMac manager;
        manager.AddDelayedAction(100, true, Count, &calls);
        // The fixture's own manager has scheduled nothing, so the one timer belongs to the local
        // manager.
        EXPECT_EQ(fTimers.CountTimers(), 1u);
    }
    EXPECT_EQ(fTimers.CountTimers(), 0u);
    fTimers.Advance(1000);
    EXPECT_EQ(calls.fCount, 0);
}

TEST(DelayedActionsWithoutRunLoop, GetNoToken)
{
    CTaskManagerMac manager;
    sCalls calls;
    // With no run-loop timers installed nothing can be scheduled, and 0 stands for no token; real
    // tokens start at 1.
    EXPECT_EQ(manager.AddDelayedAction(10, false, Count, &calls), 0);
}
