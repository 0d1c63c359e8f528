// The platform device manager's sleep and wake: systemd-logind's PrepareForSleep on a private bus
// named as the system bus, the manager without a system bus, and the descriptors it leaves.
#include "DeviceScene.h"
#include "FakeLogind.h"

#include "LogCapture.h"
#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace {

int32_t OpenDescriptors()
{
    int32_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Runs the owner's loop: waits on the manager's descriptors and dispatches, until `done` holds
// or `milliseconds` of real time have passed. Whether `done` held.
bool RunLoop(CDeviceManagerMac& manager, int32_t milliseconds, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::vector<pollfd> descriptors;
        for (int descriptor : manager.GetEventDescriptors())
            descriptors.push_back(pollfd{descriptor, POLLIN, 0});
        poll(descriptors.data(), descriptors.size(), 50);
        manager.DispatchEvents();
    }
    return true;
}

} // namespace

TEST(DeviceManagerSleep, WakingReTethersTheCameraOnceAndSleepingChangesNothing)
{
    if (!CFakeLogind::Available())
        GTEST_SKIP() << CFakeLogind::kNeeds;
    sDeviceScene scene;
    CFakeLogind logind(scene.fDebug.fFolder.Path());
    ASSERT_FALSE(logind.Address().empty());
    CScopedEnvironment environment;
    environment.Set("DBUS_SYSTEM_BUS_ADDRESS", logind.Address().c_str());
    const int32_t descriptorsBefore = OpenDescriptors();

    CDeviceManagerMac& manager = scene.Manager();
    ASSERT_TRUE(manager.FollowsSleep());
    ASSERT_FALSE(manager.GetEventDescriptors().empty());
    manager.Rescan(false, nullptr);
    manager.SelectIndex(0);
    scene.fCamera.ClearTrace();

    // Going to sleep, then waking: only the wake reaches the camera, once.
    ASSERT_TRUE(logind.PrepareForSleep(true));
    ASSERT_TRUE(logind.PrepareForSleep(false));
    EXPECT_TRUE(RunLoop(manager, 10000, [&] { return scene.fCamera.TraceCount(" ReTether(") > 0; }));
    RunLoop(manager, 200, [] { return false; });
    EXPECT_EQ(scene.fCamera.TraceCount(" ReTether("), 1);

    scene.fManager.reset();
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

TEST(DeviceManagerSleep, WithoutASystemBusTheManagerSaysSoOnceAndWorksOn)
{
    sDeviceScene scene;
    CScopedEnvironment environment;
    const std::string nowhere = "unix:path=" + scene.fDebug.fFolder.Path() + "/no-bus";
    environment.Set("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str());
    const int32_t descriptorsBefore = OpenDescriptors();
    TakeLogEntries();
    {
        // The system's own discovery as the source, as the application would have it.
        CDeviceManagerMac manager(&scene.fCamera);
        int32_t lines = 0;
        for (const std::string& entry : TakeLogEntries())
            lines += entry.find("no system bus") != std::string::npos ? 1 : 0;
        EXPECT_EQ(lines, 1);
        EXPECT_FALSE(manager.FollowsSleep());
        manager.DispatchEvents();
        manager.Rescan(false, nullptr);
        ASSERT_EQ(manager.DeviceCount(), 1);
        EXPECT_STREQ(manager.GetDevice(0)->GetName(), sDeviceScene::kNoBack);
        manager.SelectIndex(0);
        // A wake told by hand still reaches the camera.
        manager.PrepareForSleep(false);
        EXPECT_EQ(scene.fCamera.TraceCount(" ReTether("), 1);
    }
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}
