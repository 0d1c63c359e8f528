// Work queues: packed progress, stages that count on, and the stop request that reaches every
// strip of a parallel computation.
#include "TaskTestSupport.h"
#include "UTaskQueues.h"
#include "UTaskQueuesMac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// Records every value shown.
class CRecordingProgress : public CProgress {
public:
    void SetValue(int32_t value) override { fValues.push_back(value); }
    std::vector<int32_t> fValues;
};

// Returns both output values as a pair, so that a test can compare them in one step.
std::pair<uint16_t, uint16_t> Progress(CTaskQueues& queues)
{
    uint16_t done = 0, total = 0;
    queues.GetProgress(done, total);
    return {done, total};
}
}   // namespace

// A report is clamped to 0..200, packed with the total and passed on only if the packed value
// changed. What is shown is in thousandths of the total: 50 of 200 gives 250.
TEST(TaskQueues, ReportsArePackedClampedAndPostedOnlyOnChange)
{
    CRecordingProgress progress;
    CTaskQueues queues(&progress);
    queues.SetTotal(200);
    const struct {
        int32_t fSteps;
        uint16_t fDone;
    } cases[] = {{50, 50}, {50, 50}, {100, 100}, {250, 200}, {70000, 200}, {-5, 0}};
    // 70000 does not fit the 16-bit field and -5 lies below the range; they have to arrive as 200
    // and 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSteps);
        queues.ReportProgress(c.fSteps);
        EXPECT_EQ(queues.GetPacked(), CTaskQueues::Pack(c.fDone, 200));
    }
    // Equal reports show once: 50 twice, and 200 three times.
    EXPECT_EQ(progress.fValues, (std::vector<int32_t>{250, 500, 1000, 0}));
}

// Rows 0 to 400 in steps of 100 show five values. SetDone(400) makes 400 the base, so the next
// stage counts from 0 again: its 100 gives 500 and its 600 gives 1000.
TEST(TaskQueues, StagesCommitWhatTheyDidAndTheNextCountsOn)
{
    CRecordingProgress progress;
    CTaskQueues queues(&progress);
    queues.SetTotal(1000);
    for (int32_t row = 0; row <= 400; row += 100)
        queues.ReportProgress(row);
    auto [done, total] = Progress(queues);
    EXPECT_EQ(done, 400);
    EXPECT_EQ(total, 1000);
    queues.SetDone(done);
    EXPECT_EQ(progress.fValues.size(), 5u);             // committing reports nothing
    queues.ReportProgress(100);
    EXPECT_EQ(Progress(queues), (std::pair<uint16_t, uint16_t>{500, 1000}));
    queues.ReportProgress(600);
    EXPECT_EQ(Progress(queues), (std::pair<uint16_t, uint16_t>{1000, 1000}));
    EXPECT_EQ(progress.fValues.back(), 1000);

    queues.SetRange(250, 750);                          // a range reports its start
    // 750 - 250 = 500, while the total stays at 1000.
    EXPECT_EQ(queues.GetSpan(), 500);
    EXPECT_EQ(Progress(queues), (std::pair<uint16_t, uint16_t>{250, 1000}));
}

// Without a progress object there is nothing that could carry an abort, so Abort has no effect,
// yet the packed value is still kept.
TEST(TaskQueues, WithoutProgressNothingIsReportedAndNothingAborts)
{
    CTaskQueues queues(nullptr);
    queues.SetTotal(10);
    queues.ReportProgress(5);
    queues.Abort();
    EXPECT_FALSE(queues.IsAborted());
    EXPECT_EQ(queues.GetPacked(), CTaskQueues::Pack(5, 10));
}

// Each strip runs on its own thread over a child of the job's progress; the job's thread sees
// the cancel and every strip stops.
TEST(TaskQueues, ParentCancelStopsEveryStrip)
{
    CTestCatalogue catalogue;
    CTaskManagerMac manager;
    CProbeServer server(kServerKindProcessCrop, "Crop");
    server.SetToThreadQueue(manager.NewMessageQueue());
    server.SetFromThreadQueue(manager.NewMessageQueue());
    CProgressBackground& parent = server.Progress();

    constexpr int kStrips = 4;
    std::vector<std::unique_ptr<CTaskQueues>> queues;
    for (int i = 0; i < kStrips; ++i)
        queues.push_back(std::make_unique<CTaskQueues>(parent.NewChild()));
    std::atomic<int> running{0};
    std::vector<std::thread> strips;
    for (auto& strip : queues)
        strips.emplace_back([&running, q = strip.get()] {
            ++running;
            while (!q->IsAborted())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    // Waits until each strip has started, so that the cancel meets running threads.
    while (running < kStrips)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(parent.IsCancelled());

    CThreadMessage cancel(kMessageCancel);
    server.PostToThread(cancel);
    // The test plays the job's thread here. The strips ask only their own children, so the joins
    // below rely on the parent having seen the cancel.
    EXPECT_TRUE(parent.IsCancelled());
    for (std::thread& strip : strips)
        strip.join();
    for (auto& strip : queues)
        EXPECT_TRUE(strip->IsAborted());
    // Comes after the joins and the last IsAborted, because the queues still use the children
    // until then.
    parent.DeleteChildren();
}

// The platform form between a computing thread and its caller.
TEST(TaskQueuesMac, ProgressAndAbortTravelBetweenTwoThreads)
{
    CTaskQueuesMac queues;
    ASSERT_TRUE(queues.HasQueues());
    EXPECT_EQ(Progress(queues), (std::pair<uint16_t, uint16_t>{0, 0}));
    std::atomic<bool> sawAbort{false};
    std::thread computing([&] {
        queues.SetTotal(300);
        for (int32_t step = 0; step <= 300; ++step)
            queues.ReportProgress(step);
        while (!queues.IsAborted())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawAbort = queues.IsAborted();                  // stays aborted
    });
    // Reads only the latest state, so steps in between may be missed; the loop ends on the last
    // report, which stays in place.
    while (Progress(queues).first != 300)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Progress(queues), (std::pair<uint16_t, uint16_t>{300, 300}));
    queues.Abort();
    // The join comes before the flag is read, so the thread has certainly written it.
    computing.join();
    EXPECT_TRUE(sawAbort);
}
