// The delegate's main loop on Qt's offscreen platform: the poll tick and the job-finished road.
#include "TestHome.h"
#include "UAutoLaunchRegistry.h"
#include "UCameraPreferences.h"
#include "UCaptureFlowMacNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageSetting.h"
#include "UImportExportController.h"
#include "UMainWindow.h"
#include "UTaskContext.h"
#include "UTokenNameHandler.h"
#include "UMessageFactory.h"
#include "UPreferences.h"
#include "USetupHandler.h"
#include "UCameraMac.h"
#include "URunLoopTimersQt.h"
#include "URunLoopTimers.h"
#include "UTaskManager.h"
#include "UUserInterfaceHeadless.h"
#include "UZevrinRazarAppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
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
    // From its start the application holds its lock, which the card agent tests.
    EXPECT_TRUE(IsApplicationRunning(ApplicationLockPath()));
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

TEST(AppDelegate, AsksBeforeQuittingWhileJobsWaitAndARefusalKeepsTheApplicationRunning)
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
    LoadMainInterface(*delegate);
    delegate->awakeFromNib();
    QMainWindow* window = delegate->window;
    window->show();
    delegate->applicationDidFinishLaunching();
    delegate->pollTimer()->stop();   // nothing dispatches the job: it stays pending
    QObject::connect(&application, &QApplication::aboutToQuit, delegate,
                     [delegate] { delegate->applicationWillTerminate(); });
    CCaptureFlow* flow = delegate->engine().fCaptureFlow;
    const std::string destination = NewScratchFolder();
    const int32_t job = flow->SubmitJob(new CTaskContextImport({CFileSpec((NewScratchFolder() + "/A.KVW").c_str())},
                                                               CFileSpec(destination.c_str()), nullptr, nullptr, nullptr, -1),
                                        "Import", 0, false);
    ASSERT_NE(job, 0);
    CTaskManager* tasks = flow->GetTaskManager();
    ASSERT_EQ(tasks->FindTask(job)->GetState(), kTaskPending);

    // Each way to quit asks first (the catalogue's question: OK or Cancel); Cancel keeps the
    // window, the loop and the job.
    QAction* quitItem = window->findChild<QAction*>("quitItem");
    QWidget* done = window->findChild<QWidget*>("doneButton");
    ASSERT_NE(quitItem, nullptr);
    ASSERT_NE(done, nullptr);
    const std::pair<const char*, std::function<void()>> ways[] = {
        {"Quit", [quitItem] { quitItem->trigger(); }},
        {"Done", [done] { QTest::mouseClick(done, Qt::LeftButton); }},
        {"close box", [window] { window->close(); }},
    };
    size_t asked = 0;
    for (const auto& [way, quit] : ways) {
        userInterface.AddAlertAnswer(1);
        QTimer::singleShot(0, &application, quit);
        QTimer::singleShot(300, &application, [] { QCoreApplication::exit(7); });   // still running
        EXPECT_EQ(application.exec(), 7) << way;
        ASSERT_EQ(userInterface.GetAlerts().size(), ++asked) << way;
        EXPECT_EQ(userInterface.GetAlerts().back().fButtons.size(), 2u) << way;
        EXPECT_TRUE(window->isVisible()) << way;
        EXPECT_EQ(tasks->FindTask(job)->GetState(), kTaskPending) << way;
    }

    // OK cancels the job and quits; nothing was written.
    userInterface.AddAlertAnswer(0);
    QTimer::singleShot(0, window, [window] { window->close(); });
    QTimer::singleShot(5000, &application, [] { QCoreApplication::exit(3); });   // no quit: fails
    EXPECT_EQ(application.exec(), 0);
    EXPECT_EQ(userInterface.GetAlerts().size(), asked + 1);
    EXPECT_EQ(tasks->FindTask(job)->GetState(), kTaskFailed);
    EXPECT_TRUE(std::filesystem::is_empty(destination));
    const std::string log = ReadWholeFile(std::string(getenv("XDG_DATA_HOME")) + "/Zevrin Razar/Logs/Zevrin Razar.log");
    ASSERT_GT(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "\tTerminated\n");

    sEngine ended = delegate->engine();
    StopEngine(ended);
    delete window;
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
