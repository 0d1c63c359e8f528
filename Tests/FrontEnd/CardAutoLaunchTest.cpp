// Cards registered to start the application: the registry file and the agent's autostart entry,
// volume UUIDs, the application's lock, the browser of mounted cards, the agent at work, and the
// import and export controller's auto-launch question and options sheet over all of them.
#include "UAutoLaunchRegistry.h"
#include "UCFCardDeviceController.h"
#include "UCardDeviceBrowser.h"
#include "UImportExportController.h"
#include "UPreferenceDomain.h"
#include "UVolumeUUID.h"

#include "CardImage.h"
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MountNamespace.h"
#include "ScopedEnvironment.h"
#include "TestHome.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kApp = "/opt/zevrin/Zevrin Razar";

// What python3's plistlib reads in a registry file: "UUID=path" lines, sorted.
std::string PlistlibReads(const std::string& path)
{
    const sCommandResult read = RunPythonScript("import plistlib, sys\n"
                                                "with open(sys.argv[1], 'rb') as f:\n"
                                                "    table = plistlib.load(f)\n"
                                                "for uuid in sorted(table):\n"
                                                "    print(uuid + '=' + table[uuid])\n",
                                                "'" + path + "'");
    return read.fStatus == 0 ? read.fOutput : "error: " + read.fOutput;
}

// The UUID blkid reads in an image, as it prints it.
std::string BlkidUUID(const std::string& image)
{
    std::string uuid = RunCommand("blkid -o value -s UUID '" + image + "'", eErrorOutput::kDrop).fOutput;
    while (!uuid.empty() && uuid.back() == '\n')
        uuid.pop_back();
    return uuid;
}

// A FAT image with the volume id and label given (an empty card).
bool MakeImage(const std::string& image, const char* volumeId, const char* label)
{
    return RunCommand(std::string("mkfs.vfat -C -i ") + volumeId + " -n " + label + " '" + image + "' 8192").fStatus ==
           0;
}

bool CanMakeImages()
{
    return HasProgram("mkfs.vfat") && HasProgram("blkid");
}

// Runs the main loop until `done` holds or `ms` have passed; whether it held.
bool RunUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(10000);
    }
    return done();
}

void RunFor(int ms)
{
    RunUntil([] { return false; }, ms);
}

}   // namespace

TEST(AutoLaunchRegistry, SavesEveryChangeAndInstallsTheAgentWhileACardIsRegistered)
{
    UseTestHome();
    CInstalledDebugManager<> log;
    const std::string agent = "/opt/zevrin/bin/Zevrin Card Agent";
    CAutoLaunchRegistry registry("Zevrin Razar.AutoLaunchSaves", agent);
    const std::string entry = AgentAutostartPath();
    EXPECT_EQ(entry, std::string(getenv("XDG_CONFIG_HOME")) + "/autostart/zevrin-razar-card-agent.desktop");
    EXPECT_EQ(registry.FilePath(), AutoLaunchFilePath("Zevrin Razar.AutoLaunchSaves"));

    ASSERT_EQ(registry.SetPath("239E-44FE", kApp), 0);
    ASSERT_EQ(registry.SetPath("1234-5678", "/usr/bin/other"), 0);
    EXPECT_EQ(PlistlibReads(registry.FilePath()), "1234-5678=/usr/bin/other\n239E-44FE=" + std::string(kApp) + "\n");
    EXPECT_EQ(registry.PathFor("239E-44FE"), kApp);
    EXPECT_EQ(registry.PathFor("0000-0000"), "");
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = ReadWholeFile(entry);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/zevrin/bin/Zevrin Card Agent\"\n"), std::string::npos) << text;
    if (HasProgram("desktop-file-validate")) {
        const sCommandResult valid = RunCommand("desktop-file-validate '" + entry + "'");
        EXPECT_EQ(valid.fStatus, 0) << valid.fOutput;
        EXPECT_EQ(valid.fOutput, "");
    } else {
        std::fprintf(stderr, "desktop-file-validate is not installed: the entry is not validated\n");
    }

    // The entry stays while a card is registered, and goes with the last.
    ASSERT_EQ(registry.SetPath("239E-44FE", ""), 0);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(PlistlibReads(registry.FilePath()), "1234-5678=/usr/bin/other\n");
    ASSERT_EQ(registry.SetPath("1234-5678", ""), 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(PlistlibReads(registry.FilePath()), "");
    EXPECT_TRUE(registry.Entries().empty());
    EXPECT_EQ(registry.SetPath("", kApp), EINVAL) << "a volume without a UUID cannot be registered";
}

TEST(AutoLaunchRegistry, ReadsADamagedFileAsEmptyAndKeepsItAside)
{
    UseTestHome();
    CInstalledDebugManager<> log;
    const std::string name = "Zevrin Razar.AutoLaunchDamaged";
    const std::string path = AutoLaunchFilePath(name);
    fs::create_directories(fs::path(path).parent_path());
    const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>239E-44FE</key><string>/x";
    WriteWholeFile(path, damaged);
    std::string error;
    EXPECT_TRUE(ReadAutoLaunchFile(path, &error).empty());
    EXPECT_FALSE(error.empty());

    TakeLogEntries();
    CAutoLaunchRegistry registry(name, "/opt/agent");
    EXPECT_EQ(registry.PathFor("239E-44FE"), "");
    const std::vector<std::string> logged = TakeLogEntries();
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_TRUE(LogHas(logged, "damaged"));
    EXPECT_EQ(ReadWholeFile(path + ".damaged"), damaged);
    // The registry goes on from empty.
    ASSERT_EQ(registry.SetPath("239E-44FE", kApp), 0);
    EXPECT_EQ(ReadAutoLaunchFile(path), (tAutoLaunchTable{{"239E-44FE", kApp}}));
    ASSERT_EQ(registry.SetPath("239E-44FE", ""), 0);
}

TEST(AutoLaunchRegistry, NamesTheAgentInExecAsTheDesktopEntryRulesAsk)
{
    const struct {
        const char* fPath;
        const char* fValue;
    } cases[] = {
        {"/usr/lib/zevrin/ZevrinCardAgent", "/usr/lib/zevrin/ZevrinCardAgent"},
        {"/opt/Zevrin Razar/ZevrinCardAgent", "\"/opt/Zevrin Razar/ZevrinCardAgent\""},
        {"/opt/100%/agent", "/opt/100%%/agent"},
        {"/opt/a$b/agent", "\"/opt/a\\\\$b/agent\""},
        {"/opt/a\"b/agent", "\"/opt/a\\\\\"b/agent\""},
        {"/opt/a\\b/agent", "\"/opt/a\\\\\\\\b/agent\""},
        {"/opt/a\nb/agent", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopExecValue(c.fPath), c.fValue) << c.fPath;
}

TEST(AutoLaunchRegistry, TheApplicationsDesktopEntryOffersItselfForCameraCards)
{
    const std::string entry = std::string(ZR_SOURCE_DIR) + "/Resources/zevrin-razar.desktop";
    const std::string text = ReadWholeFile(entry);
    EXPECT_NE(text.find("\nMimeType=x-content/image-dcf;\n"), std::string::npos) << text;
    // Its icon, by the name the icon theme's folders give it, is one the tree holds.
    EXPECT_NE(text.find("\nIcon=com.zevrin.Razar\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_regular_file(std::string(ZR_SOURCE_DIR) + "/Resources/Icons/hicolor/128x128/apps/com.zevrin.Razar.png"));
    if (!HasProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed";
    const sCommandResult valid = RunCommand("desktop-file-validate '" + entry + "'");
    EXPECT_EQ(valid.fStatus, 0) << valid.fOutput;
    EXPECT_EQ(valid.fOutput, "");
}

TEST(VolumeUUID, ReadsImagesAndFallsBackToTheLinksOfTheFolderGiven)
{
    CFixtureFolder folder;
    if (CanMakeImages()) {
        ASSERT_TRUE(MakeImage(folder / "card.img", "239E44FE", "EOS"));
        EXPECT_EQ(BlkidUUID(folder / "card.img"), "239E-44FE");
        EXPECT_EQ(VolumeUUID(folder / "card.img", folder / "no-links"), "239E-44FE");
    } else {
        std::fprintf(stderr, "mkfs.vfat or blkid is missing: images are not probed\n");
    }

    // Devices that cannot be probed, named by the links of a by-uuid folder.
    const std::string links = folder / "by-uuid";
    fs::create_directories(links);
    fs::create_directories(folder / "dev");
    for (const char* device : {"sdb1", "sdc1", "sdd1"})
        WriteWholeFile(folder / (std::string("dev/") + device), "");
    fs::create_symlink("../dev/sdb1", links + "/1111-AAAA");
    fs::create_symlink(folder / "dev/sdc1", links + "/2222-BBBB");
    fs::create_symlink("../dev/gone", links + "/3333-CCCC");   // dangling
    const struct {
        std::string fSource;
        const char* fUUID;
    } cases[] = {
        {folder / "dev/sdb1", "1111-AAAA"},
        {folder / "dev/../dev/sdc1", "2222-BBBB"},
        {folder / "dev/sdd1", ""},
        {folder / "dev/gone", ""},
        {"none", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UUIDFromLinks(c.fSource, links), c.fUUID) << c.fSource;
        EXPECT_EQ(VolumeUUID(c.fSource, links), c.fUUID) << c.fSource;
    }
    EXPECT_EQ(UUIDFromLinks(folder / "dev/sdb1", folder / "missing"), "");
}

TEST(VolumeUUID, FindsTheImageAFuseDaemonServesFromItsCommandLine)
{
    // A process folder of our own: each process's command line, its words ended by NUL bytes.
    CFixtureFolder folder;
    const std::string proc = folder / "proc";
    const auto process = [&](const char* pid, const std::vector<std::string>& words) {
        std::string line;
        for (const std::string& word : words)
            line += word + std::string(1, '\0');
        fs::create_directories(proc + "/" + pid);
        WriteWholeFile(proc + "/" + pid + "/cmdline", line);
    };
    process("12", {"/usr/bin/fusefat", "-f", "-o", "ro,uid=0", "/tmp/cards/QM_CARD.img", "/media/QM_CARD"});
    process("13", {"fusefat", "-o", "ro", "relative.img", "/media/RELATIVE"});
    process("14", {"cat", "/tmp/other.img", "/media/OTHER"});
    process("15", {"fusefat", "/tmp/second.img", "/media/SECOND/"});
    fs::create_directories(proc + "/self");
    const struct {
        const char* fMountPoint;
        const char* fImage;
    } cases[] = {
        {"/media/QM_CARD", "/tmp/cards/QM_CARD.img"},
        {"/media/./QM_CARD", "/tmp/cards/QM_CARD.img"},
        {"/media/SECOND/", "/tmp/second.img"},
        {"/media/RELATIVE", ""},   // where the daemon started is not known
        {"/media/OTHER", ""},      // no FUSE daemon
        {"/media/NONE", ""},
        {"media/QM_CARD", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FuseImageOf(c.fMountPoint, proc), c.fImage) << c.fMountPoint;

    // The image's UUID for a FUSE mount, whose source names no file.
    if (CanMakeImages()) {
        ASSERT_TRUE(MakeImage(folder / "card.img", "239E44FE", "EOS"));
        process("16", {"fusefat", "-f", folder / "card.img", "/media/EOS"});
        EXPECT_EQ(MountedVolumeUUID("fusefat", "/media/EOS", folder / "no-links", proc), "239E-44FE");
        EXPECT_EQ(MountedVolumeUUID("fusefat", "/media/NONE", folder / "no-links", proc), "");
    }
}

TEST(ApplicationLock, IsSeenWhileHeldAndGoneWithItsHolder)
{
    CFixtureFolder folder;
    const std::string path = folder / "support/Zevrin Razar.lock";
    EXPECT_FALSE(IsApplicationRunning(path)) << "no file: nothing runs";
    {
        CApplicationLock lock;
        ASSERT_EQ(lock.Acquire(path), 0);
        EXPECT_TRUE(lock.IsHeld());
        EXPECT_TRUE(IsApplicationRunning(path));
        EXPECT_TRUE(IsApplicationRunning(path)) << "the test itself takes nothing away";
        CApplicationLock second;
        CInstalledDebugManager<> log;
        EXPECT_NE(second.Acquire(path), 0) << "a second instance does not get it";
        EXPECT_FALSE(second.IsHeld());
    }
    EXPECT_FALSE(IsApplicationRunning(path));
    // The test holds no lock that would keep the application from taking it.
    CApplicationLock lock;
    EXPECT_EQ(lock.Acquire(path), 0);
}

namespace {

// The browser's reports, in order: "+EOS 239E-44FE" for an addition, "-EOS" for a removal, with
// "..." after one that has more of its burst following.
class CBrowserRecorder : public CDeviceBrowserDelegate {
public:
    void deviceBrowserDidAddDevice(CDeviceBrowser*, CCardDevice* device, bool moreComing) override
    {
        fReports.push_back("+" + device->name().toStdString() + " " + device->UUIDString().toStdString() +
                           (moreComing ? " ..." : ""));
        EXPECT_EQ(device->transportType(), CCardDevice::kTransportMassStorage);
    }
    void deviceBrowserDidRemoveDevice(CDeviceBrowser*, CCardDevice* device, bool moreGoing) override
    {
        fReports.push_back("-" + device->name().toStdString() + (moreGoing ? " ..." : ""));
    }
    std::vector<std::string> fReports;
};

// The pieces of a test that mounts cards: an offscreen application, a volumes root and images.
struct sMountedCards {
    int fArgc = 1;
    char fName[20] = "CardAutoLaunchTest";
    char* fArgv[2] = {fName, nullptr};
    std::unique_ptr<QApplication> fApplication;
    CFixtureFolder fFolder;
    std::string fBase, fRoot;

    sMountedCards()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        fApplication = std::make_unique<QApplication>(fArgc, fArgv);
        fBase = fs::canonical(fFolder.Path()).string();
        fRoot = fBase + "/Volumes";
        fs::create_directories(fRoot);
        fs::create_directories(fBase + "/empty");
    }

    // Mounts an image made with the volume id and label at <root>/<label>.
    bool Mount(sCardImage& card, const char* volumeId, const char* label, const std::string& mountName = "")
    {
        const std::string image = fBase + "/" + label + ".img";
        if (!fs::exists(image) && !MakeImage(image, volumeId, label))
            return false;
        return card.Mount(fBase + "/empty", image, fRoot + "/" + (mountName.empty() ? label : mountName), label) &&
               card.fFuse;
    }
};

// Whether fusefat can mount images here; the reason when it cannot.
std::string WhyNoCards()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !HasProgram("fusefat"))
        return "no /dev/fuse or fusefat here: cards cannot be mounted";
    if (!CanMakeImages())
        return "mkfs.vfat or blkid is missing: no card images";
    return {};
}

}   // namespace

TEST(CardDeviceBrowser, ListsMountedVolumesWithAUUIDAsTheyComeAndGo)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    if (const std::string why = WhyNoCards(); !why.empty())
        GTEST_SKIP() << why;
    UseTestHome();
    CInstalledDebugManager<> log;
    sMountedCards cards;
    fs::create_directories(cards.fRoot + "/Folder");   // a plain folder is no volume
    fs::create_directories(cards.fRoot + "/RAM");
    ASSERT_EQ(mount("zr-ram", (cards.fRoot + "/RAM").c_str(), "tmpfs", 0, "size=1m"), 0);   // no UUID
    sCardImage first;
    ASSERT_TRUE(cards.Mount(first, "239E44FE", "EOS")) << first.fWhy;
    ASSERT_EQ(BlkidUUID(cards.fBase + "/EOS.img"), "239E-44FE");

    auto registry = std::make_shared<CAutoLaunchRegistry>("Zevrin Razar.AutoLaunchBrowser", "/opt/agent");
    ASSERT_EQ(registry->SetPath("239E-44FE", kApp), 0);
    CCardDeviceBrowser browser(registry, QString::fromStdString(cards.fRoot), "/dev/disk/by-uuid", 1000);
    CBrowserRecorder recorder;
    browser.setDelegate(&recorder);
    browser.setBrowsedDeviceTypeMask(257);
    browser.start();
    EXPECT_TRUE(recorder.fReports.empty()) << "the first burst comes on the main loop";
    ASSERT_TRUE(RunUntil([&] { return !recorder.fReports.empty(); }, 3000));
    EXPECT_EQ(recorder.fReports, std::vector<std::string>{"+EOS 239E-44FE"});
    ASSERT_EQ(browser.devices().size(), 1u);
    CCardDevice* device = browser.devices()[0];
    EXPECT_EQ(device->autoLaunchApplicationPath(), kApp);

    // Two cards of one name (cameras name theirs alike) come as one burst, each its own device.
    recorder.fReports.clear();
    sCardImage second, third;
    ASSERT_TRUE(cards.Mount(second, "12345678", "NIKON", "EOS 1")) << second.fWhy;
    ASSERT_TRUE(cards.Mount(third, "0BADF00D", "CANON", "EOS 2")) << third.fWhy;
    ASSERT_TRUE(RunUntil([&] { return recorder.fReports.size() >= 2; }, 4000));
    RunFor(300);
    EXPECT_EQ(recorder.fReports, (std::vector<std::string>{"+EOS 1 1234-5678 ...", "+EOS 2 0BAD-F00D"}));
    EXPECT_EQ(browser.devices()[1]->autoLaunchApplicationPath(), "");

    // Taken away.
    recorder.fReports.clear();
    first.Unmount();
    second.Unmount();
    ASSERT_TRUE(RunUntil([&] { return recorder.fReports.size() >= 2; }, 4000));
    EXPECT_EQ(recorder.fReports, (std::vector<std::string>{"-EOS ...", "-EOS 1"}));
    ASSERT_EQ(browser.devices().size(), 1u);
    EXPECT_EQ(browser.devices()[0]->name(), "EOS 2");

    // Stopped: nothing more is reported.
    browser.stop();
    recorder.fReports.clear();
    third.Unmount();
    RunFor(500);
    EXPECT_TRUE(recorder.fReports.empty());
    ASSERT_EQ(registry->SetPath("239E-44FE", ""), 0);
    umount2((cards.fRoot + "/RAM").c_str(), MNT_DETACH);
}

namespace {

size_t EntriesIn(const std::string& folder)
{
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// The children of every thread of the process.
std::string ChildrenOf(pid_t pid)
{
    std::string children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks))
        children += ReadWholeFile(task.path().string() + "/children");
    return children;
}

size_t LinesIn(const std::string& path)
{
    const std::string text = fs::exists(path) ? ReadWholeFile(path) : std::string();
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

}   // namespace

TEST(CardAgent, LaunchesTheRegisteredApplicationOncePerMountOfARegisteredCard)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    if (const std::string why = WhyNoCards(); !why.empty())
        GTEST_SKIP() << why;
    UseTestHome();
    CInstalledDebugManager<> log;
    sMountedCards cards;
    CScopedEnvironment environment;
    environment.Set("ZR_VOLUMES_ROOT", cards.fRoot.c_str());

    // The "application": a program that writes a line for each start.
    const std::string record = cards.fBase + "/launches.txt";
    const std::string program = cards.fBase + "/Recording App";
    WriteWholeFile(program, "#!/bin/sh\necho started >> '" + record + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    CAutoLaunchRegistry registry(AutoLaunchDomainName(), ZR_CARD_AGENT);
    ASSERT_EQ(registry.SetPath("239E-44FE", program), 0);
    ASSERT_TRUE(fs::exists(AgentAutostartPath()));

    const std::string agentLog = cards.fBase + "/agent.log";
    const pid_t agent = fork();
    if (agent == 0) {
        const int fd = open(agentLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        execl(ZR_CARD_AGENT, ZR_CARD_AGENT, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(agent, 0);
    const std::string fds = "/proc/" + std::to_string(agent) + "/fd";
    // A card mounted before the agent has read the mount table counts as mounted before its start:
    // wait until it watches the table and waits in its event loop (a loaded machine may take
    // seconds to get there).
    const auto watching = [&] {
        std::error_code error;
        bool table = false;
        for (const auto& entry : fs::directory_iterator(fds, error))
            table = table || fs::read_symlink(entry.path(), error).filename() == "mountinfo";
        const std::string waitingIn = ReadWholeFile("/proc/" + std::to_string(agent) + "/wchan");
        return table && waitingIn.find("poll") != std::string::npos;
    };
    ASSERT_TRUE(RunUntil(watching, 60000)) << "the agent never waited for mounts";
    // Waits for the agent's 2 s window to pass, then counts the starts.
    // The starts seen once `expected` have come (a loaded machine may take many seconds to start
    // the program) and a while longer, so that a start too many shows too.
    const auto launchesAfterAWhile = [&](size_t expected) {
        RunUntil([&] { return LinesIn(record) >= expected; }, 60000);
        RunFor(3500);
        return LinesIn(record);
    };

    sCardImage registered, other;
    ASSERT_TRUE(cards.Mount(registered, "239E44FE", "EOS")) << registered.fWhy;
    EXPECT_EQ(launchesAfterAWhile(1u), 1u) << "mounted: started once";
    // The agent's own descriptors, counted once it has surely set itself up (on a loaded machine
    // half a second after its start is not enough): the later starts must add none.
    const size_t descriptorsAtStart = EntriesIn(fds);
    ASSERT_TRUE(cards.Mount(other, "12345678", "NIKON")) << other.fWhy;
    EXPECT_EQ(launchesAfterAWhile(1u), 1u) << "a card not registered starts nothing";

    registered.Unmount();
    EXPECT_EQ(launchesAfterAWhile(1u), 1u);
    ASSERT_TRUE(registered.Remount());
    EXPECT_EQ(launchesAfterAWhile(2u), 2u) << "mounted again: started again";

    // While the application runs (its lock held) nothing is started.
    {
        CApplicationLock running;
        ASSERT_EQ(running.Acquire(), 0);
        registered.Unmount();
        RunFor(3500);
        ASSERT_TRUE(registered.Remount());
        EXPECT_EQ(launchesAfterAWhile(2u), 2u) << "the application runs already";
    }

    // A card registered while the agent runs counts from its next mount.
    ASSERT_EQ(registry.SetPath("1234-5678", program), 0);
    other.Unmount();
    RunFor(3500);
    ASSERT_TRUE(other.Remount());
    EXPECT_EQ(launchesAfterAWhile(3u), 3u);

    EXPECT_EQ(EntriesIn(fds), descriptorsAtStart) << "no descriptor is left behind by the starts";
    EXPECT_EQ(ChildrenOf(agent), "") << "the application is started detached";
    kill(agent, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    std::fprintf(stderr, "The agent's log:\n%s", ReadWholeFile(agentLog).c_str());
    ASSERT_EQ(registry.SetPath("239E-44FE", ""), 0);
    ASSERT_EQ(registry.SetPath("1234-5678", ""), 0);
    EXPECT_FALSE(fs::exists(AgentAutostartPath()));
}

namespace {

// The import and export controller over the card device controller and the browser of the
// mounted cards, with the registry of the domain given.
struct sControllerOverCards {
    std::shared_ptr<CAutoLaunchRegistry> fRegistry;
    ImportExportController fController;
    CFCardDeviceController* fCards = nullptr;
    int fAsked = 0;

    sControllerOverCards(const sMountedCards& cards, const std::string& domain)
        : fRegistry(std::make_shared<CAutoLaunchRegistry>(domain, ZR_CARD_AGENT))
    {
        fCards = new CFCardDeviceController(std::make_unique<CCardDeviceBrowser>(
            fRegistry, QString::fromStdString(cards.fRoot), "/dev/disk/by-uuid", 300));
        fController.cfCardController.reset(fCards);
        fCards->setImportDelegate(&fController);
        fCards->setZevrinRazarPath(kApp);
        fController.fRunAutoLaunchPanel = [this] {
            ++fAsked;
            return 1;   // OK
        };
        fController.fCardAgentInstalled = [] { return true; };
        RunUntil([this] { return !fCards->deviceBrowser()->devices().empty(); }, 3000);
    }

    void ShowCard(const char* name)
    {
        fController.setSourceFiles(
            QList<ImportExportController::tDictionary>{{{"VolumeName", name}, {"FilesFileSize", 1000}}});
    }
};

}   // namespace

TEST(CardAutoLaunch, IsAskedAfterARunAndShownOnlyAsTheRegistryConfirms)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    if (const std::string why = WhyNoCards(); !why.empty())
        GTEST_SKIP() << why;
    UseTestHome();
    CInstalledDebugManager<> log;
    sMountedCards cards;
    sCardImage card;
    ASSERT_TRUE(cards.Mount(card, "239E44FE", "EOS")) << card.fWhy;
    sControllerOverCards bench(cards, "Zevrin Razar.AutoLaunchEndToEnd");
    ImportExportController& c = bench.fController;

    // The card is shown: its state is asked for and answered at once (the browser is ready).
    bench.ShowCard("EOS");
    EXPECT_TRUE(c.fEnableAutoLaunch);
    EXPECT_FALSE(c.fAutoLaunchOptionOn);
    EXPECT_EQ(c.autoLaunchRequestState(), 0);
    EXPECT_EQ(c.fAutoLaunchButtonTitle, "Set Auto Launch");

    // After a run: asked, and OK registers the card; shown as set only once the answer came.
    c.checkAutoLaunch();
    EXPECT_EQ(bench.fAsked, 1);
    EXPECT_FALSE(c.fAutoLaunchOptionOn) << "nothing is shown before the answer";
    EXPECT_EQ(c.autoLaunchRequestState(), 0);
    ASSERT_TRUE(RunUntil([&] { return c.autoLaunchRequestState() == 1; }, 2000));
    EXPECT_TRUE(c.fAutoLaunchOptionOn);
    EXPECT_EQ(c.fAutoLaunchButtonTitle, "Remove Auto Launch");
    EXPECT_EQ(PlistlibReads(bench.fRegistry->FilePath()), "239E-44FE=" + std::string(kApp) + "\n");
    EXPECT_TRUE(fs::exists(AgentAutostartPath()));
    c.checkAutoLaunch();
    EXPECT_EQ(bench.fAsked, 1) << "a card set already is not asked";

    // "Remove Auto Launch" in the options sheet: the box is cleared and the sheet ended with OK.
    c.fBeginOptionsSheet = [] {};
    c.optionsDialog(&c);
    c.setProperty("autoLaunchOptionOn", false);
    c.optionsDialogDidEnd(1);
    EXPECT_TRUE(c.fAutoLaunchOptionOn) << "shown as set until the answer";
    ASSERT_TRUE(RunUntil([&] { return c.autoLaunchRequestState() == 0; }, 2000));
    EXPECT_FALSE(c.fAutoLaunchOptionOn);
    EXPECT_EQ(c.fAutoLaunchButtonTitle, "Set Auto Launch");
    EXPECT_EQ(PlistlibReads(bench.fRegistry->FilePath()), "");
    EXPECT_FALSE(fs::exists(AgentAutostartPath()));
    c.willTerminate();
}

TEST(CardAutoLaunch, ARegistryThatCannotBeWrittenChangesNothingShown)
{
    ZR_IN_PRIVATE_MOUNT_NAMESPACE();
    if (const std::string why = WhyNoCards(); !why.empty())
        GTEST_SKIP() << why;
    UseTestHome();
    CInstalledDebugManager<> log;
    sMountedCards cards;
    sCardImage card;
    ASSERT_TRUE(cards.Mount(card, "239E44FE", "EOS")) << card.fWhy;
    sControllerOverCards bench(cards, "Zevrin Razar.AutoLaunchReadOnly");
    ImportExportController& c = bench.fController;
    bench.ShowCard("EOS");
    ASSERT_EQ(c.autoLaunchRequestState(), 0);

    // The registry's folder becomes a read-only mount.
    const std::string folder = fs::path(bench.fRegistry->FilePath()).parent_path().string();
    fs::create_directories(folder);
    ASSERT_EQ(mount("zr-readonly", folder.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0);
    TakeLogEntries();

    // Asked after a run, OK: the session fails; nothing is told and nothing shown changes.
    c.checkAutoLaunch();
    EXPECT_EQ(bench.fAsked, 1);
    RunFor(800);
    const std::vector<std::string> logged = TakeLogEntries();
    EXPECT_TRUE(LogHas(logged, "cannot be written: Read-only file system")) << ::testing::PrintToString(logged);
    EXPECT_TRUE(LogHas(logged, "did not open (error 30)")) << ::testing::PrintToString(logged);
    EXPECT_FALSE(c.fAutoLaunchOptionOn);
    EXPECT_EQ(c.autoLaunchRequestState(), 0);
    EXPECT_EQ(c.fAutoLaunchButtonTitle, "Set Auto Launch");
    EXPECT_EQ(bench.fRegistry->PathFor("239E-44FE"), "");
    EXPECT_FALSE(fs::exists(AgentAutostartPath()));

    // The options sheet: the box set and OK; it shows the true state again, before and after.
    c.fBeginOptionsSheet = [] {};
    c.optionsDialog(&c);
    c.setProperty("autoLaunchOptionOn", true);
    c.optionsDialogDidEnd(1);
    EXPECT_FALSE(c.fAutoLaunchOptionOn);
    RunFor(800);
    EXPECT_FALSE(c.fAutoLaunchOptionOn);
    EXPECT_EQ(c.autoLaunchRequestState(), 0);

    // Writable again: the next request goes through.
    ASSERT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
    c.optionsDialog(&c);
    c.setProperty("autoLaunchOptionOn", true);
    c.optionsDialogDidEnd(1);
    ASSERT_TRUE(RunUntil([&] { return c.autoLaunchRequestState() == 1; }, 2000));
    EXPECT_TRUE(c.fAutoLaunchOptionOn);
    ASSERT_EQ(bench.fRegistry->SetPath("239E-44FE", ""), 0);
    c.willTerminate();
}
