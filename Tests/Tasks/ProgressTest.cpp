/*
 * Checks the three kinds of progress: the plain one's arithmetic, the background one's messages
 * and the delegate-driven one's notifications and event pumping. A background progress posts
 * values and texts on its task's from-thread queue and looks for a cancel on the to-thread queue,
 * so the tests play the main thread by posting and receiving on the same task. The last test
 * measures real time, while the others depend only on the order of calls.
 */
#include "TaskTestSupport.h"
#include "UProgress.h"
#include "UProgressMacNG.h"
#include "USystemHelpers.h"
#include "UThreadMessageQueueMac.h"
#include "UUserInterfaceHeadless.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// A task with its two queues, standing for the server a progress is bound to.
class CQueuedTask : public CTask {
public:
    CQueuedTask()
    {
        // A background progress needs both directions: cancel and quit come in on the first queue,
        // values, texts and the cancel answer go out on the second.
        SetToThreadQueue(new CThreadMessageQueueMac);
        SetFromThreadQueue(new CThreadMessageQueueMac);
    }
};

// Every call is appended, even one that repeats the last value, so a notification the progress
// leaves out shows as a missing entry.
class CRecordingDelegate : public CProgressDelegate {
public:
    void SetProgressValue(double value) override { fValues.push_back(value); }
    void SetProgressIndeterminate(bool indeterminate) override { fIndeterminate.push_back(indeterminate); }
    void SetProgressText(const std::string& text) override { fTexts.push_back(text); }
    void SetCancelMessage(const std::string& message) override { fCancelMessages.push_back(message); }
    bool ProgressCancelled() override { return fCancelPressed; }

    std::vector<double> fValues;
    std::vector<bool> fIndeterminate;
    std::vector<std::string> fTexts, fCancelMessages;
    bool fCancelPressed = false;
};

// Installs an interface it does not own and sets the global to null at the end, without bringing
// back an earlier one. The interface must therefore be declared before it and outlive it.
class CInstalledInterface {
public:
    explicit CInstalledInterface(CUserInterface* ui) { gUserInterface = ui; }
    ~CInstalledInterface() { gUserInterface = nullptr; }
};
}   // namespace

TEST(Progress, FractionsMapThroughTheSubRangeAndRoundHalfAway)
{
    const struct {
        int32_t fMaximum;
        double fStart, fEnd, fFraction;
        int32_t fValue;
    } cases[] = {
        {1000, 0.0, 1.0, 0.5, 500},
        {1000, 0.1, 0.9, 0.5, 500},
        {1000, 0.1, 0.9, 1.0, 900},
        {1000, 0.5, 1.0, 0.25, 625},
        {10, 0.0, 1.0, 0.25, 3},        // 2.5 goes up
        {10, 0.0, 1.0, -0.25, -3},      // -2.5 goes down
        {10, 0.0, 1.0, 1e30, 2147483647},
    };
    // The expected value is maximum * (start + fraction * (end - start)), rounded. With 1000, 0.5
    // to 1.0 and 0.25 that is 1000 * 0.625 = 625. A result too large for 32 bits, as from 1e30,
    // stops at the largest int32_t.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fMaximum << " " << c.fStart << ".." << c.fEnd << " " << c.fFraction);
        CProgress progress;
        progress.Start(c.fMaximum, "", false, false);
        progress.SetSubRange(c.fStart, c.fEnd);
        progress.SetFraction(c.fFraction);
        EXPECT_EQ(progress.GetLastValue(), c.fValue);
    }
    CProgress fresh;                    // 0 to 1000 before any start
    fresh.SetFraction(0.5);
    EXPECT_EQ(fresh.GetLastValue(), 500);
}

TEST(ProgressBackground, ValuesAndTextsBecomeMessagesForTheMainThread)
{
    CQueuedTask task;
    CProgressBackground progress(&task);
    progress.Start(1000, "", false, false);
    progress.SetFraction(0.25);
    progress.SetText("Converting");
    progress.NewChild()->SetFraction(0.5);      // a child has no queues to post on
    progress.Start(0, "", false, false);
    progress.SetFraction(0.5);                  // an empty range has no fraction
    CProgressBackground unbound(nullptr);
    unbound.SetFraction(0.5);
    unbound.SetText("nowhere");

    CThreadMessage message;
    ASSERT_TRUE(task.ReceiveFromThread(message, false));
    EXPECT_EQ(message.GetType(), kMessageProgress);
    // The payload carries the fraction in ten-thousandths, 0.25 * 10000, and not the value 250 of
    // the 1000 range.
    EXPECT_EQ(message.GetPayload(), 2500);
    ASSERT_TRUE(task.ReceiveFromThread(message, false));
    EXPECT_EQ(message.GetType(), kMessageText);
    EXPECT_EQ(message.GetPayload(), 0);
    EXPECT_STREQ(message.GetText(), "Converting");
    // Two messages are all there is: neither Start call, the child, nor the fraction of an empty
    // range posted one.
    EXPECT_FALSE(task.ReceiveFromThread(message, false));
}

TEST(ProgressBackground, CancelIsLatchedAndReachesChildrenOnOtherThreads)
{
    CTestCatalogue catalogue;
    CQueuedTask task;
    CProgressBackground progress(&task);
    CProgressBackground* child = progress.NewChild();
    EXPECT_FALSE(progress.IsCancelled());
    CThreadMessage unrelated(kMessageProgress);
    task.PostToThread(unrelated);
    EXPECT_FALSE(progress.IsCancelled());       // taken and dropped

    std::atomic<bool> childSaw{false};
    std::thread strip([child, &childSaw] {
        // This loop has no time limit, so a cancel that never reached the child would hang the
        // test at the join instead of failing a check.
        while (!child->IsCancelled())
            std::this_thread::yield();
        childSaw = true;
    });
    CThreadMessage cancel(kMessageCancel);
    task.PostToThread(cancel);
    // This must come before the join. The child has no queue of its own, so the other thread ends
    // only after this call has taken the message and latched the cancel.
    EXPECT_TRUE(progress.IsCancelled());
    strip.join();
    EXPECT_TRUE(childSaw);
    EXPECT_TRUE(progress.IsCancelled());        // remembered: the queue is empty now
    EXPECT_TRUE(progress.NewChild()->IsCancelled());

    CThreadMessage answer;
    ASSERT_TRUE(task.ReceiveFromThread(answer, false));
    EXPECT_EQ(answer.GetType(), kMessageCancel);
    EXPECT_STREQ(answer.GetText(), "Cancelled");
    // The cancel is answered once, however often the progress and its children were asked.
    EXPECT_FALSE(task.ReceiveFromThread(answer, false));

    // A new start clears the latch, so one progress can serve several runs.
    progress.Start(1000, "", false, false);
    EXPECT_FALSE(progress.IsCancelled());
    CThreadMessage quit(kMessageQuit);          // a quit stays for the thread's loop
    task.PostToThread(quit);
    EXPECT_FALSE(progress.IsCancelled());
    CThreadMessage left;
    ASSERT_TRUE(task.ReceiveOnThread(left, false));
    EXPECT_EQ(left.GetType(), kMessageQuit);
}

TEST(ProgressMacNG, DelegateHearsOfChangesOnly)
{
    CRecordingDelegate delegate;
    CProgressMacNG progress(&delegate);
    progress.SetCancelMessage("Stopping after this image");
    progress.Start(0, "Preparing", false, true);
    EXPECT_TRUE(progress.IsIndeterminate());
    EXPECT_TRUE(progress.GetStartFlag());
    progress.Start(200, "Reading", false, false);
    EXPECT_FALSE(progress.IsIndeterminate());
    progress.SetFraction(0.5);
    progress.SetFraction(0.5);
    progress.SetValue(100);
    progress.Stop();
    EXPECT_EQ(delegate.fIndeterminate, (std::vector<bool>{true, false}));
    // The two zeros go with the two starts and 0.5 with the first SetFraction. The second
    // SetFraction and SetValue(100), which is again 100 of 200, add nothing, and Stop reports -1.
    EXPECT_EQ(delegate.fValues, (std::vector<double>{0.0, 0.0, 0.5, -1.0}));
    EXPECT_EQ(delegate.fTexts, (std::vector<std::string>{"Preparing", "Reading"}));
    EXPECT_EQ(delegate.fCancelMessages.size(), 2u);
    EXPECT_TRUE(progress.GetCancelMessage().empty());

    delegate.fCancelPressed = true;
    EXPECT_TRUE(progress.IsCancelled());
    // With cancelling disabled the pressed button no longer counts, though the delegate still
    // reports it.
    progress.EnableCancel(false);
    EXPECT_FALSE(progress.IsCancelled());
    EXPECT_FALSE(CProgressMacNG(nullptr).IsCancelled());
}

// Within 20 ticks of the last pump only a text pumps again. A test machine that stalls for a
// third of a second between two calls shows nothing about the interval, so the checks that a
// pump was left out count only when the calls came quickly enough.
TEST(ProgressMacNG, EventsArePumpedAtMostEveryTwentyTicksOnTheMainThread)
{
    // Twenty ticks of a sixtieth of a second are 333 ms, rounded down.
    constexpr uint64_t kTwentyTicksMs = 333;
    CUserInterfaceHeadless ui(false);
    CInstalledInterface installed(&ui);
    // The time is taken before the progress exists, so the span measured below is never shorter
    // than the one the progress sees.
    uint64_t since = GetMilliseconds();
    CProgressMacNG progress(nullptr);
    progress.IsCancelled();
    if (GetMilliseconds() - since < kTwentyTicksMs) {
        EXPECT_EQ(ui.CountPumps(), 0);
    }
    const int32_t before = ui.CountPumps();
    since = GetMilliseconds();
    progress.SetText("Developing");             // a text forces a pump
    EXPECT_EQ(ui.CountPumps(), before + 1);
    progress.IsCancelled();
    if (GetMilliseconds() - since < kTwentyTicksMs) {
        EXPECT_EQ(ui.CountPumps(), before + 1);
    }
    // Counted afresh, because on a slow machine the poll above may have pumped once more.
    const int32_t onMainThread = ui.CountPumps();
    std::thread([&progress] { progress.SetDetailText("elsewhere"); }).join();
    EXPECT_EQ(ui.CountPumps(), onMainThread);   // never from another thread
    // 400 ms is more than the interval of 333 ms, so the next poll on this thread has to pump.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    progress.IsCancelled();
    EXPECT_EQ(ui.CountPumps(), onMainThread + 1);
}
