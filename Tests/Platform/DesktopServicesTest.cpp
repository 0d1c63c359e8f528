// The desktop services: files opened through a desktop entry of a private data folder, the
// capture flow's open and reveal through them, and the quiet answers without a session bus.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "UCaptureFlowMacNG.h"
#include "UDesktopServices.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A desktop entry whose program appends each argument it gets to a record, one a line.
std::string WriteRecordingEntry(const CFixtureFolder& folder)
{
    const std::string script = folder / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (folder / "record.txt")
                          << "'; done\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string entry = folder / "zr-record.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << script << " %f\n";
    return entry;
}

std::vector<std::string> WaitForLines(const std::string& path, size_t count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines.clear();
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

}   // namespace

TEST(DesktopServices, FilesOpenWithTheChosenApplication)
{
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    const std::string entry = WriteRecordingEntry(folder);
    std::vector<CFileSpec> files;
    for (const char* name : {"a.jpg", "with space Ångström.tif", "c.dng"}) {
        std::ofstream(folder / name) << "x";
        files.emplace_back((folder / name).c_str());
    }
    CApplicationLauncherLinux launcher;
    EXPECT_EQ(launcher.OpenFiles(entry, files), 0);
    const std::vector<std::string> lines = WaitForLines(folder / "record.txt", 3);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> launched = lines;
    std::sort(launched.begin(), launched.end());   // each launch runs on its own
    std::vector<std::string> expected;
    for (const CFileSpec& file : files)
        expected.push_back(std::filesystem::path(file.GetPath()).lexically_normal().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(launched, expected);
    TakeLogEntries();
    EXPECT_EQ(launcher.OpenFiles("zr-no-such-application.desktop", files), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "zr-no-such-application"));

    // The flow takes the application from the user default and reports what became of it.
    CCaptureFlowMacNG flow;
    CApplicationLauncherFake fakeLauncher;
    CFileRevealerFake fakeRevealer;
    flow.SetDesktopServices(&fakeLauncher, &fakeRevealer);
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    defaults.SetValue("openWithApplication", CPlistValue());
    EXPECT_EQ(flow.OpenFilesWithApplication(files), -1);
    defaults.SetValue("openWithApplication", CPlistValue::String(entry));
    fakeLauncher.fStatus = 5;
    EXPECT_EQ(flow.OpenFilesWithApplication({files[0], CFileSpec((folder / "missing.jpg").c_str())}), 5);
    ASSERT_EQ(fakeLauncher.fOpened.size(), 1u);
    EXPECT_EQ(fakeLauncher.fOpened[0].first, entry);
    EXPECT_EQ(flow.OpenFilesWithApplication({CFileSpec((folder / "missing.jpg").c_str())}), -1);
    defaults.SetValue("openWithApplication", CPlistValue());
    fakeRevealer.fStatus = -1;
    EXPECT_EQ(flow.RevealFiles(files), -1);   // a failed reveal is reported
    EXPECT_EQ(fakeRevealer.fRevealed.size(), 3u);
}

// Without a session bus nothing waits and nothing starts a bus: one log line, a failure answer.
TEST(DesktopServices, WithoutASessionBusEverythingStaysQuiet)
{
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    CScopedEnvironment environment;
    environment.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    environment.Set("XDG_RUNTIME_DIR", folder.Path().c_str());
    EXPECT_EQ(SessionBusAddress(), "");
    std::ofstream(folder / "a.jpg") << "x";
    TakeLogEntries();
    const auto start = std::chrono::steady_clock::now();
    CFileRevealerLinux revealer;
    CNotifierLinux notifier;
    EXPECT_EQ(revealer.Reveal({CFileSpec((folder / "a.jpg").c_str())}), -1);
    notifier.Notify("Done", "", "");
    notifier.Notify("Done again", "", "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "no session bus"));
    EXPECT_EQ(EscapeMarkup("a < b & \"c\""), "a &lt; b &amp; &quot;c&quot;");
}
