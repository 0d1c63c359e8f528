// The delegate's main loop on Qt's offscreen platform: the poll tick and the job-finished road.
#include "TestHome.h"
#include "UCameraPreferences.h"
#include "UCaptureFlowMacNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageSetting.h"
#include "UImportExportController.h"
#include "UMessageFactory.h"
#include "UPreferences.h"
#include "USetupHandler.h"
#include "UCameraMac.h"
#include "URunLoopTimersQt.h"
#include "URunLoopTimers.h"
#include "UTaskManager.h"
#include "UUserInterfaceHeadless.h"
#include "UZevrinRazarAppDelegate.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <chrono>
#include <thread>

namespace {
// Counts what the delegate tells it.
class CCountingController : public ImportExportController {
public:
    void taskFinished() override { ++fFinished; }
    void keepProgressAlive() override { ++fAlive; }
    // Waits for `fWaited`; counts its end once.
    int32_t waitedJob() const override { return fWaited; }
    bool toldOfJobEnd(int32_t job) const override { return job == fWaited && fFinished > fFinishedBefore; }
    int32_t fWaited = 0;
    int fFinishedBefore = 0;
    int fFinished = 0;
    int fAlive = 0;
};
}   // namespace

TEST(AppDelegate, PollsEveryTickAndBringsFinishedJobsToTheMainThreadOnce)
{
    UseTestHome();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "ZevrinRazar";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;

    auto* delegate = new ZevrinRazarAppDelegate();
    CCountingController controller;
    delegate->importExportController = &controller;
    delegate->initCrossPlatform();
    const sEngine& engine = delegate->engine();
    CTaskManager* tasks = engine.fCaptureFlow->GetTaskManager();
    ASSERT_NE(tasks, nullptr);
    EXPECT_EQ(engine.fImageData->GetImageCorrection()->GetColorNoiseRadius(), 4);
    EXPECT_EQ(engine.fImageData->GetImageCorrection()->GetNoiseFilterBias(), -10);
    EXPECT_EQ(engine.fImageData->GetImageCorrection(), gDefaultSetting->GetImageCorrection());
    EXPECT_EQ(engine.fCamera->GetTaskManager(), tasks);
    EXPECT_EQ(gSetupHandler->GetCaptureFlow(), engine.fCaptureFlow);
    // 3 + 3P job servers, each thread named after its server (cut to 15 bytes).
    const int32_t sets = tasks->GetProcessorCount();
    const std::map<std::string, int32_t> wanted = {{"Save from kv se", 1}, {"ImageFile Reade", 1},
                                                   {"Process Crop", sets}, {"Process Buffer", sets},
                                                   {"Process SixShot", sets}, {"Import server", 1}};
    std::map<std::string, int32_t> found;
    for (int attempt = 0; attempt < 100 && found != wanted; ++attempt) {
        found.clear();
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::ifstream in(task.path() / "comm");
            std::string thread;
            if (std::getline(in, thread) && wanted.count(thread))
                ++found[thread];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(found, wanted);

    // A job server's word while the main thread is busy: the callback returns at once, and the
    // posted taskFinished runs when the main loop is free. The camera's worker, added at the
    // start, is the change it reports; a second word finds nothing new.
    std::atomic<double> callbackSeconds{-1};
    std::thread server([&callbackSeconds, delegate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = std::chrono::steady_clock::now();
        ZevrinRazarAppDelegate::TaskFinishedCallback(delegate);
        callbackSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // the main thread at work
    server.join();
    EXPECT_GE(callbackSeconds.load(), 0.0);
    EXPECT_LT(callbackSeconds.load(), 0.1);
    EXPECT_EQ(controller.fFinished, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.fFinished, 1);
    ZevrinRazarAppDelegate::TaskFinishedCallback(delegate);
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.fFinished, 1);

    // With no import or export left, the application may quit unasked.
    EXPECT_TRUE(delegate->applicationShouldTerminate());
    EXPECT_TRUE(userInterface.GetAlerts().empty());

    // The task manager's delayed actions run on the main loop's timers.
    ASSERT_NE(gRunLoopTimers, nullptr);
    static int delayedRuns = 0;
    delayedRuns = 0;
    EXPECT_NE(tasks->AddDelayedAction(50, false, [](void*, bool*) { ++delayedRuns; }, nullptr), 0);
    QTest::qWait(300);
    EXPECT_EQ(delayedRuns, 1);

    // The tick: every 300 ms, the flow polled and the progress kept alive.
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(controller.captureFlow(), engine.fCaptureFlow);
    EXPECT_EQ(delegate->pollTimer()->interval(), 300);
    // The notifications client, made at the start, checks once 20 s after launching.
    ASSERT_NE(delegate->notificationsController(), nullptr);
    const QTimer* notifications = delegate->findChild<QTimer*>("notificationsTimer");
    ASSERT_NE(notifications, nullptr);
    EXPECT_TRUE(notifications->isActive() && notifications->isSingleShot());
    EXPECT_EQ(notifications->interval(), 20000);
    QTest::qWait(1000);
    EXPECT_GE(controller.fAlive, 2);
    EXPECT_LE(controller.fAlive, 4);

    // A job whose last messages a tick took before the posted word ran: the word finds nothing
    // new, and the tick after tells the controller of the ended job once.
    EXPECT_EQ(tasks->FindTask(4242), nullptr);
    controller.fFinishedBefore = controller.fFinished;
    controller.fWaited = 4242;
    ZevrinRazarAppDelegate::TaskFinishedCallback(delegate);
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.fFinished, controller.fFinishedBefore);
    QTest::qWait(700);
    EXPECT_EQ(controller.fFinished, controller.fFinishedBefore + 1);

    delegate->pollTimer()->stop();
    sEngine ended = engine;
    StopEngine(ended);
    delete delegate;
    EndFoundation();
}

TEST(RunLoopTimersQt, CountFromOneRepeatAndMayEndInsideTheirAction)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "ZevrinRazar";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    CRunLoopTimersQt timers;
    int once = 0, repeated = 0, selfEnded = 0;
    const uint64_t first = timers.ScheduleTimer(0.02, false, [&once] { ++once; });
    EXPECT_EQ(first, 1u);
    const uint64_t repeating = timers.ScheduleTimer(0.02, true, [&repeated] { ++repeated; });
    EXPECT_EQ(repeating, 2u);
    uint64_t self = 0;
    self = timers.ScheduleTimer(0.02, true, [&] {
        ++selfEnded;
        timers.InvalidateTimer(self);   // from inside its own action
    });
    timers.InvalidateTimer(999);        // unknown: ignored
    QTest::qWait(200);
    EXPECT_EQ(once, 1);
    EXPECT_GE(repeated, 3);
    EXPECT_EQ(selfEnded, 1);
    timers.InvalidateTimer(first);      // fired its last time: ignored
    timers.InvalidateTimer(repeating);
    const int count = repeated;
    QTest::qWait(100);
    EXPECT_EQ(repeated, count);
    EXPECT_EQ(timers.CountTimers(), 0u);
}
