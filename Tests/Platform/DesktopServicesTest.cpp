// The desktop services: files opened through a desktop entry of a private data folder, the
// capture flow's open and reveal through them, and the quiet answers without a session bus.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "PrivateBus.h"
#include "ScopedEnvironment.h"
#include "UCaptureFlowMacNG.h"
#include "UDesktopServices.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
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

// The record's lines once it holds `count` of them (5 s at most); with 0, as they are now.
std::vector<std::string> WaitForLines(const std::string& path, size_t count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && (i == 0 || lines.size() < count); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lines.clear();
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// A file of /proc whole, or what was read of it: a process may end while it is read, and a
// stream of the standard library throws then.
std::string ReadProcessFile(const std::filesystem::path& path)
{
    std::string text;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return text;
    char buffer[4096];
    for (ssize_t got; (got = read(descriptor, buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(got));
    close(descriptor);
    return text;
}

// The live processes of /proc that are a bus (or its launcher) started with a fork of its own,
// as an autolaunch starts one, or are children of this process; the tests' private buses run
// without forking and are not counted.
// Whether the process's environment names this test's runtime folder (set in the test).
bool HasOurRuntimeFolder(const std::filesystem::path& process)
{
    const char* ours = std::getenv("XDG_RUNTIME_DIR");
    if (!ours)
        return false;
    const std::string variables = ReadProcessFile(process / "environ");
    const std::string entry = std::string("XDG_RUNTIME_DIR=") + ours;
    for (size_t start = 0; start < variables.size();) {
        const size_t end = std::min(variables.find('\0', start), variables.size());
        if (variables.compare(start, end - start, entry) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::set<std::string> BusAndChildProcesses()
{
    std::set<std::string> found;
    const std::string self = std::to_string(getpid());
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadProcessFile(it->path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        const std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (state == "Z")
            continue;   // ended, not yet reaped
        std::string command = ReadProcessFile(it->path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        // A bus another test's program started (tests run side by side) is not ours: a bus
        // process counts when it is our child or carries our environment.
        const bool bus = (name == "dbus-daemon" || name == "dbus-launch") &&
                         command.find("--nofork") == std::string::npos &&
                         (parent == self || HasOurRuntimeFolder(it->path()));
        if (bus || parent == self)
            found.insert(pid + " " + command);
    }
    return found;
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
// With a display set, an autolaunch would run the first "dbus-launch" of the path: a stand-in
// there records its call and leaves a forked "dbus-daemon" behind, as the real one does.
TEST(DesktopServices, WithoutASessionBusEverythingStaysQuiet)
{
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::copy_file("/bin/sleep", folder / "bin/dbus-daemon");
    std::ofstream(folder / "bin/dbus-launch") << "#!/bin/sh\necho \"$@\" >> '" << (folder / "launched") << "'\n'"
                                              << (folder / "bin/dbus-daemon") << "' 3 >/dev/null 2>&1 &\nexit 1\n";
    std::filesystem::permissions(folder / "bin/dbus-launch", std::filesystem::perms::owner_all);
    CScopedEnvironment environment;
    environment.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    environment.Set("XDG_RUNTIME_DIR", folder.Path().c_str());
    environment.Set("DISPLAY", ":0");
    const char* path = std::getenv("PATH");
    environment.Set("PATH", ((folder / "bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    EXPECT_EQ(SessionBusAddress(), "");
    std::ofstream(folder / "a.jpg") << "x";
    TakeLogEntries();
    const std::set<std::string> before = BusAndChildProcesses();
    const auto start = std::chrono::steady_clock::now();
    CFileRevealerLinux revealer;
    CNotifierLinux notifier;
    EXPECT_EQ(revealer.Reveal({CFileSpec((folder / "a.jpg").c_str())}), -1);
    notifier.Notify("Done", "", "");
    notifier.Notify("Done again", "", "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    std::set<std::string> started;
    for (const std::string& process : BusAndChildProcesses())
        if (!before.count(process))
            started.insert(process);
    EXPECT_TRUE(started.empty()) << *started.begin();
    EXPECT_FALSE(std::filesystem::exists(folder / "launched"));
    const auto entries = TakeLogEntries();
    EXPECT_TRUE(LogHas(entries, "no session bus"));
    EXPECT_LE(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& entry) { return entry.find("notifications") != std::string::npos; }),
              1);   // the second notice logs nothing more
    EXPECT_EQ(EscapeMarkup("a < b & \"c\""), "a &lt; b &amp; &quot;c&quot;");
}

TEST(DesktopServices, RevealAndNotifyOnAPrivateBus)
{
    if (!CPrivateBus::Available())
        GTEST_SKIP() << CPrivateBus::kNeeds;
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    CPrivateBus bus(folder.Path());
    ASSERT_FALSE(bus.Address().empty());
    CScopedEnvironment environment;
    environment.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str());
    const std::string picture = folder / "with space Å.jpg";
    std::ofstream(picture) << "x";

    CFileRevealerLinux revealer;
    EXPECT_EQ(revealer.Reveal({CFileSpec(picture.c_str())}), 0);
    const std::string shown = bus.Log("files.log");
    EXPECT_NE(shown.find("ShowItems"), std::string::npos) << shown;
    EXPECT_NE(shown.find("with%20space%20%C3%85.jpg"), std::string::npos) << shown;

    CNotifierLinux notifier;
    notifier.Notify("3 images imported", "Card <A>", "done & dusted");
    const std::string noticed = bus.Log("notify.log");
    EXPECT_NE(noticed.find("Notify \"Zevrin Razar\""), std::string::npos) << noticed;
    EXPECT_NE(noticed.find("\"3 images imported\""), std::string::npos) << noticed;
    EXPECT_NE(noticed.find("Card &lt;A&gt;\ndone &amp; dusted"), std::string::npos) << noticed;

    // A file manager that never answers: the call ends after its time-out, with a log line.
    ASSERT_TRUE(bus.SetShowItemsCode("import time; time.sleep(4)"));
    TakeLogEntries();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(revealer.Reveal({CFileSpec(picture.c_str())}), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "did not show the files"));

    // No file manager on the bus: each folder opens once with the default folder handler, the
    // recording desktop entry. In a child, as a process reads the desktop's folders only once.
    ASSERT_TRUE(bus.StopFileManager());
    std::filesystem::create_directories(folder / "data/applications");
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "sub folder");
    std::filesystem::rename(WriteRecordingEntry(folder), folder / "data/applications/zr-record.desktop");
    std::ofstream(folder / "data/applications/zr-record.desktop", std::ios::app) << "MimeType=inode/directory;\n";
    std::ofstream(folder / "config/mimeapps.list") << "[Default Applications]\ninode/directory=zr-record.desktop\n";
    std::ofstream(folder / "sub folder/b.jpg") << "x";
    const sCommandResult child = RunCommand(
        "DBUS_SESSION_BUS_ADDRESS='" + bus.Address() + "' ZR_REVEAL_FOLDER='" + folder.Path() + "' '" +
        std::filesystem::read_symlink("/proc/self/exe").string() +
        "' --gtest_also_run_disabled_tests --gtest_filter=DesktopServices.DISABLED_RevealOpensEachFolderOnce");
    EXPECT_NE(child.fOutput.find("[  PASSED  ] 1 test."), std::string::npos) << child.fOutput;
    WaitForLines(folder / "record.txt", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // a third launch would show by now
    std::vector<std::string> opened = WaitForLines(folder / "record.txt", 0);
    std::sort(opened.begin(), opened.end());
    const std::filesystem::path top = std::filesystem::path(folder.Path()).lexically_normal();
    EXPECT_EQ(opened, (std::vector<std::string>{top.string(), (top / "sub folder").string()}));
}

// Run by RevealAndNotifyOnAPrivateBus with its bus and desktop folders.
TEST(DesktopServices, DISABLED_RevealOpensEachFolderOnce)
{
    const char* folder = std::getenv("ZR_REVEAL_FOLDER");
    ASSERT_NE(folder, nullptr);
    CInstalledDebugManager<> manager;
    const std::string base = folder;
    CScopedEnvironment environment;
    environment.Set("XDG_DATA_HOME", (base + "/data").c_str());
    environment.Set("XDG_CONFIG_HOME", (base + "/config").c_str());
    CFileRevealerLinux revealer;
    EXPECT_EQ(revealer.Reveal({CFileSpec((base + "/with space Å.jpg").c_str()),
                               CFileSpec((base + "/sub folder/b.jpg").c_str()),
                               CFileSpec((base + "/with space Å.jpg").c_str())}),
              0);
    for (const std::string& entry : TakeLogEntries())
        ADD_FAILURE() << entry;
}

TEST(DesktopServices, DeviceTreeOfTheCameraStorage)
{
    EXPECT_TRUE(CCaptureFlowMacNG::MakeDeviceTree(nullptr, "Back").empty());
    CX12_ImageDirectory directory;
    sStorageFileEntry entries[2];
    std::memcpy(entries[0].fPath, "/DCIM/100BACK/A.KVW", 19);
    std::memcpy(entries[1].fPath, "/DCIM/100BACK/B.KVW", 19);
    directory.SetEntries(2, entries);
    const std::vector<sDeviceTreeItem> tree = CCaptureFlowMacNG::MakeDeviceTree(&directory, "Unknown back");
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].fPath, ".*device*/Unknown back");
    EXPECT_EQ(tree[0].fType, 5);
    ASSERT_EQ(tree[0].fChildren.size(), 2u);
    for (const sDeviceTreeItem& child : tree[0].fChildren) {
        EXPECT_EQ(child.fPath, "100BACK");
        EXPECT_EQ(child.fType, 0);
    }
    CCaptureFlowMacNG flow;   // no camera proxy: no tree
    EXPECT_TRUE(flow.MakeDeviceTree().empty());
}
