// The window's user-interface service on Qt's offscreen platform.
#include "FixtureFolder.h"
#include "PrivateBus.h"
#include "ScopedEnvironment.h"
#include "UDesktopServices.h"
#include "UUserInterfaceQt.h"
#include "UViews.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
class CRecordingNotifier : public CNotifier {
public:
    void Notify(const std::string& title, const std::string& subtitle, const std::string& text) override
    {
        fNotes.push_back(title + "|" + subtitle + "|" + text);
    }
    std::vector<std::string> fNotes;
};

// Presses the button of the given index on the next alert that shows, noting where it showed.
struct sPresser {
    int fIndex = 0;
    bool fPressed = false;
    bool fOnMainThread = false;
    bool fAboveFullScreen = false;
    std::string fText;
    void Arm(QObject* context)
    {
        auto* timer = new QTimer(context);
        QObject::connect(timer, &QTimer::timeout, context, [this, timer] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (!box || !box->isVisible())
                    continue;
                fOnMainThread = QThread::currentThread() == qApp->thread();
                fAboveFullScreen = box->property("aboveFullScreen").toBool();
                fText = box->text().toStdString();
                timer->stop();
                timer->deleteLater();
                fPressed = true;
                box->findChild<QPushButton*>(QString("button%1").arg(fIndex))->click();
                return;
            }
        });
        timer->start(20);
    }
};
}   // namespace

TEST(UserInterfaceQt, AlertsShowOnTheMainThreadAndAnswerThePressedButton)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "ZevrinRazar";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto notifier = std::make_unique<CRecordingNotifier>();
    CRecordingNotifier* notes = notifier.get();
    CUserInterfaceQt userInterface(std::move(notifier));
    QObject context;

    // Asked from a job's thread: shown by the main thread, the asking thread waits.
    sPresser presser;
    presser.fIndex = 1;
    presser.Arm(&context);
    std::atomic<int32_t> answer{-1};
    std::thread job([&userInterface, &answer] {
        sAlert alert;
        alert.fMessage = "Card full";
        alert.fButtons = {"Retry", "Skip", "Cancel"};
        answer = userInterface.ShowAlert(alert);
    });
    EXPECT_TRUE(QTest::qWaitFor([&answer] { return answer.load() != -1; }, 5000));
    job.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_TRUE(presser.fOnMainThread);
    EXPECT_EQ(presser.fText, "Card full");
    EXPECT_FALSE(presser.fAboveFullScreen);

    // While full screen, alerts show above it; the default button answers 0.
    FullScreenManager::setFullScreenMode();
    EXPECT_TRUE(userInterface.IsFullScreen());
    sPresser again;
    again.Arm(&context);
    EXPECT_TRUE(userInterface.Confirm("Quit?"));
    EXPECT_TRUE(again.fAboveFullScreen);
    FullScreenManager::setNormalScreenMode();
    EXPECT_FALSE(userInterface.IsFullScreen());

    // Notifications go to the notifier; the request to quit ends the main loop once it runs.
    userInterface.PostNotification("Exported", "DNG", "12 files");
    EXPECT_EQ(notes->fNotes, std::vector<std::string>{"Exported|DNG|12 files"});
    userInterface.RequestTerminate();
    QTimer::singleShot(3000, &application, [] { QCoreApplication::exit(7); });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_EQ(application.exec(), 0);
    EXPECT_LT(elapsed.elapsed(), 2000);
}

// Without a notifier of its own the service posts to the desktop's notification daemon: here a
// fake on a private session bus; without any bus the notice is dropped at once.
TEST(UserInterfaceQt, NotificationsReachTheDesktopDaemon)
{
    CFixtureFolder folder;
    CScopedEnvironment environment;
    environment.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    environment.Set("XDG_RUNTIME_DIR", folder.Path().c_str());
    CUserInterfaceQt userInterface;
    const auto start = std::chrono::steady_clock::now();
    userInterface.PostNotification("1 image exported", "a.tif", "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    if (!CPrivateBus::Available())
        GTEST_SKIP() << CPrivateBus::kNeeds;
    CPrivateBus bus(folder.Path());
    ASSERT_FALSE(bus.Address().empty());
    environment.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str());
    userInterface.PostNotification("2 images exported", "a.tif, b.tif", "");
    const std::string noticed = bus.Log("notify.log");
    EXPECT_NE(noticed.find("Notify \"Zevrin Razar\""), std::string::npos) << noticed;
    EXPECT_NE(noticed.find("\"2 images exported\""), std::string::npos) << noticed;
    EXPECT_NE(noticed.find("\"a.tif, b.tif\""), std::string::npos) << noticed;
}
